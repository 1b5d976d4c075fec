// Raw deflate streams (RFC 1951) for the entries of an archive, made with
// libdeflate: entries up to kSmallEntryLimit bytes with its closest parse
// (cheap at that size, and where its quicker levels lose most to zlib),
// larger ones at kDeflateLevel, the largest in pieces on the pool. Inputs so short that libdeflate stores them
// as they are also get the shortest fixed-Huffman stream, and the shorter
// stream wins; one that no stream can beat is made without libdeflate. On the data the codec writes no archive comes out larger than
// with zlib's default level. Safe on any thread: each thread keeps
// compressors of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillet::archive {

// libdeflate's level for entries above kSmallEntryLimit bytes, and for the
// others.
inline constexpr int kDeflateLevel = 7;
inline constexpr int kSmallEntryLevel = 12;
inline constexpr std::size_t kSmallEntryLimit = 16 * 1024;

// Inputs of at most this many bytes also get the fixed-code stream.
inline constexpr std::size_t kShortInputLimit = 256;

// Inputs of at most this many bytes without a repeated string of three bytes
// are checked by fixedStreamCannotLose.
inline constexpr std::size_t kNoMatchLimit = 64;

// Inputs of at least kPiecedInputLimit bytes are deflated in pieces of
// kPieceBytes on the pool (deflateInPieces): about 0.002 % more bytes than
// one stream, in a fraction of its time.
inline constexpr std::size_t kPiecedInputLimit = std::size_t{8} << 20;
inline constexpr std::size_t kPieceBytes = std::size_t{4} << 20;

// Replaces out with the raw deflate stream of data[0, n). False only when no
// compressor could be had; out is then empty.
bool deflateBytes(const unsigned char* data, std::size_t n, std::vector<unsigned char>& out);

// Where a raw deflate stream of size bytes ends: the bit of its final
// block's BFINAL flag and the first bit after that block (bits counted from
// the lowest bit of byte 0). nullopt unless the bytes are one stream of
// well-formed blocks whose end lies in their last byte.
struct StreamEnd {
    std::uint64_t finalFlagBit = 0;
    std::uint64_t endBit = 0;
};
std::optional<StreamEnd> findStreamEnd(const unsigned char* stream, std::size_t size);

// Replaces out with one raw deflate stream of data[0, n) made of the streams
// that deflate gives for its pieces of pieceBytes (on the pool, the same
// pieces for any number of threads): each stream but the last has its final
// block made an ordinary one and is closed by an empty stored block. False
// (out empty) when n is not above pieceBytes, or deflate fails, or a stream
// is not one findStreamEnd can end.
bool deflateInPieces(const unsigned char* data, std::size_t n, std::size_t pieceBytes,
                     const std::function<bool(const unsigned char*, std::size_t, std::vector<unsigned char>&)>& deflate,
                     std::vector<unsigned char>& out);

// The stream of one fixed-Huffman block that codes data[0, n) in the fewest
// bits; n must not exceed kShortInputLimit (longer inputs give an empty
// result). Exposed for the tests.
std::vector<unsigned char> deflateFixedShortest(const unsigned char* data, std::size_t n);

// True when data[0, n) (at most kNoMatchLimit bytes) holds no repeated string
// of three bytes and no stream of one stored, fixed or dynamic block codes it
// in fewer bytes than the fixed-code stream of its literals: the dynamic
// block's least header for the byte values used and its literals' least
// code lengths already cost as much. deflateBytes then gives that stream at
// once, without libdeflate, whose set-up for one input costs far more than
// such an input (it makes one block of an input this short).
bool fixedStreamCannotLose(const unsigned char* data, std::size_t n);

// CRC-32 as zip entries carry it; crc32Update continues crc (of the bytes
// before) over data[0, n).
std::uint32_t crc32Of(const unsigned char* data, std::size_t n);
std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* data, std::size_t n);

// The CRC-32 and the size of a regular file's whole content, read in pieces
// on the pool (a large file's pieces at once); nullopt when it cannot be
// opened or read to its end.
struct FileDigest {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};
std::optional<FileDigest> crc32OfFile(const std::string& path);

}  // namespace quillet::archive
