/*
 * Checks LASwriter by writing headers and points to temporary streams and reading the bytes back,
 * through parseLas and in one test through LASreader as well. Most tests start from the valid
 * header of outputHeader, change what they examine, and compare the messages captured by Outlets.
 * The calls follow a fixed order: open with a header, write points, close, then look at the
 * stream. The writer does not close the stream, so its content can still be read afterwards.
 */
#include "io/las_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "io/las_reader.h"
#include "io/byte_stream.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using io::LASheader;
using io::LASpoint;
using io::LASwriter;

// A header as the library writes it, with `count` points announced.
LASheader outputHeader(std::uint32_t count) {
    // Everything not set below stays zero, including the format, the offsets, min_y and min_z. The
    // bounds are then valid on each axis, and a header taken unchanged opens without a warning.
    LASheader h{};
    std::memcpy(h.file_signature, "LASF", 4);
    h.version_major = 1;
    h.version_minor = 2;
    h.header_size = 227;
    h.offset_to_point_data = 227;
    h.point_data_record_length = 20;
    h.number_of_point_records = count;
    h.x_scale_factor = h.y_scale_factor = h.z_scale_factor = 0.01;
    h.min_x = -1;
    h.max_x = 1;
    h.max_y = 2;
    h.max_z = 3;
    return h;
}

// One change to the valid header and its outcome. The check may be null, and it runs only when the
// writer opened and the file could be parsed.
struct HeaderCase {
    const char* name;
    std::function<void(LASheader&)> change;
    bool opens;
    std::string err;
    std::function<void(const LASheader&, const ParsedLas&)> check;
};

class LasWriterHeader : public ::testing::TestWithParam<HeaderCase> {};

// The writer corrects the caller's header in place. The check therefore receives both that header
// and the parsed file, so that they can be seen to agree.
TEST_P(LasWriterHeader, ChecksCorrectsAndWrites) {
    const HeaderCase& c = GetParam();
    LASheader h = outputHeader(0);
    c.change(h);
    Outlets outlets;
    Stream s(std::tmpfile());
    LASwriter writer;
    EXPECT_EQ(writer.open(s.get(), &h), c.opens);
    // Compared before close, so only the messages of open count here.
    EXPECT_EQ(outlets.err(), c.err);
    if (c.opens) {
        // Closing has to come before the content is read, so that the writer is finished with the
        // stream. Nothing was written and zero points are announced.
        writer.close();
        const ParsedLas p = parseLas(contentOf(s.get()));
        ASSERT_TRUE(p.ok);
        if (c.check) c.check(h, p);
    }
}

// An unknown format or a zero scale factor is corrected, while version 1.3 is written as given
// after its warning. The format byte is judged whole: 0x81 is the unknown format 129 here, whereas
// the reader takes the same byte as a compressed format 1. Only a wrong signature and an offset
// inside the header make open fail.
const HeaderCase kHeaderCases[] = {
    {"AsTheLibraryWritesIt", [](LASheader&) {}, true, "",
     [](const LASheader&, const ParsedLas& p) {
         EXPECT_EQ(p.signature, "LASF");
         EXPECT_EQ(p.version_minor, 2);
         EXPECT_EQ(p.max[2], 3.0);
         EXPECT_EQ(p.min[0], -1.0);
     }},
    {"Format5", [](LASheader& h) { h.point_data_format = 5; }, true,
     "WARNING: unknown point data format 5 ... assuming format 0\n",
     [](const LASheader& h, const ParsedLas& p) {
         EXPECT_EQ(h.point_data_format, 0);
         EXPECT_EQ(p.format, 0);
     }},
    {"WholeFormatByte", [](LASheader& h) { h.point_data_format = 0x81; }, true,
     "WARNING: unknown point data format 129 ... assuming format 0\n",
     [](const LASheader&, const ParsedLas& p) { EXPECT_EQ(p.format, 0); }},
    {"ZeroXScale", [](LASheader& h) { h.x_scale_factor = 0; }, true,
     "WARNING: some scale factors are zero 0 0.01 0.01. those are set to 0.01.\n",
     [](const LASheader& h, const ParsedLas& p) {
         EXPECT_EQ(h.x_scale_factor, 0.01);
         EXPECT_EQ(p.scale[0], 0.01);
     }},
    {"Version13",
     [](LASheader& h) { h.version_minor = 3; }, true,
     "WARNING: unknown version 1.3 (should be 1.0 or 1.1 or 1.2)\n",
     [](const LASheader&, const ParsedLas& p) { EXPECT_EQ(p.version_minor, 3); }},
    {"HeaderSize", [](LASheader& h) { h.header_size = 200; }, true,
     "WARNING: header size is 200 but should be 227\n", nullptr},
    {"RecordLength", [](LASheader& h) { h.point_data_record_length = 28; }, true,
     "WARNING: wrong point data record length of 28 instead of 20 for format 0\n", nullptr},
    {"InvertedBounds", [](LASheader& h) { h.min_y = 5; }, true,
     "WARNING: invalid bounding box [ -1 5 0 / 1 2 3 ]\n", nullptr},
    {"NoWarningForZeroCount", [](LASheader& h) { h.number_of_point_records = 0; }, true, "", nullptr},
    {"WrongSignature", [](LASheader& h) { std::memcpy(h.file_signature, "LASQ", 4); }, false,
     "ERROR: wrong file signature 'LASQ'\n", nullptr},
    {"OffsetBelowHeader", [](LASheader& h) { h.offset_to_point_data = 100; }, false,
     "ERROR: offset to point data 100 is smaller than header size 227\n", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, LasWriterHeader, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LasWriter, RefusesMissingFileOrHeader) {
    Outlets outlets;
    LASheader h = outputHeader(0);
    LASwriter writer;
    // Both counters are -1 until a file has been opened, which sets that state apart from an open
    // file with no points yet.
    EXPECT_EQ(writer.npoints, -1);
    EXPECT_EQ(writer.p_count, -1);
    EXPECT_FALSE(writer.open(nullptr, &h));
    Stream s(std::tmpfile());
    EXPECT_FALSE(writer.open(s.get(), nullptr));
    // Each refused call leaves one line, in the order of the calls.
    EXPECT_EQ(outlets.err(), "ERROR: file pointer is zero\nERROR: header pointer is zero\n");
}

TEST(LasWriter, CopiesAtMost32CharactersOfTheSoftwareName) {
    LASheader h{};
    // The filler shows which bytes the copy touches.
    std::memset(h.generating_software, 'q', sizeof h.generating_software);
    io::setGeneratingSoftware(h, "0123456789");
    EXPECT_STREQ(h.generating_software, "0123456789");
    // Ten characters and the terminator fill indices 0 to 10, so 11 is the first byte that must
    // keep its filler.
    EXPECT_EQ(h.generating_software[11], 'q');  // the rest stays as it was

    io::setGeneratingSoftware(h, "Quillet Systems, Corvane - Point Cloud Compressor");
    // The name is cut after 32 characters, which is in the middle of a phrase. The terminator then
    // goes to index 32, so the field has to be longer than 32 bytes.
    EXPECT_EQ(std::string(h.generating_software), "Quillet Systems, Corvane - Point");
    EXPECT_EQ(h.generating_software[32], '\0');
}

// A difference is reported at close and does not stop the writing: the third point of a file that
// announces two is still accepted.
TEST(LasWriter, WarnsWhenTheCountDiffersAtClose) {
    struct Case {
        std::uint32_t announced;
        int written;
        std::string err;
    };
    // An announced count of 0 switches the comparison off, so three points written against it give
    // no warning. Otherwise both too few and too many are reported.
    for (const Case& c : {Case{5, 5, ""}, Case{5, 4, "WARNING: written 4 points but expected 5 points\n"},
                          Case{0, 3, ""}, Case{2, 3, "WARNING: written 3 points but expected 2 points\n"}}) {
        Outlets outlets;
        LASheader h = outputHeader(c.announced);
        Stream s(std::tmpfile());
        LASwriter writer;
        ASSERT_TRUE(writer.open(s.get(), &h));
        LASpoint p{};
        for (int i = 0; i < c.written; ++i) EXPECT_TRUE(writer.write_point(&p));
        // Read before close, which puts the counter back to -1.
        EXPECT_EQ(writer.p_count, c.written);
        writer.close();
        EXPECT_EQ(writer.p_count, -1);
        EXPECT_EQ(outlets.err(), c.err) << c.announced << " " << c.written;
    }
}

// Each point writer lays out its format; an independent parse and the reader
// both get the records back.
TEST(LasWriter, WritesEveryFormatReadableByAnIndependentParse) {
    for (int format = 0; format <= 3; ++format) {
        // Indexed by format. The header has to carry the matching length, or open would warn and
        // the check for empty messages would fail.
        static const int kLengths[] = {20, 28, 26, 34};
        LASheader h = outputHeader(3);
        h.point_data_format = static_cast<std::uint8_t>(format);
        h.point_data_record_length = static_cast<std::uint16_t>(kLengths[format]);
        Outlets outlets;
        Stream s(std::tmpfile());
        LASwriter writer;
        ASSERT_TRUE(writer.open(s.get(), &h));
        for (int i = 0; i < 3; ++i) {
            LASpoint p{};
            p.X = -100 * i;
            p.Y = 7;
            // Starts at the largest signed 32-bit value and counts down, so a field that lost its
            // upper bits would show.
            p.Z = 2147483647 - i;
            p.intensity = 65535;
            p.return_number = 2;
            p.number_of_returns_of_given_pulse = 3;
            p.edge_of_flight_line = 1;
            p.classification = 6;
            p.scan_angle_rank = -90;
            p.point_source_ID = 17;
            const unsigned short rgb[3] = {1, 2, static_cast<unsigned short>(3 + i)};
            // Time and colour are passed for every format. Those without a place for them must
            // leave them out, which the file size below confirms.
            EXPECT_TRUE(writer.write_point(&p, 12.5 * i, rgb));
        }
        writer.close();
        EXPECT_EQ(outlets.err(), "");
        const std::vector<std::uint8_t> bytes = contentOf(s.get());
        // For format 3 this is 227 + 3 * 34 = 329 bytes, with nothing before the first record but
        // the header and nothing after the last.
        ASSERT_EQ(bytes.size(), 227u + 3u * kLengths[format]);
        const ParsedLas parsed = parseLas(bytes);
        ASSERT_EQ(parsed.records.size(), 3u);
        EXPECT_EQ(parsed.trailing_bytes, 0u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(parsed.records[i].X, -100 * i);
            EXPECT_EQ(parsed.records[i].Z, 2147483647 - i);
            EXPECT_EQ(parsed.records[i].intensity, 65535);
            // Return number 2, three returns shifted by 3 and the edge bit at 7 give 2 + 24 + 128
            // = 154. The scan direction at bit 6 was left at zero.
            EXPECT_EQ(parsed.records[i].flags, 2 | (3 << 3) | (1 << 7));
            EXPECT_EQ(parsed.records[i].scan_angle, -90);
            EXPECT_EQ(parsed.records[i].source_id, 17);
        }

        // contentOf leaves the stream at its end, so it has to go back to the start before the
        // reader can find the signature.
        std::rewind(s.get());
        io::LASreader reader;
        ASSERT_TRUE(reader.open(s.get()));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(reader.read_point());
            EXPECT_EQ(reader.point.Y, 7);
            // The low bit of the format is set for 1 and 3, the two with a time. Formats 2 and 3
            // are the ones with colour.
            EXPECT_EQ(reader.gps_time, (format & 1) ? 12.5 * i : 0.0);
            EXPECT_EQ(reader.rgb[2], (format >= 2) ? 3 + i : 0);
        }
    }
}

TEST(LasWriter, ReportsFailedRecordWrites) {
    Outlets outlets;
    // On Linux this device refuses every write as if the disk were full. Where it does not exist
    // the test is skipped.
    FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    // Without a buffer the failure shows at the write itself. A buffered stream would accept the
    // signature and fail only when flushed.
    std::setvbuf(full, nullptr, _IONBF, 0);
    LASheader h = outputHeader(1);
    LASwriter writer;
    EXPECT_FALSE(writer.open(full, &h));
    EXPECT_EQ(outlets.err(), "ERROR: writing header->file_signature\n");
    LASpoint p{};
    EXPECT_FALSE(writer.write_point(&p));  // the point is counted all the same
    // The counter was still at -1 because open failed, so one counted point brings it to 0.
    EXPECT_EQ(writer.p_count, 0);
    std::fclose(full);
}

}  // namespace
}  // namespace quillet::test
