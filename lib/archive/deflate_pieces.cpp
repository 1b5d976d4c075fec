// A large entry deflated in pieces on the pool: each piece is one libdeflate
// stream; every stream but the last has its final block made an ordinary
// one and is closed by an empty stored block, which ends it on a byte, so
// that the streams laid end to end are one stream (RFC 1951) of the whole.
// Where each stream's final block lies is found by walking its blocks.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "archive/deflater.h"
#include "core/parallel.h"

namespace quillet::archive {

namespace {

constexpr std::array<std::uint8_t, 29> kLengthExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtraBits = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order of the code length code's lengths in a dynamic block's header.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Bits of the stream from the lowest bit of each byte; reads past the end
// give zero bits, and the caller checks the position against the end.
class BitCursor {
public:
    BitCursor(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t position() const { return at_; }
    bool past(std::uint64_t end) const { return at_ > end; }
    // The next 32 bits (at least), lowest first, without taking them.
    std::uint64_t peek() const {
        const std::size_t byte = static_cast<std::size_t>(at_ >> 3);
        std::uint64_t word = 0;
        if (byte + 8 <= size_) {
            std::memcpy(&word, data_ + byte, 8);
        } else if (byte < size_) {
            std::memcpy(&word, data_ + byte, size_ - byte);
        }
        return word >> (at_ & 7);
    }
    void skip(unsigned bits) { at_ += bits; }
    std::uint32_t take(unsigned bits) {  // at most 32
        const std::uint32_t v = bits == 0 ? 0 : static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << bits) - 1));
        at_ += bits;
        return v;
    }
    void toByte() { at_ = (at_ + 7) & ~std::uint64_t{7}; }
    void skipBytes(std::uint64_t n) { at_ += 8 * n; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::uint64_t at_ = 0;
};

// A canonical Huffman code as a table of its longest code's bits: entry e
// (the next bits of the stream, lowest first) holds the symbol << 4 and the
// length of its code, or 0 where no code begins so.
class Decoding {
public:
    // False for lengths that are no prefix code (over-subscribed); an
    // incomplete code leaves entries 0.
    bool build(const std::uint8_t* lengths, std::size_t count) {
        std::array<int, 16> perLength{};
        int longest = 0;
        for (std::size_t s = 0; s < count; ++s) {
            ++perLength[lengths[s]];
            longest = std::max<int>(longest, lengths[s]);
        }
        perLength[0] = 0;
        int left = 1;
        for (int l = 1; l <= 15; ++l) {
            left = 2 * left - perLength[static_cast<std::size_t>(l)];
            if (left < 0) return false;
        }
        bits_ = std::max(longest, 1);
        table_.assign(std::size_t{1} << bits_, 0);
        std::array<unsigned, 16> next{};
        unsigned code = 0;
        for (int l = 1; l <= 15; ++l) {
            code = (code + static_cast<unsigned>(perLength[static_cast<std::size_t>(l - 1)])) << 1;
            next[static_cast<std::size_t>(l)] = code;
        }
        for (std::size_t s = 0; s < count; ++s) {
            const int l = lengths[s];
            if (l == 0) continue;
            const unsigned c = next[static_cast<std::size_t>(l)]++;
            unsigned reversed = 0;
            for (int b = 0; b < l; ++b) reversed |= ((c >> b) & 1u) << (l - 1 - b);
            const std::uint32_t entry = static_cast<std::uint32_t>(s) << 4 | static_cast<std::uint32_t>(l);
            for (std::size_t e = reversed; e < table_.size(); e += std::size_t{1} << l) table_[e] = entry;
        }
        return true;
    }
    // The next symbol, or -1 where no code begins.
    int decode(BitCursor& in) const {
        const std::uint32_t entry = table_[static_cast<std::size_t>(in.peek() & ((1u << bits_) - 1))];
        if (entry == 0) return -1;
        in.skip(entry & 15u);
        return static_cast<int>(entry >> 4);
    }

private:
    int bits_ = 1;
    std::vector<std::uint32_t> table_;
};

const Decoding& fixedLiterals() {
    static const Decoding d = [] {
        std::array<std::uint8_t, 288> l{};
        std::fill(l.begin(), l.begin() + 144, 8);
        std::fill(l.begin() + 144, l.begin() + 256, 9);
        std::fill(l.begin() + 256, l.begin() + 280, 7);
        std::fill(l.begin() + 280, l.end(), 8);
        Decoding made;
        made.build(l.data(), l.size());
        return made;
    }();
    return d;
}

const Decoding& fixedDistances() {
    static const Decoding d = [] {
        std::array<std::uint8_t, 30> l{};
        l.fill(5);
        Decoding made;
        made.build(l.data(), l.size());
        return made;
    }();
    return d;
}

// Reads a dynamic block's header into its two codes; false when it is no
// valid header.
bool readDynamicHeader(BitCursor& in, std::uint64_t end, Decoding& literals, Decoding& distances) {
    const unsigned hlit = in.take(5) + 257, hdist = in.take(5) + 1, hclen = in.take(4) + 4;
    if (hlit > 286 || hdist > 30) return false;
    std::array<std::uint8_t, 19> codeLengths{};
    for (unsigned i = 0; i < hclen; ++i) codeLengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.take(3));
    Decoding lengthCode;
    if (!lengthCode.build(codeLengths.data(), codeLengths.size())) return false;
    std::array<std::uint8_t, 286 + 30> lengths{};
    unsigned filled = 0;
    while (filled < hlit + hdist) {
        if (in.past(end)) return false;
        const int sym = lengthCode.decode(in);
        if (sym < 0) return false;
        if (sym < 16) {
            lengths[filled++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        unsigned repeat = 0;
        std::uint8_t value = 0;
        if (sym == 16) {
            if (filled == 0) return false;
            value = lengths[filled - 1];
            repeat = 3 + in.take(2);
        } else if (sym == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (filled + repeat > hlit + hdist) return false;
        for (unsigned r = 0; r < repeat; ++r) lengths[filled++] = value;
    }
    if (lengths[256] == 0) return false;  // a block without its end
    return literals.build(lengths.data(), hlit) && distances.build(lengths.data() + hlit, hdist);
}

// Walks a Huffman block's symbols up to its end; false when the stream
// breaks off or holds what no stream can.
bool walkSymbols(BitCursor& in, std::uint64_t end, const Decoding& literals, const Decoding& distances) {
    for (;;) {
        if (in.past(end)) return false;
        const int sym = literals.decode(in);
        if (sym < 0) return false;
        if (sym < 256) continue;
        if (sym == 256) return true;
        if (sym > 285) return false;
        in.skip(kLengthExtraBits[static_cast<std::size_t>(sym - 257)]);
        const int dist = distances.decode(in);
        if (dist < 0 || dist > 29) return false;
        in.skip(kDistanceExtraBits[static_cast<std::size_t>(dist)]);
    }
}

}  // namespace

std::optional<StreamEnd> findStreamEnd(const unsigned char* stream, std::size_t size) {
    if (size == 0) return std::nullopt;
    BitCursor in(stream, size);
    const std::uint64_t end = 8 * static_cast<std::uint64_t>(size);
    Decoding literals, distances;
    for (;;) {
        const std::uint64_t header = in.position();
        if (header + 3 > end) return std::nullopt;
        const bool last = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            in.toByte();
            if (in.position() + 32 > end) return std::nullopt;
            const std::uint32_t length = in.take(16), check = in.take(16);
            if ((length ^ check) != 0xFFFFu) return std::nullopt;
            in.skipBytes(length);
            if (in.past(end)) return std::nullopt;
        } else if (type == 1) {
            if (!walkSymbols(in, end, fixedLiterals(), fixedDistances())) return std::nullopt;
        } else if (type == 2) {
            if (!readDynamicHeader(in, end, literals, distances) || !walkSymbols(in, end, literals, distances))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.past(end)) return std::nullopt;
        if (last) {
            // The stream must end in its last byte.
            if ((in.position() + 7) / 8 != size) return std::nullopt;
            return StreamEnd{header, in.position()};
        }
    }
}

bool deflateInPieces(const unsigned char* data, std::size_t n, std::size_t pieceBytes,
                     const std::function<bool(const unsigned char*, std::size_t, std::vector<unsigned char>&)>& deflate,
                     std::vector<unsigned char>& out) {
    out.clear();
    if (pieceBytes == 0 || n <= pieceBytes) return false;
    const std::size_t pieces = (n + pieceBytes - 1) / pieceBytes;
    std::vector<std::vector<unsigned char>> streams(pieces);
    std::vector<StreamEnd> ends(pieces);
    std::vector<char> failed(pieces, 0);
    // One piece a task whatever the pool's size: the pieces, and so the
    // stream, are the same for every number of threads.
    core::forChunks(pieces, core::chunkCount(pieces, 1), [&](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t p = from; p < to; ++p) {
            const std::size_t begin = p * pieceBytes, length = std::min(pieceBytes, n - begin);
            if (!deflate(data + begin, length, streams[p])) {
                failed[p] = 1;
                continue;
            }
            if (p + 1 == pieces) continue;
            const std::optional<StreamEnd> e = findStreamEnd(streams[p].data(), streams[p].size());
            if (!e) {
                failed[p] = 1;
                continue;
            }
            ends[p] = *e;
        }
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
    std::size_t total = streams.back().size();
    for (std::size_t p = 0; p + 1 < pieces; ++p) total += (ends[p].endBit + 3 + 7) / 8 + 4;
    out.reserve(total);
    for (std::size_t p = 0; p < pieces; ++p) {
        std::vector<unsigned char>& s = streams[p];
        if (p + 1 == pieces) {
            out.insert(out.end(), s.begin(), s.end());
            break;
        }
        const StreamEnd e = ends[p];
        const std::size_t at = out.size();
        // The stream up to the end of its final block, that block made an
        // ordinary one, then an empty stored block (BFINAL 0, type 00, then
        // to the next byte, LEN 0 and NLEN 0xFFFF).
        const std::size_t kept = static_cast<std::size_t>((e.endBit + 3 + 7) / 8);
        out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(kept, s.size())));
        out.resize(at + kept, 0);
        const unsigned tail = static_cast<unsigned>(e.endBit & 7);
        const std::size_t lastByte = at + static_cast<std::size_t>(e.endBit >> 3);
        if (tail != 0) out[lastByte] = static_cast<unsigned char>(out[lastByte] & ((1u << tail) - 1));
        for (std::size_t b = lastByte + (tail != 0 ? 1 : 0); b < at + kept; ++b) out[b] = 0;
        out[at + static_cast<std::size_t>(e.finalFlagBit >> 3)] &=
            static_cast<unsigned char>(~(1u << (e.finalFlagBit & 7)));
        const unsigned char sync[4] = {0x00, 0x00, 0xFF, 0xFF};
        out.insert(out.end(), sync, sync + 4);
        std::vector<unsigned char>().swap(s);
    }
    return true;
}

}  // namespace quillet::archive
