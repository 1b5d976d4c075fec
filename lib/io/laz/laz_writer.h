// Writing a point cloud as LAZ: the LAS 1.2 format 0 file that the LAS output
// writer makes (or a format 1 one), compressed with the point-wise coder (the
// 20-byte core and the GPS time, version 2) in chunks of 50000 points with a chunk table, so that any LAZ
// reader takes it and decodes the records of the LAS output exactly.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/arrays.h"
#include "format/las_format.h"

namespace quillet::io {

// 0 on success, 1 when the file could not be created or fully written (a
// line on standard output says so).
// resolution and scalesUsed as for writeLasPointCloud: the LAZ file holds the
// very records of that LAS output.
int writeLazPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                       const DoubleArray1Doffset& z, int count, const std::string& path,
                       double resolution = 0.0, double* scalesUsed = nullptr);

namespace laz {

inline constexpr std::uint32_t kWriteChunkPoints = 50000;

// How a LAZ file cuts its points into chunks: all of `points` (the last one
// the rest), or, when `sizes` is given, chunks of those sizes (the variable
// chunks of the format, whose table holds each chunk's count).
struct ChunkLayout {
    std::uint32_t points = kWriteChunkPoints;
    std::vector<std::uint32_t> sizes;
};

// The LAZ form of a LAS file of format 0 or 1 (227-byte header, no records
// between it and the points, records of 20 or 28 bytes) held in `las`: the
// core and, for format 1, the GPS time, both version 2. False when it is not
// such a file or the layout does not fit its points.
bool compressLas(const std::vector<unsigned char>& las, std::vector<unsigned char>& laz,
                 const ChunkLayout& layout = {});

// The pieces of such a file, for a writer that has its records a chunk at a
// time (compressLas is made of them):
// the head: the LAS header `las` (format 0 or 1, 227 bytes, no records before
// the points) as a LAZ header, the description record (fixed chunks of
// kWriteChunkPoints, or variable ones) and 8 bytes for the offset of the
// chunk table, which end `head`; false for another format.
bool lazHead(format::LASheader las, std::vector<unsigned char>& head, bool variableChunks = false);
// One chunk of n records of `length` bytes (20, or 28 with the GPS time): its
// first point plainly, the others in one stream.
std::vector<unsigned char> compressChunk(const unsigned char* records, std::size_t n, int length);
// The chunk table after the last chunk: the chunks' byte counts and, for
// variable chunks, their point counts; appended to out.
void appendChunkTable(std::vector<unsigned char>& out, const std::vector<std::uint32_t>& bytes,
                      const std::vector<std::uint32_t>* counts);

}  // namespace laz
}  // namespace quillet::io
