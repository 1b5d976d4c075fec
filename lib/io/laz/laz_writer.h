// Writing a point cloud as LAZ: the LAS file that the LAS output writer makes
// (formats 0 to 3 and 6 to 8, with their extra bytes, header and
// variable-length records as that writer gives them), compressed in chunks of
// 50000 points with a chunk table: formats 0 to 3 with the point-wise coder
// (the 20-byte core, the GPS time, the colour and the extra bytes, all of
// version 2), formats 6 to 8 with the layered one (the 30-byte core, colour,
// near infrared and extra bytes, version 3), so that any LAZ reader takes it
// and decodes the records of the LAS output exactly.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/arrays.h"
#include "format/las_extras.h"
#include "format/las_format.h"
#include "format/point_attributes.h"
#include "io/laz/item_coders.h"

namespace quillet::io {

// 0 on success, 1 when the file could not be created or fully written (a
// line on standard output says so).
// resolution, scalesUsed, attributes and extras as for writeLasPointCloud:
// the LAZ file holds the very records, header fields and records of that
// LAS output (attributes of a format the LAZ writer does not code fail).
int writeLazPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                       const DoubleArray1Doffset& z, int count, const std::string& path,
                       double resolution = 0.0, double* scalesUsed = nullptr,
                       const format::PointAttributes* attributes = nullptr,
                       const format::LasHeaderExtras* extras = nullptr);

namespace laz {

inline constexpr std::uint32_t kWriteChunkPoints = 50000;

// The bytes the LAZ form adds to a LAS file's head: the description record
// of `items` items and the 8 bytes of the chunk table's offset.
constexpr std::uint64_t lazHeadExtraBytes(int items) { return 54 + 34 + 6 * items + 8; }

// How the writer codes records of one point format: formats 0 to 3 with the
// point-wise items, 6 to 8 with the layered ones, and the extra bytes past
// the format's fields.
struct RecordLayout {
    int format = 0;
    std::uint32_t extra = 0;
    bool layered() const { return format >= 6; }
    PointwiseLayout pointwise() const;
    LayeredLayout layers() const;
    std::vector<ItemSpec> items() const;
    std::uint32_t length() const;
};

// The layout of records of a LAS point format and record length: false for
// a format the writer does not code (4, 5, 9, 10) or records shorter than
// the format's.
bool layoutOf(int pointFormat, int recordLength, RecordLayout& layout);
// Whether attributes (with their extra bytes) are written to a LAZ output:
// formats 0 to 3, format 6 without extra bytes (the layered core alone), and
// formats 7 and 8 and format 6 with extra bytes when every point is of the
// same scanner channel. Records with a switch of channel are coded
// (compressLas) but not written from attributes: how other readers take the
// items after the core past such a switch is not settled.
bool codesAttributes(const format::PointAttributes& attributes);

// How a LAZ file cuts its points into chunks: all of `points` (the last one
// the rest), or, when `sizes` is given, chunks of those sizes (the variable
// chunks of the format, whose table holds each chunk's count).
struct ChunkLayout {
    std::uint32_t points = kWriteChunkPoints;
    std::vector<std::uint32_t> sizes;
};

// The LAZ form of a LAS file of formats 0 to 3 or 6 to 8 held in `las` (records of the
// format with any extra bytes; the header of LAS 1.0 to 1.4 and the VLRs
// before the points are kept, the description record added after them; the
// EVLRs of LAS 1.4 follow the chunk table). False when it is not such a
// file or the layout does not fit its points.
bool compressLas(const std::vector<unsigned char>& las, std::vector<unsigned char>& laz,
                 const ChunkLayout& layout = {});

// The head of the LAZ form of a LAS file whose `size` bytes before its points
// are at `las` (the header, then the VLRs; size is its offset to the points):
// the same header with bit 7 of the point format set, one more VLR and the
// offset to the points moved past the description record (fixed chunks of
// `chunkPoints`, or variable ones when 0), which follows the VLRs; then 8
// bytes for the offset of the chunk table, which end `head`. False for a
// format the writer does not code or a head that is not sound.
bool lazHead(const unsigned char* las, std::size_t size, std::vector<unsigned char>& head,
             std::uint32_t chunkPoints = kWriteChunkPoints);
// One chunk of n records of that layout: its first point plainly, the others
// in one stream.
std::vector<unsigned char> compressChunk(const unsigned char* records, std::size_t n,
                                         const RecordLayout& layout);
// The chunk table after the last chunk: the chunks' byte counts and, for
// variable chunks, their point counts; appended to out.
void appendChunkTable(std::vector<unsigned char>& out, const std::vector<std::uint32_t>& bytes,
                      const std::vector<std::uint32_t>* counts);

// A LAZ file written as its records come, to a stream opened for binary
// writing (not owned, never closed; it must allow seeking back to its
// start, where the head is completed last): records are gathered into
// chunks of kWriteChunkPoints, a batch of chunks coded at a time on the
// worker pool, so that no more than a batch of records is held.
class StreamWriter {
public:
    // Writes the head for the LAS head at `las` (as lazHead). False when the
    // head is not one the writer codes (nothing written) or the write failed.
    bool open(FILE* file, const unsigned char* las, std::size_t size);
    std::uint32_t recordLength() const { return layout_.length(); }
    // Records that fit before the batch is coded.
    std::size_t room() const;
    // Room for n further records (n at most room()), to be filled before the
    // next call; the batch is coded and written once it is full.
    unsigned char* reserve(std::size_t n);
    // Copies n records in, coding batches as they fill.
    void add(const unsigned char* records, std::size_t n);
    // The last chunks, the chunk table, then `tail` (the EVLRs of a LAS 1.4
    // head, whose start the header is given), and the chunk table's offset
    // in the head. False when any write failed.
    bool finish(const unsigned char* tail = nullptr, std::size_t tailSize = 0);
    bool ok() const { return ok_; }
    // The records given so far.
    std::uint64_t records() const { return records_; }

private:
    void writeChunks(bool last);

    FILE* file_ = nullptr;
    RecordLayout layout_;
    std::size_t headBytes_ = 0;
    bool evlrs_ = false;  // a LAS 1.4 header that counts EVLRs
    std::vector<unsigned char> pending_;
    std::size_t pendingRecords_ = 0;
    std::vector<std::uint32_t> chunkBytes_;
    std::uint64_t bytes_ = 0;  // of the file so far
    std::uint64_t records_ = 0;
    bool ok_ = false;
};

}  // namespace laz
}  // namespace quillet::io
