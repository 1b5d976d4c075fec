// Builds small zip archives byte by byte, with stored (uncompressed) entries
// whose names, attributes and header fields a test chooses freely, including
// ones that no honest zip tool writes.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive_fixtures.h"

namespace quillet::test {

// One entry as it will be written. Both size fields come from data, so a header that lies about
// its size has to be made afterwards with declareSize.
struct ZipEntrySpec {
    std::string name;
    std::string data;
    // The upper 16 bits carry the Unix mode, here a regular file with 0644. The lower 16, the DOS
    // attributes, stay 0.
    std::uint32_t externalAttributes = 0100644u << 16;
    // The high byte 3 names Unix as the host, which is what gives the mode in externalAttributes
    // its meaning. The low byte 20 stands for version 2.0.
    std::uint16_t versionMadeBy = (3u << 8) | 20u;
    // The function has to be qualified because the member of the same name hides it inside the
    // struct.
    std::uint32_t dosDateTime = quillet::test::dosDateTime(2020, 7, 14, 12, 34, 56);
    std::string comment;
    std::optional<std::uint32_t> crc;  // the real CRC-32 when not set
};

// Collects entries in call order and keeps duplicates and odd names as they are. Nothing is laid
// out until bytes(), which is const and can be called again after more entries are added.
class ZipBuilder {
public:
    ZipBuilder& add(ZipEntrySpec entry) {
        entries_.push_back(std::move(entry));
        return *this;
    }
    ZipBuilder& file(const std::string& name, const std::string& data) {
        ZipEntrySpec e;
        e.name = name;
        e.data = data;
        return add(std::move(e));
    }
    // The name goes in unchanged, so a caller who wants the usual trailing slash of a folder entry
    // must pass it.
    ZipBuilder& folder(const std::string& name, std::uint32_t externalAttributes) {
        ZipEntrySpec e;
        e.name = name;
        e.externalAttributes = externalAttributes;
        return add(std::move(e));
    }

    // Builds two buffers in one pass: local headers with their data go to out, the matching
    // directory records to central, which is appended behind them before the end record. Counts
    // and name lengths are cut to 16 bits and sizes to 32, as there are no zip64 records.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> central;
        for (const ZipEntrySpec& e : entries_) {
            // Taken before anything of this entry is appended, because the central record must
            // point at the first byte of the local header.
            const auto offset = static_cast<std::uint32_t>(out.size());
            // A crc set by the test goes into both headers, so they agree with each other even
            // when they contradict the data.
            const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
            const auto size = static_cast<std::uint32_t>(e.data.size());
            put32(out, 0x04034b50u);
            put16(out, 20);
            put16(out, 0);              // flags
            put16(out, 0);              // stored
            put32(out, e.dosDateTime);  // time, then date
            put32(out, crc);
            // The compressed size comes first, then the uncompressed one. They are equal because
            // the data is stored.
            put32(out, size);
            put32(out, size);
            put16(out, static_cast<std::uint16_t>(e.name.size()));
            put16(out, 0);
            out.insert(out.end(), e.name.begin(), e.name.end());
            out.insert(out.end(), e.data.begin(), e.data.end());

            put32(central, 0x02014b50u);
            put16(central, e.versionMadeBy);
            put16(central, 20);
            put16(central, 0);
            put16(central, 0);
            put32(central, e.dosDateTime);
            put32(central, crc);
            put32(central, size);
            put32(central, size);
            put16(central, static_cast<std::uint16_t>(e.name.size()));
            put16(central, 0);
            put16(central, static_cast<std::uint16_t>(e.comment.size()));
            put16(central, 0);  // disk
            put16(central, 0);  // internal attributes
            put32(central, e.externalAttributes);
            put32(central, offset);
            central.insert(central.end(), e.name.begin(), e.name.end());
            central.insert(central.end(), e.comment.begin(), e.comment.end());
        }
        const auto centralOffset = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), central.begin(), central.end());
        put32(out, 0x06054b50u);
        put16(out, 0);
        put16(out, 0);
        put16(out, static_cast<std::uint16_t>(entries_.size()));
        put16(out, static_cast<std::uint16_t>(entries_.size()));
        put32(out, static_cast<std::uint32_t>(central.size()));
        put32(out, centralOffset);
        put16(out, 0);
        return out;
    }

private:
    // Writes the low byte first, as zip requires: 0x04034b50 passed to put32 becomes 50 4b 03 04,
    // the "PK" that declareSize looks for.
    static void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
        v.push_back(static_cast<std::uint8_t>(x));
        v.push_back(static_cast<std::uint8_t>(x >> 8));
    }
    static void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
        put16(v, x & 0xFFFFu);
        put16(v, x >> 16);
    }

    std::vector<ZipEntrySpec> entries_;
};

// Sets the uncompressed size that the local and the central header of the
// entry whose name ends in suffix declare.
inline void declareSize(std::vector<std::uint8_t>& zip, const std::string& suffix, std::uint32_t size) {
    auto at16 = [&](std::size_t i) { return static_cast<std::size_t>(zip[i] | (zip[i + 1] << 8)); };
    auto set32 = [&](std::size_t i, std::uint32_t v) {
        for (int b = 0; b < 4; ++b) zip[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    };
    int patched = 0;
    // The bound keeps the 46 fixed bytes of a central header, the longer of the two kinds, inside
    // the buffer. Real headers are not missed, since the 22-byte end record follows the last one.
    for (std::size_t i = 0; i + 46 < zip.size(); ++i) {
        const bool local = zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 3 && zip[i + 3] == 4;
        const bool central = zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2;
        if (!local && !central) continue;
        const std::size_t nameLength = at16(i + (local ? 26 : 28));
        const std::size_t nameAt = i + (local ? 30 : 46);
        if (nameAt + nameLength > zip.size()) continue;
        const std::string name(zip.begin() + static_cast<long>(nameAt),
                               zip.begin() + static_cast<long>(nameAt + nameLength));
        // The length is compared first because the unsigned subtraction would wrap for a name
        // shorter than the suffix.
        if (name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // Only the uncompressed size changes. The compressed size, four bytes earlier, keeps the
        // true length of the stored data.
        set32(i + (local ? 22 : 24), size);
        ++patched;
    }
    // One local and one central header must match; a suffix shared by two entries gives 4 and
    // fails. The assertion leaves only this function, so the calling test runs on.
    ASSERT_EQ(patched, 2) << "entry " << suffix;
}

}  // namespace quillet::test
