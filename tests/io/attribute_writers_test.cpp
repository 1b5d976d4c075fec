// LAS output with attributes: the streaming writer gives the whole-cloud
// writer's bytes, slab by slab, and both refuse attributes of another count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "format/point_attributes.h"
#include "io/output_writers.h"
#include "io/point_stream.h"
#include "support/test_support.h"

namespace quillet::io {
namespace {

using test::TempDir;

// n points of format 8 (colour and near infrared) with 5 extra bytes each
// and their description; every byte of a value differs from point to point.
format::PointAttributes attributesOf(int n) {
    format::PointAttributes a;
    a.pointFormat = 8;
    a.extraBytes = 5;
    a.extraDescription.assign(192, 7);
    a.count = static_cast<std::uint64_t>(n);
    for (int kind = 0; kind < format::kAttributeKinds; ++kind) {
        format::AttributeColumn c;
        c.kind = kind;
        c.width = format::attributeWidth(kind, 8, 5);
        // The cast keeps the low eight bits, so byte 37 of kind 0 is 259 - 256 = 3, and the
        // pattern repeats only after 256 bytes. Adding kind gives each column a different start,
        // so swapped columns would change the output.
        for (int i = 0; i < n * c.width; ++i) c.values.push_back(static_cast<unsigned char>(i * 7 + kind));
        a.columns.push_back(std::move(c));
    }
    return a;
}

struct Cloud {
    DoubleArray1Doffset x, y, z;
};

void fill(Cloud& c, int n) {
    c.x.initialize(n);
    c.y.initialize(n);
    c.z.initialize(n);
    c.x.setOffset(1000.0);
    c.y.setOffset(2000.0);
    for (int i = 0; i < n; ++i) {
        // Steps of 0.5, 0.25 and 0.125 are exact in binary. With 1000 points x ends at 1499.5, y
        // stays within 2000 to 2004 and z within 10 to 10.5.
        c.x.setVal(i, 1000.0 + 0.5 * i);
        c.y.setVal(i, 2000.0 + 0.25 * (i % 17));
        c.z.setVal(i, 10.0 + 0.125 * (i % 5));
    }
}

TEST(AttributeWriters, TheStreamWritesTheWholeCloudsBytes) {
    constexpr int n = 1000;
    Cloud c;
    fill(c, n);
    const format::PointAttributes a = attributesOf(n);
    TempDir dir;
    const std::string whole = dir.file("whole.las"), streamed = dir.file("streamed.las");
    ASSERT_EQ(writeLasPointCloud(c.x, c.y, c.z, n, whole, 0.5, nullptr, &a), 0);

    StreamHead head;
    head.outputType = 1;
    head.count = n;
    head.offsets[0] = c.x.getOffset();
    head.offsets[1] = c.y.getOffset();
    head.offsets[2] = c.z.getOffset();
    head.resolution = 0.5;
    head.attributes = &a;
    // The stream is given its ranges before the first point, so they are worked out here over the
    // full arrays. They come from the same raw floats that write receives, while the offsets
    // travel separately in the head.
    for (int k = 0; k < 3; ++k) {
        const float* d = (k == 0 ? c.x : k == 1 ? c.y : c.z).data();
        head.low[k] = *std::min_element(d, d + n);
        head.high[k] = *std::max_element(d, d + n);
    }
    PointStream stream;
    ASSERT_TRUE(stream.open(streamed, head));
    // The slabs hold 300, 300, 300 and 100 points, so a short last one is covered. The attributes
    // reach the stream through the head, not through write.
    for (int from = 0; from < n; from += 300) {
        const int m = std::min(300, n - from);
        ASSERT_TRUE(stream.write(c.x.data() + from, c.y.data() + from, c.z.data() + from, m));
    }
    ASSERT_TRUE(stream.close());
    const std::vector<std::uint8_t> bytes = test::readBytes(whole);
    EXPECT_EQ(test::readBytes(streamed), bytes);
    EXPECT_EQ(bytes.size(), outputBytes(head));
    // LAS 1.4, format 8, 38 + 5 bytes a record, one extra-bytes record.
    ASSERT_GT(bytes.size(), 375u);
    // Byte 25 is the minor version, 104 the point format and 105 the low byte of the record
    // length, which is enough for 43.
    EXPECT_EQ(bytes[25], 4);
    EXPECT_EQ(bytes[104], 8);
    EXPECT_EQ(bytes[105], 43);
    std::uint32_t vlrs = 0;
    // The count is a four-byte little-endian field, copied as it stands, so the host must share
    // that byte order.
    std::memcpy(&vlrs, bytes.data() + 100, 4);
    EXPECT_EQ(vlrs, 1u);
}

// An entry of many values is made in chunks on the pool: the same bytes as
// on one thread, GPS times (coded as differences) included, and it decodes
// back to every column's values.
TEST(AttributeEntries, ThePoolMakesTheEntryOfOneThread) {
    const int n = 400000;
    format::PointAttributes a = attributesOf(n);
    for (format::AttributeColumn& c : a.columns) {
        if (c.kind != format::kAttrTime) continue;
        for (int i = 0; i < n; ++i) {
            const double t = 1.0e8 + 0.37 * i + (i % 11 == 3 ? -5.0 : 0.0);
            std::memcpy(c.values.data() + 8 * static_cast<std::size_t>(i), &t, 8);
        }
    }
    for (const format::AttributeColumn& c : a.columns) {
        SCOPED_TRACE(format::attributeWord(c.kind));
        const std::vector<unsigned char> pooled = format::encodeAttributeEntry(a, c);
        std::vector<unsigned char> single;
        {
            core::WorkerLimit limit(1);
            single = format::encodeAttributeEntry(a, c);
        }
        EXPECT_TRUE(pooled == single);
        format::PointAttributes back;
        ASSERT_TRUE(format::decodeAttributeEntry(pooled.data(), pooled.size(), c.kind, a.count, back).ok());
        const format::AttributeColumn* column = back.find(c.kind);
        ASSERT_NE(column, nullptr);
        EXPECT_TRUE(column->values == c.values);
    }
}

TEST(AttributeWriters, AttributesOfAnotherCountAreRefused) {
    Cloud c;
    fill(c, 10);
    // Nine points of attributes meet ten of coordinates: one short must be enough for the writer
    // to return nonzero and for open to fail before any write.
    const format::PointAttributes a = attributesOf(9);
    TempDir dir;
    EXPECT_NE(writeLasPointCloud(c.x, c.y, c.z, 10, dir.file("a.las"), 0.5, nullptr, &a), 0);
    StreamHead head;
    head.outputType = 1;
    head.count = 10;
    head.attributes = &a;
    PointStream stream;
    EXPECT_FALSE(stream.open(dir.file("b.las"), head));
}

}  // namespace
}  // namespace quillet::io
