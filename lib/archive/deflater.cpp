#include "archive/deflater.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "core/parallel.h"

namespace quillet::archive {

namespace {

// Lengths 3 ... 258 and distances 1 ... 32768 by code (RFC 1951, 3.2.5).
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr int lengthCode(int length) {
    int c = 28;
    while (kLengthBase[static_cast<std::size_t>(c)] > length) --c;
    return c;
}
constexpr int distanceCode(int distance) {
    int c = 29;
    while (kDistanceBase[static_cast<std::size_t>(c)] > distance) --c;
    return c;
}

// The fixed literal/length code of a symbol: its bit count and its bits.
struct Code {
    int bits;
    unsigned value;
};
constexpr Code fixedCode(int symbol) {
    if (symbol < 144) return {8, 0x30u + static_cast<unsigned>(symbol)};
    if (symbol < 256) return {9, 0x190u + static_cast<unsigned>(symbol - 144)};
    if (symbol < 280) return {7, static_cast<unsigned>(symbol - 256)};
    return {8, 0xC0u + static_cast<unsigned>(symbol - 280)};
}

int matchBits(int length, int distance) {
    const int lc = lengthCode(length), dc = distanceCode(distance);
    return fixedCode(257 + lc).bits + kLengthExtra[static_cast<std::size_t>(lc)] + 5 +
           kDistanceExtra[static_cast<std::size_t>(dc)];
}

// Bits in the order deflate packs them: from the lowest bit of each byte.
class BitWriter {
public:
    void put(unsigned value, int bits) {
        for (int b = 0; b < bits; ++b) putBit((value >> b) & 1u);
    }
    // Huffman codes go out from their highest bit.
    void putCode(Code code) {
        for (int b = code.bits - 1; b >= 0; --b) putBit((code.value >> b) & 1u);
    }
    std::vector<unsigned char> finish() { return std::move(bytes_); }

private:
    void putBit(unsigned bit) {
        if (used_ == 0) bytes_.push_back(0);
        bytes_.back() = static_cast<unsigned char>(bytes_.back() | (bit << used_));
        used_ = (used_ + 1) & 7;
    }
    std::vector<unsigned char> bytes_;
    int used_ = 0;
};

struct CompressorCloser {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

using Compressor = std::unique_ptr<libdeflate_compressor, CompressorCloser>;

// This thread's compressor for entries of n bytes; each is made at its first
// use, so that a thread that sees only short entries never makes the other.
libdeflate_compressor* smallEntryCompressor() {
    thread_local Compressor compressor(libdeflate_alloc_compressor(kSmallEntryLevel));
    return compressor.get();
}
libdeflate_compressor* largeEntryCompressor() {
    thread_local Compressor compressor(libdeflate_alloc_compressor(kDeflateLevel));
    return compressor.get();
}
libdeflate_compressor* threadCompressor(std::size_t n) {
    return n <= kSmallEntryLimit ? smallEntryCompressor() : largeEntryCompressor();
}

// Replaces out with the stream; false (out empty) when the compressor is
// missing.
bool compressWith(libdeflate_compressor* compressor, const unsigned char* data, std::size_t n,
                  std::vector<unsigned char>& out) {
    out.clear();
    if (compressor == nullptr) return false;
    out.resize(libdeflate_deflate_compress_bound(compressor, n));
    const std::size_t made = libdeflate_deflate_compress(compressor, data, n, out.data(), out.size());
    out.resize(made);  // 0 only if the bound failed, which it does not
    return made != 0;
}

// The order in which a dynamic block's header gives the lengths of the code
// of code lengths (RFC 1951, 3.2.7): kPrecodeOrderOf[l] is the place of the
// length l.
constexpr std::array<int, 16> kPrecodeOrderOf = {3, 17, 15, 13, 11, 9, 7, 5, 4, 6, 8, 10, 12, 14, 16, 18};

// The fewest bits that cover z zero code lengths in a dynamic block's header,
// each symbol of the code of code lengths taking at least one bit with its
// extra bits: 0 (one zero), 16 (3 to 6 repeats, 2 extra bits), 17 (3 to 10
// zeros, 3 extra bits) or 18 (11 to 138 zeros, 7 extra bits).
const std::array<int, 257>& zeroRunBits() {
    static const std::array<int, 257> bits = [] {
        std::array<int, 257> b{};
        for (int z = 1; z <= 256; ++z) {
            int best = b[static_cast<std::size_t>(z - 1)] + 1;
            for (int r = 3; r <= std::min(z, 138); ++r) {
                const int cost = r <= 6 ? 3 : r <= 10 ? 4 : 8;
                best = std::min(best, b[static_cast<std::size_t>(z - r)] + cost);
            }
            b[static_cast<std::size_t>(z)] = best;
        }
        return b;
    }();
    return bits;
}

// The bits of the Huffman code of counts[0, k) (its total weighted length):
// no prefix code of these symbols codes them in fewer bits. Sorts counts.
long huffmanBits(long* counts, std::size_t k) {
    std::sort(counts, counts + k);
    std::array<long, kNoMatchLimit + 2> merged{};
    std::size_t a = 0, b = 0, made = 0;
    long total = 0;
    const auto takeLeast = [&] {
        if (b >= made || (a < k && counts[a] <= merged[b])) return counts[a++];
        return merged[b++];
    };
    while ((k - a) + (made - b) > 1) {
        const long x = takeLeast(), y = takeLeast();
        total += x + y;
        merged[made++] = x + y;
    }
    return total;
}

// The least sum of k code lengths of a prefix code, each at least l.
long shortestLengthSum(long k, int l) {
    if (k <= (1L << l)) return k * l;
    int b = 0;
    while ((2L << b) <= k) ++b;  // 2^b <= k < 2^(b+1)
    return k * b + 2 * (k - (1L << b));
}

}  // namespace

bool fixedStreamCannotLose(const unsigned char* data, std::size_t n) {
    if (n == 0 || n > kNoMatchLimit) return false;
    // A repeated string of three bytes is a match some stream could use:
    // without one every stream codes each byte as a literal.
    for (std::size_t i = 0; i + 3 <= n; ++i)
        for (std::size_t j = i + 1; j + 3 <= n; ++j)
            if (data[i] == data[j] && data[i + 1] == data[j + 1] && data[i + 2] == data[j + 2]) return false;
    std::array<long, 256> count{};
    long fixedBits = 3 + fixedCode(256).bits;
    for (std::size_t i = 0; i < n; ++i) {
        ++count[data[i]];
        fixedBits += fixedCode(data[i]).bits;
    }
    const long fixedBytes = (fixedBits + 7) / 8;
    // One stored block: its header byte, LEN and NLEN, and the bytes.
    if (fixedBytes > static_cast<long>(n) + 5) return false;
    std::array<long, kNoMatchLimit + 1> used{};
    std::size_t k = 0;
    used[k++] = 1;  // the end of the block
    for (const long c : count)
        if (c > 0) used[k++] = c;
    const long symbols = static_cast<long>(n) + 1, distinct = static_cast<long>(k);
    const long huffman = huffmanBits(used.data(), k);
    const int zeros = 256 - static_cast<int>(distinct - 1);
    // Any dynamic block: its 17 header bits, the lengths of the code of code
    // lengths up to the place of the shortest literal length l (at least 4),
    // the zero lengths of the unused byte values and one symbol for the used
    // ones, then the literals and the end, each of at least l bits, in no
    // fewer bits than their Huffman code and a prefix code allow.
    long dynamicBits = -1;
    for (int l = 1; l <= 15; ++l) {
        const long header = 17 + 3L * std::max(4, kPrecodeOrderOf[static_cast<std::size_t>(l)] + 1) +
                            zeroRunBits()[static_cast<std::size_t>(zeros)] + 1;
        const long codes =
            std::max({huffman, symbols * l, shortestLengthSum(distinct, l) + (symbols - distinct) * l});
        if (dynamicBits < 0 || header + codes < dynamicBits) dynamicBits = header + codes;
    }
    return dynamicBits >= fixedBits;
}

std::vector<unsigned char> deflateFixedShortest(const unsigned char* data, std::size_t n) {
    if (n > kShortInputLimit) return {};
    const int size = static_cast<int>(n);
    // best[i]: the fewest bits that code data[i, n) and the end of the block;
    // step[i]: the first step of that coding, a literal (0) or a match length,
    // with its distance.
    std::vector<int> best(n + 1), length(n + 1, 0), distance(n + 1, 0);
    // nearest[m]: the least distance with a match of at least m bytes at i.
    // Distance codes never shrink as the distance grows, so of all matches
    // of length m the nearest one costs least, and of equal costs the
    // nearest and then the shortest is the one a walk over every distance
    // and length (in that order, keeping only strict gains) would keep.
    std::array<int, 259> nearest{};
    best[n] = fixedCode(256).bits;
    for (int i = size - 1; i >= 0; --i) {
        best[static_cast<std::size_t>(i)] = fixedCode(data[i]).bits + best[static_cast<std::size_t>(i) + 1];
        const int longest = std::min(258, size - i);
        int reach = 2;  // matches up to this length have their nearest distance
        for (int d = 1; d <= i && reach < longest; ++d) {
            const unsigned char* here = data + i;
            const unsigned char* there = data + i - d;
            // Only a match longer than every nearer one matters.
            if (here[reach] != there[reach] || std::memcmp(here, there, static_cast<std::size_t>(reach)) != 0)
                continue;
            int l = reach + 1;
            while (l < longest && here[l] == there[l]) ++l;
            for (int m = reach + 1; m <= l; ++m) nearest[static_cast<std::size_t>(m)] = d;
            reach = l;
        }
        for (int m = 3; m <= reach; ++m) {
            const int d = nearest[static_cast<std::size_t>(m)];
            const int bits = matchBits(m, d) + best[static_cast<std::size_t>(i + m)];
            if (bits < best[static_cast<std::size_t>(i)]) {
                best[static_cast<std::size_t>(i)] = bits;
                length[static_cast<std::size_t>(i)] = m;
                distance[static_cast<std::size_t>(i)] = d;
            }
        }
    }
    BitWriter out;
    out.put(1u, 1);  // the final block
    out.put(1u, 2);  // fixed codes
    for (int i = 0; i < size;) {
        const int m = length[static_cast<std::size_t>(i)];
        if (m == 0) {
            out.putCode(fixedCode(data[i]));
            ++i;
            continue;
        }
        const int d = distance[static_cast<std::size_t>(i)];
        const int lc = lengthCode(m), dc = distanceCode(d);
        out.putCode(fixedCode(257 + lc));
        out.put(static_cast<unsigned>(m - kLengthBase[static_cast<std::size_t>(lc)]),
                kLengthExtra[static_cast<std::size_t>(lc)]);
        out.putCode(Code{5, static_cast<unsigned>(dc)});
        out.put(static_cast<unsigned>(d - kDistanceBase[static_cast<std::size_t>(dc)]),
                kDistanceExtra[static_cast<std::size_t>(dc)]);
        i += m;
    }
    out.putCode(fixedCode(256));
    return out.finish();
}

bool deflateBytes(const unsigned char* data, std::size_t n, std::vector<unsigned char>& out) {
    if (fixedStreamCannotLose(data, n)) {
        // Without a repeated string of three bytes the shortest fixed-code
        // stream is its literals.
        BitWriter literals;
        literals.put(1u, 1);  // the final block
        literals.put(1u, 2);  // fixed codes
        for (std::size_t i = 0; i < n; ++i) literals.putCode(fixedCode(data[i]));
        literals.putCode(fixedCode(256));
        out = literals.finish();
        return true;
    }
    if (n >= kPiecedInputLimit) {
        const auto piece = [](const unsigned char* d, std::size_t m, std::vector<unsigned char>& o) {
            if (!compressWith(largeEntryCompressor(), d, m, o)) return false;
            o.shrink_to_fit();
            return true;
        };
        if (deflateInPieces(data, n, kPieceBytes, piece, out)) return true;
    }
    if (!compressWith(threadCompressor(n), data, n, out)) return false;
    if (n <= kShortInputLimit) {
        std::vector<unsigned char> fixed = deflateFixedShortest(data, n);
        if (!fixed.empty() && fixed.size() < out.size()) out = std::move(fixed);
    }
    return true;
}

std::uint32_t crc32Of(const unsigned char* data, std::size_t n) { return libdeflate_crc32(0, data, n); }
std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* data, std::size_t n) {
    return libdeflate_crc32(crc, data, n);
}

std::optional<FileDigest> crc32OfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Pieces of 8 MiB, each read 256 KiB at a time and its CRC joined to the
    // ones before with zlib's combination rule (the CRC of the whole).
    constexpr std::uint64_t kPiece = std::uint64_t{8} << 20;
    constexpr std::size_t kRead = std::size_t{1} << 18;
    const std::size_t pieces = static_cast<std::size_t>(std::max<std::uint64_t>(1, (size + kPiece - 1) / kPiece));
    std::vector<std::uint32_t> crcs(pieces, 0);
    std::vector<char> failed(pieces, 0);
    core::forChunks(pieces, std::min<std::size_t>(pieces, core::workerCount()),
                    [&](std::size_t, std::size_t begin, std::size_t end) {
                        const std::size_t bufferBytes =
                            static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kRead));
                        const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow)
                                                                          unsigned char[bufferBytes]);
                        for (std::size_t p = begin; p < end; ++p) {
                            if (!buffer) {
                                failed[p] = 1;
                                continue;
                            }
                            std::uint64_t at = p * kPiece;
                            const std::uint64_t stop = std::min(size, at + kPiece);
                            std::uint32_t crc = 0;
                            while (at < stop) {
                                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
                                    bufferBytes, stop - at));
                                const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
                                if (got <= 0) {
                                    if (got < 0 && errno == EINTR) continue;
                                    failed[p] = 1;
                                    break;
                                }
                                crc = libdeflate_crc32(crc, buffer.get(), static_cast<std::size_t>(got));
                                at += static_cast<std::uint64_t>(got);
                            }
                            crcs[p] = crc;
                        }
                    });
    FileDigest digest;
    digest.size = size;
    for (std::size_t p = 0; p < pieces; ++p) {
        if (failed[p]) return std::nullopt;
        const std::uint64_t length = std::min(size, (p + 1) * kPiece) - p * kPiece;
        digest.crc = p == 0 ? crcs[p]
                            : static_cast<std::uint32_t>(
                                  crc32_combine64(digest.crc, crcs[p], static_cast<z_off64_t>(length)));
    }
    // A file that grew while it was read is read as far as its size was.
    return digest;
}

}  // namespace quillet::archive
