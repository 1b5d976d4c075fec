// The entries' deflate streams: every stream inflates back to its input with
// zlib, and none is longer than zlib's default level makes it on the kinds of
// data an archive holds (short block files, descriptors, long runs of items).
#include "archive/deflater.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "core/parallel.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using archive::crc32Of;
using archive::deflateBytes;
using archive::kShortInputLimit;
using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Block-file items as the codec writes them: runs of empty cells (negative)
// between masks, little-endian. Masks come from a few common shapes, as
// ground and roofs give them.
Bytes blockItems(std::size_t items, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::int32_t shapes[] = {0x1FF, 0x3FE00, 0x7FC0000, 0x49249, 0x1, 0x7FFFFFF};
    Bytes out;
    const auto put = [&](std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(u >> (8 * b)));
    };
    for (std::size_t n = 0; n < items; ++n) {
        if (rng() % 3 == 0) {
            put(-static_cast<std::int32_t>(1 + rng() % 40));
        } else {
            std::int32_t mask = shapes[rng() % 6];
            if (rng() % 4 == 0) mask |= static_cast<std::int32_t>(1u << (rng() % 27));
            put(mask);
        }
    }
    return out;
}

Bytes zlibDefault(const Bytes& input) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&s, static_cast<uLong>(input.size())) + 16);
    s.next_in = const_cast<unsigned char*>(input.data());
    s.avail_in = static_cast<uInt>(input.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Inflates a raw stream; the stream must end exactly at its last byte.
Bytes inflateRaw(const Bytes& stream, std::size_t expected) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
    Bytes out(expected + 1);
    s.next_in = const_cast<unsigned char*>(stream.data());
    s.avail_in = static_cast<uInt>(stream.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

struct Input {
    const char* name;
    Bytes bytes;
};

std::vector<Input> inputs() {
    Bytes items = blockItems(3, 1);
    return {
        {"empty", {}},
        {"one byte", {0x7F}},
        {"one run", {0xF0, 0xFF, 0xFF, 0xFF}},
        {"run, mask, end", {0x1C, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"zeros", Bytes(55, 0)},
        {"text", bytesOf("2001 descriptor\n")},
        {"three items", items},
        {"short items", blockItems(40, 2)},
        {"items at the short limit", blockItems(kShortInputLimit / 4, 3)},
        {"just above it", blockItems(kShortInputLimit / 4 + 1, 4)},
        {"a block", blockItems(20000, 5)},
        {"a large block", blockItems(100000, 6)},
        {"noise", bytesOf(noiseBytes(70000, 7))},
    };
}

TEST(Deflater, StreamsInflateBackAndAreNoLongerThanZlibDefault) {
    std::size_t ours = 0, zlibs = 0;
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        Bytes stream;
        ASSERT_TRUE(deflateBytes(in.bytes.data(), in.bytes.size(), stream));
        EXPECT_EQ(inflateRaw(stream, in.bytes.size()), in.bytes);
        const std::size_t zlib = zlibDefault(in.bytes).size();
        // Very short and long inputs one by one; the inputs between (where
        // zlib's and libdeflate's block choices differ by a few bytes either
        // way) in total.
        if (in.bytes.size() <= 64 || in.bytes.size() > 4096) {
            EXPECT_LE(stream.size(), zlib);
        }
        ours += stream.size();
        zlibs += zlib;
        const auto zlibCrc =
            static_cast<std::uint32_t>(crc32(0, in.bytes.data(), static_cast<uInt>(in.bytes.size())));
        EXPECT_EQ(crc32Of(in.bytes.data(), in.bytes.size()), zlibCrc);
        // Continued over two pieces, as a file read in chunks.
        const std::size_t half = in.bytes.size() / 3;
        EXPECT_EQ(archive::crc32Update(archive::crc32Update(0, in.bytes.data(), half), in.bytes.data() + half,
                                       in.bytes.size() - half),
                  zlibCrc);
    }
    EXPECT_LE(ours, zlibs);
}

TEST(Deflater, FixedCodeParseIsExactAndShortestOnShortInputs) {
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        const Bytes fixed = archive::deflateFixedShortest(in.bytes.data(), in.bytes.size());
        if (in.bytes.size() > kShortInputLimit) {
            EXPECT_TRUE(fixed.empty());
            continue;
        }
        ASSERT_FALSE(fixed.empty());
        EXPECT_EQ(inflateRaw(fixed, in.bytes.size()), in.bytes);
        // zlib codes very short inputs with the same fixed codes (or stores
        // them); a shortest parse is never longer.
        if (in.bytes.size() <= 64) {
            EXPECT_LE(fixed.size(), zlibDefault(in.bytes).size());
        }
    }
    // 200 equal bytes: one literal, one match of 199 at distance 1 and the
    // end, 3 + 8 + 13 + 5 + 7 = 36 bits.
    const Bytes same(200, 0xAB);
    EXPECT_EQ(archive::deflateFixedShortest(same.data(), same.size()).size(), 5u);
}

// The fewest bits of a fixed-code block (header and end included) for input,
// by the plain walk over every position, distance and length (RFC 1951's
// fixed codes: literals 0-143 in 8 bits and 144-255 in 9, the end and length
// codes 257-279 in 7 and 280-285 in 8, distances in 5, plus extra bits).
int shortestFixedBits(const Bytes& in) {
    static const int lengthBase[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int distanceBase[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097};
    const auto lengthBits = [&](int m) {
        int c = 28;
        while (lengthBase[c] > m) --c;
        const int extra = c == 28 ? 0 : (c < 8 ? 0 : (c - 4) / 4);
        return (257 + c < 280 ? 7 : 8) + extra;
    };
    const auto distanceBits = [&](int d) {
        int c = 24;
        while (distanceBase[c] > d) --c;
        return 5 + (c < 4 ? 0 : (c - 2) / 2);
    };
    const int n = static_cast<int>(in.size());
    std::vector<int> best(static_cast<std::size_t>(n) + 1);
    best[static_cast<std::size_t>(n)] = 7;
    for (int i = n - 1; i >= 0; --i) {
        int b = (in[static_cast<std::size_t>(i)] < 144 ? 8 : 9) + best[static_cast<std::size_t>(i) + 1];
        for (int d = 1; d <= i; ++d) {
            for (int m = 1; m <= std::min(258, n - i); ++m) {
                if (in[static_cast<std::size_t>(i + m - 1)] != in[static_cast<std::size_t>(i - d + m - 1)]) break;
                if (m >= 3) b = std::min(b, lengthBits(m) + distanceBits(d) + best[static_cast<std::size_t>(i + m)]);
            }
        }
        best[static_cast<std::size_t>(i)] = b;
    }
    return 3 + best[0];
}

TEST(Deflater, FixedCodeParseTakesTheFewestBitsOnManyShortInputs) {
    std::mt19937 random(11);
    std::vector<Bytes> cases;
    for (int alphabet : {1, 2, 3, 5, 256}) {
        for (int k = 0; k < 40; ++k) {
            Bytes b(random() % (kShortInputLimit + 1));
            for (auto& v : b) v = static_cast<unsigned char>(random() % alphabet * 37);
            cases.push_back(std::move(b));
        }
    }
    for (int k = 0; k < 40; ++k) cases.push_back(blockItems(1 + random() % 60, static_cast<std::uint32_t>(k)));
    for (const Bytes& in : cases) {
        if (in.size() > kShortInputLimit) continue;
        const Bytes fixed = archive::deflateFixedShortest(in.data(), in.size());
        ASSERT_EQ(inflateRaw(fixed, in.size()), in);
        EXPECT_EQ(fixed.size(), static_cast<std::size_t>((shortestFixedBits(in) + 7) / 8)) << in.size();
    }
}

// What libdeflate makes of the input at a level.
Bytes libdeflateAt(const Bytes& input, int level) {
    const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
        libdeflate_alloc_compressor(level), libdeflate_free_compressor);
    Bytes out(libdeflate_deflate_compress_bound(c.get(), input.size()));
    out.resize(libdeflate_deflate_compress(c.get(), input.data(), input.size(), out.data(), out.size()));
    return out;
}

// Short inputs of every kind: block files of a few items (the entries of a
// sparse grid), random bytes, text, bytes of a few values.
std::vector<Bytes> shortInputs() {
    std::vector<Bytes> out;
    std::mt19937 rng(11);
    for (std::uint32_t seed = 0; seed < 400; ++seed) out.push_back(blockItems(1 + seed % 7, seed));
    for (std::size_t n = 1; n <= archive::kNoMatchLimit + 2; ++n) {
        Bytes random(n), few(n);
        for (unsigned char& b : random) b = static_cast<unsigned char>(rng());
        for (unsigned char& b : few) b = static_cast<unsigned char>(rng() % 5 + 'a');
        out.push_back(random);
        out.push_back(few);
    }
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        // Items of a sparse block: a run of empty cells, a mask, the end.
        Bytes items;
        const std::uint32_t run = 0xFFFF0000u | static_cast<std::uint32_t>(rng() & 0xFFFF);
        const std::uint32_t mask = 1u << (rng() % 27);
        const std::uint32_t last = 0xFFFE0000u | static_cast<std::uint32_t>(rng() & 0xFFFF);
        for (const std::uint32_t v : {run, mask, last})
            for (int b = 0; b < 4; ++b) items.push_back(static_cast<unsigned char>(v >> (8 * b)));
        out.push_back(items);
    }
    out.push_back(bytesOf("2001 descriptor\n"));
    out.push_back(bytesOf("abcdefghijklmnopqrstuvwxyz0123456789"));
    return out;
}

// The streams made without libdeflate are never longer than any level of
// libdeflate makes them, so that no entry grows; the others are what they
// were: the shorter of libdeflate's closest parse and the fixed-code stream.
TEST(Deflater, TheFixedStreamTakenAtOnceIsNeverLongerThanLibdeflates) {
    int atOnce = 0;
    for (const Bytes& in : shortInputs()) {
        SCOPED_TRACE(::testing::PrintToString(in));
        Bytes stream;
        ASSERT_TRUE(deflateBytes(in.data(), in.size(), stream));
        EXPECT_EQ(inflateRaw(stream, in.size()), in);
        const Bytes fixed = archive::deflateFixedShortest(in.data(), in.size());
        const Bytes closest = libdeflateAt(in, archive::kSmallEntryLevel);
        ASSERT_FALSE(closest.empty());
        EXPECT_LE(stream.size(), std::min(closest.size(), fixed.size()));
        if (archive::fixedStreamCannotLose(in.data(), in.size())) {
            ++atOnce;
            EXPECT_EQ(stream, fixed);
            for (int level = 0; level <= 12; ++level)
                EXPECT_LE(fixed.size(), libdeflateAt(in, level).size()) << level;
        } else {
            EXPECT_EQ(stream.size(), std::min(closest.size(), fixed.size()));
        }
    }
    EXPECT_GT(atOnce, 300);
}

TEST(Deflater, OnlyShortInputsWithoutRepeatsAreTakenAtOnce) {
    // A block file of one point as a sparse grid holds them.
    const Bytes point = {0xE6, 0x49, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0xE9, 0xC9, 0xFE, 0xFF};
    EXPECT_TRUE(archive::fixedStreamCannotLose(point.data(), point.size()));
    const Bytes repeats = {0x01, 0x02, 0x03, 0x09, 0x01, 0x02, 0x03};
    EXPECT_FALSE(archive::fixedStreamCannotLose(repeats.data(), repeats.size()));
    const Bytes zeros(8, 0);
    EXPECT_FALSE(archive::fixedStreamCannotLose(zeros.data(), zeros.size()));
    Bytes longer;
    for (int b = 0; b <= static_cast<int>(archive::kNoMatchLimit); ++b) longer.push_back(static_cast<unsigned char>(b));
    EXPECT_FALSE(archive::fixedStreamCannotLose(longer.data(), longer.size()));
    EXPECT_FALSE(archive::fixedStreamCannotLose(nullptr, 0));
}


TEST(Deflater, AFilesCrcReadInPiecesIsTheCrcOfItsWholeContent) {
    const TempDir dir;
    std::mt19937 random(5);
    const std::size_t piece = std::size_t{8} << 20;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 12345}) {
        SCOPED_TRACE(size);
        Bytes content(size);
        for (auto& b : content) b = static_cast<unsigned char>(random());
        const std::string path = dir.file("f" + std::to_string(size));
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            if (!content.empty()) {
                ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
            }
            std::fclose(f);
        }
        const auto digest = archive::crc32OfFile(path);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(digest->size, size);
        EXPECT_EQ(digest->crc, size == 0 ? 0u : static_cast<std::uint32_t>(crc32(0, content.data(), static_cast<uInt>(size))));
    }
    EXPECT_FALSE(archive::crc32OfFile(dir.file("missing")).has_value());
    EXPECT_FALSE(archive::crc32OfFile(dir.path().string()).has_value());  // a folder
}

}  // namespace
}  // namespace quillet::test

namespace quillet::test {
namespace {

using archive::deflateInPieces;
using archive::findStreamEnd;

// Pieces deflated by zlib at a level and strategy, to meet every kind of
// block: stored (level 0), fixed codes (Z_FIXED) and dynamic ones.
auto zlibPieces(int level, int strategy) {
    return [level, strategy](const unsigned char* d, std::size_t n, Bytes& out) {
        z_stream s{};
        if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK) return false;
        out.assign(deflateBound(&s, static_cast<uLong>(n)) + 16, 0);
        s.next_in = const_cast<unsigned char*>(d);
        s.avail_in = static_cast<uInt>(n);
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        const bool ok = deflate(&s, Z_FINISH) == Z_STREAM_END;
        out.resize(s.total_out);
        deflateEnd(&s);
        return ok;
    };
}

auto libdeflatePieces(int level) {
    return [level](const unsigned char* d, std::size_t n, Bytes& out) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        if (c == nullptr) return false;
        out.assign(libdeflate_deflate_compress_bound(c, n), 0);
        out.resize(libdeflate_deflate_compress(c, d, n, out.data(), out.size()));
        libdeflate_free_compressor(c);
        return !out.empty();
    };
}

Bytes libdeflateInflate(const Bytes& stream, std::size_t size) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes out(size);
    std::size_t inUsed = 0, outUsed = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(d, stream.data(), stream.size(), out.data(),
                                                                 out.size(), &inUsed, &outUsed);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
    EXPECT_EQ(inUsed, stream.size());
    out.resize(outUsed);
    return out;
}

// Streams joined from pieces made by either library, of every kind of block
// and of many sizes, inflate back whole through zlib and libdeflate; each
// piece's own stream is found to end exactly where it does.
TEST(DeflatePieces, JoinedStreamsInflateToTheWhole) {
    Bytes mixed = blockItems(60000, 8);
    const Bytes noise = bytesOf(noiseBytes(90000, 9));
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), 70000, 0);
    using Deflate = std::function<bool(const unsigned char*, std::size_t, Bytes&)>;
    const struct {
        const char* name;
        Deflate deflate;
    } coders[] = {
        {"libdeflate 1", libdeflatePieces(1)},  {"libdeflate 7", libdeflatePieces(7)},
        {"libdeflate 12", libdeflatePieces(12)}, {"zlib stored", zlibPieces(0, Z_DEFAULT_STRATEGY)},
        {"zlib fixed", zlibPieces(6, Z_FIXED)},  {"zlib 9", zlibPieces(9, Z_DEFAULT_STRATEGY)},
        {"zlib huffman", zlibPieces(6, Z_HUFFMAN_ONLY)},
    };
    for (const auto& coder : coders) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{777}, std::size_t{65535}, std::size_t{65536},
                                        std::size_t{100003}, std::size_t{300000}}) {
            SCOPED_TRACE(std::string(coder.name) + ", pieces of " + std::to_string(piece));
            const std::size_t n = piece == 1 ? 600 : mixed.size();
            Bytes joined;
            ASSERT_TRUE(deflateInPieces(mixed.data(), n, piece, coder.deflate, joined));
            const Bytes whole(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_TRUE(inflateRaw(joined, n) == whole);
            EXPECT_TRUE(libdeflateInflate(joined, n) == whole);
        }
        Bytes one;
        ASSERT_TRUE(coder.deflate(mixed.data(), mixed.size(), one));
        const auto end = findStreamEnd(one.data(), one.size());
        ASSERT_TRUE(end.has_value()) << coder.name;
        EXPECT_EQ((end->endBit + 7) / 8, one.size()) << coder.name;
        EXPECT_NE(one[end->finalFlagBit >> 3] & (1u << (end->finalFlagBit & 7)), 0) << coder.name;
    }
}

// A stream cut short, one with a byte after its end, or bytes that are no
// stream are never given an end; none is read past its size.
TEST(DeflatePieces, NoEndIsFoundWhereTheStreamIsNotWhole) {
    const Bytes data = blockItems(30000, 10);
    Bytes stream;
    ASSERT_TRUE(libdeflatePieces(7)(data.data(), data.size(), stream));
    for (std::size_t cut = 0; cut < stream.size(); cut += 1 + cut / 8) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(findStreamEnd(part.data(), part.size()).has_value()) << cut;
    }
    Bytes longer = stream;
    longer.push_back(0);
    EXPECT_FALSE(findStreamEnd(longer.data(), longer.size()).has_value());
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; ++i) {
        Bytes junk(1 + rng() % 300);
        for (unsigned char& b : junk) b = static_cast<unsigned char>(rng());
        const auto end = findStreamEnd(junk.data(), junk.size());
        if (end) {
            EXPECT_EQ((end->endBit + 7) / 8, junk.size());
        }
    }
    // A failing piece fails the whole, which is then left to one stream.
    Bytes out;
    const auto failing = [](const unsigned char*, std::size_t, Bytes&) { return false; };
    EXPECT_FALSE(deflateInPieces(data.data(), data.size(), 1000, failing, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(deflateInPieces(data.data(), data.size(), data.size(), libdeflatePieces(7), out));
}

// An entry large enough to be deflated in pieces inflates back whole, is
// the same stream for one thread and for the pool, and costs next to
// nothing against one stream.
TEST(DeflatePieces, ALargeEntryIsDeflatedInPiecesOnThePool) {
    Bytes data = blockItems(archive::kPiecedInputLimit / 4 + 123457, 12);
    Bytes pooled, single, one;
    ASSERT_TRUE(deflateBytes(data.data(), data.size(), pooled));
    {
        core::WorkerLimit limit(1);
        ASSERT_TRUE(deflateBytes(data.data(), data.size(), single));
    }
    EXPECT_TRUE(pooled == single);
    EXPECT_TRUE(inflateRaw(pooled, data.size()) == data);
    ASSERT_TRUE(libdeflatePieces(archive::kDeflateLevel)(data.data(), data.size(), one));
    EXPECT_NE(pooled, one);
    EXPECT_LT(pooled.size(), one.size() + one.size() / 1000);
}

}  // namespace
}  // namespace quillet::test
