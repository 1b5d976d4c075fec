/*
 * Reads the attributes of a LAS file into columns, one per kept kind. A first pass over the raw
 * header finds the point format and the description of the extra bytes; the file is then opened
 * again and its records are read in batches, with the values taken out on the pool. Alongside, it
 * notes which kinds hold anything but zeros, whether or not they are kept.
 */
#include "io/attribute_reader.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/parallel.h"
#include "format/bytes.h"
#include "io/las_reader.h"
#include "platform/platform.h"

namespace quillet::io {

namespace {

// Lets the File pointer close its stream on every return path.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The description stays empty when the file has none or it cannot be read in full; this is not
// treated as an error.
struct RawHeader {
    int pointFormat = -1;
    int recordLength = 0;
    std::vector<unsigned char> extraDescription;
};

// The point format, the record length and the extra-bytes record, read from
// the header and the records that follow it.
bool readRawHeader(const std::string& path, RawHeader& out) {
    // The file is opened twice, here and in readLasAttributes, and bytes taken from a pipe would
    // be gone the second time.
    if (platform::isDeviceOrPipe(path)) return false;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    unsigned char h[format::kHeaderBytes];
    if (std::fread(h, 1, sizeof h, file.get()) != sizeof h || std::memcmp(h, "LASF", 4) != 0) return false;
    const auto headerSize = format::load<std::uint16_t>(h + 94);
    const auto pointOffset = format::load<std::uint32_t>(h + 96);
    const auto records = format::load<std::uint32_t>(h + 100);
    // The low six bits are the format; LAZ files mark compression in the upper ones, so 0x83 gives
    // 3.
    out.pointFormat = h[104] & 0x3F;
    out.recordLength = format::load<std::uint16_t>(h + 105);
    // The required fields are known by now, so a failed seek costs only the description.
    if (std::fseek(file.get(), headerSize, SEEK_SET) != 0) return true;
    long at = headerSize;
    // A record header takes 54 bytes. The walk is bounded by the start of the points as well as by
    // the record count, so a wrong count cannot lead it into point data.
    for (std::uint32_t r = 0; r < records && at + 54 <= static_cast<long>(pointOffset); ++r) {
        unsigned char v[54];
        if (std::fread(v, 1, sizeof v, file.get()) != sizeof v) break;
        const auto id = format::load<std::uint16_t>(v + 18);
        const auto length = format::load<std::uint16_t>(v + 20);
        at += 54;
        // The user ID field is 16 bytes and need not end in a zero, hence the bounded comparison.
        if (std::strncmp(reinterpret_cast<const char*>(v + 2), "LASF_Spec", 16) == 0 && id == 4 &&
            at + length <= static_cast<long>(pointOffset)) {
            out.extraDescription.resize(length);
            if (std::fread(out.extraDescription.data(), 1, length, file.get()) != length)
                out.extraDescription.clear();
            break;
        }
        if (std::fseek(file.get(), length, SEEK_CUR) != 0) break;
        at += length;
    }
    return true;
}

}  // namespace

core::Result<LasAttributes> readLasAttributes(const std::string& path, unsigned keep, long count) {
    using R = core::Result<LasAttributes>;
    RawHeader raw;
    if (!readRawHeader(path, raw) || format::recordLengthOf(raw.pointFormat) == 0)
        return R::fail(core::Status::openLas, "the point format is not known");
    File file(std::fopen(path.c_str(), "rb"));
    // Declared after file and so destroyed before it: the stream outlives the reader using it.
    LASreader reader;
    if (!file || !reader.open(file.get())) return R::fail(core::Status::openLas, "the file cannot be read");
    const int stride = reader.record_length();
    const int f = raw.pointFormat;
    const int nominal = format::recordLengthOf(f);
    const int extra = std::max(0, std::max(stride, raw.recordLength) - nominal);
    // Fields are read at fixed offsets within the nominal length, so shorter records cannot be
    // used.
    if (stride < nominal) return R::fail(core::Status::openLas, "records are shorter than their format");
    // The result carries the format without waveform packets, but extraction below must use f:
    // extra bytes of format 4 start at byte 57, those of format 1 at 28.
    const int keptFormat = format::formatWithoutWaveform(f);
    LasAttributes out;
    format::PointAttributes& a = out.attributes;
    a.pointFormat = keptFormat;
    a.extraBytes = extra;
    try {
        // A negative count gives no points, and one beyond the file is cut to what it holds.
        const long n = std::max<long>(0, std::min<long>(count, reader.npoints));
        int widths[format::kAttributeKinds] = {};
        for (int k = 0; k < format::kAttributeKinds; ++k) {
            // The extra bytes follow the waveform fields of formats 4, 5, 9 and 10.
            widths[k] = format::attributeWidth(k, f, extra);
            // The width is stored even for kinds not kept, because the test for non-zero values
            // below covers them too.
            if ((keep & (1u << k)) == 0 || widths[k] == 0) continue;
            format::AttributeColumn column;
            column.kind = k;
            column.width = widths[k];
            column.values.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(widths[k]), 0);
            a.columns.push_back(std::move(column));
        }
        if (a.find(format::kAttrExtra) != nullptr) a.extraDescription = raw.extraDescription;
        // Records are read a batch at a time and their values taken out on
        // the pool, in chunks of records.
        constexpr int kPerRead = 65536;
        std::vector<unsigned char> buffer(static_cast<std::size_t>(kPerRead) *
                                          static_cast<std::size_t>(stride));
        long done = 0;
        while (done < n) {
            const int want = static_cast<int>(std::min<long>(kPerRead, n - done));
            const int got = reader.read_raw_records(buffer.data(), want);
            const std::size_t records = static_cast<std::size_t>(std::max(got, 0));
            const std::size_t chunks = core::chunkCount(records, 8192);
            // Each chunk reports through its own slot, and the slots are merged once all are done.
            std::vector<unsigned> held(chunks, 0);
            core::forChunks(records, chunks, [&](std::size_t chunk, std::size_t from, std::size_t to) {
                unsigned char value[65536];
                unsigned bits = 0;
                for (std::size_t i = from; i < to; ++i) {
                    const unsigned char* r = buffer.data() + i * static_cast<std::size_t>(stride);
                    for (int k = 0; k < format::kAttributeKinds; ++k) {
                        // A kind already seen with a non-zero byte in this chunk is not extracted
                        // again for the test.
                        if (widths[k] == 0 || (bits & (1u << k)) != 0) continue;
                        format::extractAttribute(k, f, extra, r, value);
                        for (int b = 0; b < widths[k]; ++b) {
                            if (value[b] != 0) {
                                bits |= 1u << k;
                                break;
                            }
                        }
                    }
                    // Record i of the batch is point done + i, so chunks write separate parts of
                    // columns that already have their full size.
                    for (format::AttributeColumn& c : a.columns) {
                        format::extractAttribute(
                            c.kind, f, extra, r,
                            c.values.data() + (static_cast<std::size_t>(done) + i) * static_cast<std::size_t>(c.width));
                    }
                }
                held[chunk] = bits;
            });
            for (const unsigned bits : held) out.held |= bits;
            done += got;
            // A short batch means that no more records will come; the check after the loop tells a
            // failure from a plain end.
            if (got < want) break;
        }
        if (reader.failed()) return R::fail(core::Status::openLas, "the points cannot all be decoded");
        a.count = static_cast<std::uint64_t>(done);
        // Cuts the columns to the points actually read, which keeps their size at count times
        // width, as aggregateAttributes demands.
        for (format::AttributeColumn& c : a.columns)
            c.values.resize(static_cast<std::size_t>(done) * c.width);
    } catch (const std::bad_alloc&) {
        return R::fail(core::Status::noMemory, "attribute columns");
    }
    reader.close();
    return out;
}

}  // namespace quillet::io
