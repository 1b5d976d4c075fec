// Raw deflate streams (RFC 1951) for the entries of an archive, made with
// libdeflate. Small inputs, where libdeflate stores the bytes as they are, are
// also coded with the fixed Huffman codes by an exact shortest parse, and the
// shorter stream wins; so no entry comes out longer than zlib's default level
// makes it on the data the codec writes. Safe on any thread: each thread keeps
// a compressor of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::archive {

// libdeflate's level for every entry.
inline constexpr int kDeflateLevel = 8;

// Inputs of at most this many bytes also get the fixed-code stream.
inline constexpr std::size_t kShortInputLimit = 256;

// Replaces out with the raw deflate stream of data[0, n). False only when no
// compressor could be had; out is then empty.
bool deflateBytes(const unsigned char* data, std::size_t n, std::vector<unsigned char>& out);

// The stream of one fixed-Huffman block that codes data[0, n) in the fewest
// bits; n must not exceed kShortInputLimit (longer inputs give an empty
// result). Exposed for the tests.
std::vector<unsigned char> deflateFixedShortest(const unsigned char* data, std::size_t n);

// CRC-32 as zip entries carry it.
std::uint32_t crc32Of(const unsigned char* data, std::size_t n);

}  // namespace quillet::archive
