/*
 * Turns the coordinate-system and header data of a LAS file into the bytes of one archive entry
 * and back, and reads a name and EPSG code out of it. encodeCrsEntry and decodeCrsEntry walk the
 * same fields in the same order, so a change to one needs the matching change to the other and a
 * new kCrsLayoutVersion. describeCrs picks its source through wkt(): the GeoTIFF key directory,
 * resolved by findGeoKey and geoAscii, or the WKT text, scanned by wktName and wktEpsg. Malformed
 * bytes give nullopt from the decoder.
 */
#include "format/las_extras.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "format/bytes.h"

namespace quillet::format {

namespace {

constexpr char kMagic[4] = {'Q', 'X', 'C', 'R'};
// Limits a reader holds the entry's counts to.
constexpr std::uint32_t kMaxRecords = 1u << 16;

// width may be at most 32, the size of field. A longer text is cut and a shorter one padded with
// zeros, so the field takes the same room whatever the text; a text of exactly width characters is
// stored without a terminating zero.
void putText(ByteWriter& w, const std::string& text, std::size_t width) {
    char field[32] = {};
    std::memcpy(field, text.data(), std::min(text.size(), width));
    w.putBytes(field, width);
}

bool getText(ByteReader& r, std::string& text, std::size_t width) {
    char field[32];
    if (!r.getBytes(field, width)) return false;
    // A text that fills the field has no zero to stop at, so the search is bounded by width.
    text.assign(field, strnlen(field, width));
    return true;
}

// Cuts at the first bar, so "NAME A|NAME B|" becomes "NAME A". A bar at position 0 does not cut,
// since that would leave nothing. Trailing bars, blanks and zeros then go one by one.
std::string trimmedCitation(std::string text) {
    // ESRI-style citations join several names with "|": the first is the system's.
    if (const std::size_t bar = text.find('|'); bar != std::string::npos && bar > 0) text.resize(bar);
    while (!text.empty() && (text.back() == '|' || text.back() == '\0' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Returns the first match in file order, or nullptr. The pointer goes into e.records, so it holds
// until that vector changes.
const LasRecord* findRecord(const LasHeaderExtras& e, std::uint16_t id,
                            const char* user = "LASF_Projection") {
    for (const LasRecord& r : e.records)
        if (r.recordId == id && r.userId == user) return &r;
    return nullptr;
}

// One directory entry. With location 0 the value itself is the answer; otherwise location is the
// id of the record that holds the data, value the index where it starts there and count its
// length.
struct GeoKey {
    std::uint16_t location = 0;
    std::uint16_t count = 0;
    std::uint16_t value = 0;
};

std::optional<GeoKey> findGeoKey(const LasRecord& directory, std::uint16_t id) {
    const std::vector<unsigned char>& p = directory.payload;
    if (p.size() < 8) return std::nullopt;
    // The directory opens with four 16-bit numbers, the last being the number of keys, and 8 bytes
    // per key follow.
    const std::size_t keys = load<std::uint16_t>(p.data() + 6);
    // The second condition holds a key count larger than the payload to the entries present: 24
    // bytes have room for k = 0 (8 + 0 + 8 = 16) and k = 1 (24), and k = 2 would need 32.
    for (std::size_t k = 0; k < keys && 8 + 8 * k + 8 <= p.size(); ++k) {
        const unsigned char* at = p.data() + 8 + 8 * k;
        if (load<std::uint16_t>(at) != id) continue;
        return GeoKey{load<std::uint16_t>(at + 2), load<std::uint16_t>(at + 4), load<std::uint16_t>(at + 6)};
    }
    return std::nullopt;
}

std::string geoAscii(const LasHeaderExtras& e, const GeoKey& key) {
    const LasRecord* ascii = findRecord(e, kGeoAsciiParamsRecord);
    if (ascii == nullptr || key.location != kGeoAsciiParamsRecord) return {};
    const std::size_t from = key.value;
    if (from >= ascii->payload.size()) return {};
    const std::size_t n = std::min<std::size_t>(key.count, ascii->payload.size() - from);
    const char* text = reinterpret_cast<const char*>(ascii->payload.data() + from);
    return trimmedCitation(std::string(text, strnlen(text, n)));
}

bool isCrsKeyword(const std::string& word) {
    for (const char* k : {"PROJCS", "GEOGCS", "GEOCCS", "COMPD_CS", "VERT_CS", "VERTCS", "PROJCRS", "GEOGCRS",
                          "GEODCRS", "GEOGRAPHICCRS", "PROJECTEDCRS", "COMPOUNDCRS", "VERTCRS", "BOUNDCRS"})
        if (word == k) return true;
    return false;
}

// The EPSG code of the coordinate system a WKT describes: of the
// AUTHORITY["EPSG",...] and ID["EPSG",...] elements that belong to a
// coordinate-system node (not to a unit or datum), the one nearest the
// outermost node, the first of those at the same depth (the horizontal
// system of a compound one); 0 when there is none.
int wktEpsg(const std::string& wkt) {
    // For PROJCS["A",GEOGCS["B",AUTHORITY["EPSG","4326"]],AUTHORITY["EPSG","32633"]] the first
    // code is met with two nodes open and taken, then the second, with one open, replaces it: the
    // result is 32633.
    int best = 0;
    std::size_t bestDepth = static_cast<std::size_t>(-1);
    std::vector<std::string> nodes;  // the keywords of the open nodes
    bool quoted = false;
    const auto isWordChar = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
    for (std::size_t i = 0; i < wkt.size(); ++i) {
        const char c = wkt[i];
        if (c == '"') quoted = !quoted;
        // Brackets inside a quoted name, as in "NAD83(2011)", must not open or close nodes.
        if (quoted) continue;
        if (c == '[' || c == '(') {
            std::size_t wordStart = i;
            while (wordStart > 0 && isWordChar(wkt[wordStart - 1])) --wordStart;
            std::string word = wkt.substr(wordStart, i - wordStart);
            for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if ((word == "AUTHORITY" || word == "ID") && !nodes.empty() && isCrsKeyword(nodes.back()) &&
                nodes.size() < bestDepth) {
                std::size_t at = i + 1;
                while (at < wkt.size() && (wkt[at] == ' ')) ++at;
                if (wkt.compare(at, 6, "\"EPSG\"") == 0) {
                    at += 6;
                    while (at < wkt.size() && (wkt[at] == ',' || wkt[at] == '"' || wkt[at] == ' ')) ++at;
                    int value = 0;
                    bool digits = false;
                    // The bound on value keeps the next step within int: 99999999 * 10 + 9 is
                    // 999999999.
                    while (at < wkt.size() && wkt[at] >= '0' && wkt[at] <= '9' && value < 100000000) {
                        value = value * 10 + (wkt[at++] - '0');
                        digits = true;
                    }
                    if (digits) {
                        best = value;
                        bestDepth = nodes.size();
                    }
                }
            }
            // Pushed after the test above, so nodes.back() there is the parent of the bracket's
            // word. AUTHORITY nodes go on the stack too, which keeps their closing brackets
            // paired.
            nodes.push_back(std::move(word));
        } else if ((c == ']' || c == ')') && !nodes.empty()) {
            nodes.pop_back();
        }
    }
    return best;
}

std::string wktName(const std::string& wkt) {
    const std::size_t open = wkt.find('"');
    if (open == std::string::npos) return {};
    const std::size_t close = wkt.find('"', open + 1);
    if (close == std::string::npos) return {};
    return wkt.substr(open + 1, close - open - 1);
}

}  // namespace

bool isCoordinateSystemRecord(const std::string& userId, std::uint16_t recordId) {
    if (userId == "LASF_Projection")
        return recordId == kGeoKeyDirectoryRecord || recordId == kGeoDoubleParamsRecord ||
               recordId == kGeoAsciiParamsRecord || recordId == kWktMathTransformRecord ||
               recordId == kWktCoordinateSystemRecord;
    return userId == "liblas" && recordId == kWktCoordinateSystemRecord;
}

bool LasHeaderExtras::wkt() const {
    // Looks for the "LASF_Projection" record alone, so a file with just the "liblas" copy counts
    // as not WKT here, though describeCrs still reads that copy.
    if (findRecord(*this, kWktCoordinateSystemRecord) == nullptr) return false;
    return (globalEncoding & kWktEncodingBit) != 0 || findRecord(*this, kGeoKeyDirectoryRecord) == nullptr;
}

std::uint16_t LasHeaderExtras::outputEncoding() const {
    // Other bits of the source are dropped. The WKT bit is worked out anew rather than copied:
    // 0x0011 without a WKT record gives 0x0001.
    std::uint16_t bits = globalEncoding & kGpsTimeEncodingBit;
    if (wkt()) bits |= kWktEncodingBit;
    return bits;
}

std::vector<unsigned char> encodeCrsEntry(const LasHeaderExtras& e) {
    ByteWriter w;
    w.putBytes(kMagic, 4);
    w.put<std::uint16_t>(kCrsLayoutVersion);
    // The length is written in 16 bits, so the name is cut to match it; length and bytes must
    // agree or the reader would lose its place.
    const std::size_t nameLength = std::min<std::size_t>(e.sourceName.size(), 0xFFFF);
    w.put<std::uint16_t>(static_cast<std::uint16_t>(nameLength));
    w.putBytes(e.sourceName.data(), nameLength);
    w.put<std::uint8_t>(e.versionMajor);
    w.put<std::uint8_t>(e.versionMinor);
    w.put<std::uint8_t>(e.pointFormat);
    w.put<std::uint16_t>(e.globalEncoding);
    putText(w, e.systemIdentifier, 32);
    putText(w, e.generatingSoftware, 32);
    w.put<std::uint16_t>(e.creationDay);
    w.put<std::uint16_t>(e.creationYear);
    w.put<std::uint64_t>(e.pointCount);
    for (double v : e.scale) w.put<double>(v);
    for (double v : e.offset) w.put<double>(v);
    for (int a = 0; a < 3; ++a) {
        w.put<double>(e.low[a]);
        w.put<double>(e.high[a]);
    }
    w.put<std::uint32_t>(static_cast<std::uint32_t>(e.records.size()));
    for (const LasRecord& r : e.records) {
        w.put<std::uint8_t>(r.extended ? 1 : 0);
        w.put<std::uint16_t>(r.reserved);
        putText(w, r.userId, 16);
        w.put<std::uint16_t>(r.recordId);
        putText(w, r.description, 32);
        w.put<std::uint64_t>(r.payload.size());
        w.putBytes(r.payload.data(), r.payload.size());
    }
    return w.take();
}

std::optional<LasHeaderExtras> decodeCrsEntry(const unsigned char* data, std::size_t size) {
    ByteReader r(data, size);
    char magic[4];
    std::uint16_t version = 0;
    if (!r.getBytes(magic, 4) || std::memcmp(magic, kMagic, 4) != 0 || !r.get(version) ||
        version != kCrsLayoutVersion)
        return std::nullopt;
    LasHeaderExtras e;
    std::uint16_t nameLength = 0;
    if (!r.get(nameLength) || r.left() < nameLength) return std::nullopt;
    e.sourceName.assign(reinterpret_cast<const char*>(r.peek()), nameLength);
    r.skip(nameLength);
    bool ok = r.get(e.versionMajor) && r.get(e.versionMinor) && r.get(e.pointFormat) &&
              r.get(e.globalEncoding) && getText(r, e.systemIdentifier, 32) &&
              getText(r, e.generatingSoftware, 32) && r.get(e.creationDay) && r.get(e.creationYear) &&
              r.get(e.pointCount);
    for (double& v : e.scale) ok = ok && r.get(v);
    for (double& v : e.offset) ok = ok && r.get(v);
    for (int a = 0; a < 3; ++a) ok = ok && r.get(e.low[a]) && r.get(e.high[a]);
    std::uint32_t count = 0;
    if (!ok || !r.get(count) || count > kMaxRecords) return std::nullopt;
    for (std::uint32_t k = 0; k < count; ++k) {
        LasRecord rec;
        std::uint8_t extended = 0;
        std::uint64_t length = 0;
        // length is compared as 64 bits before anything is copied; that also keeps the later cast
        // to size_t from losing bits.
        if (!r.get(extended) || extended > 1 || !r.get(rec.reserved) || !getText(r, rec.userId, 16) ||
            !r.get(rec.recordId) || !getText(r, rec.description, 32) || !r.get(length) || length > r.left())
            return std::nullopt;
        rec.extended = extended == 1;
        rec.payload.assign(r.peek(), r.peek() + length);
        r.skip(static_cast<std::size_t>(length));
        e.records.push_back(std::move(rec));
    }
    return e;
}

CrsSummary describeCrs(const LasHeaderExtras& e) {
    CrsSummary s;
    if (const LasRecord* dir = findRecord(e, kGeoKeyDirectoryRecord); dir != nullptr && !e.wkt()) {
        s.kind = "GeoTIFF";
        // The projected system is tried first, then the geographic one. A code counts only when
        // stored in the key itself, and 0 and 32767, GeoTIFF's undefined and user-defined marks,
        // are passed over.
        for (std::uint16_t id : {std::uint16_t{3072}, std::uint16_t{2048}}) {
            const auto key = findGeoKey(*dir, id);
            if (key && key->location == 0 && key->value != 0 && key->value != 32767) {
                s.epsg = key->value;
                break;
            }
        }
        // The first citation that yields text wins; a key that is present but resolves to an empty
        // string lets the next one be tried.
        for (std::uint16_t id : {std::uint16_t{3073}, std::uint16_t{1026}, std::uint16_t{2049}}) {
            if (const auto key = findGeoKey(*dir, id)) s.name = geoAscii(e, *key);
            if (!s.name.empty()) break;
        }
        // A user-defined system may come with a WKT that names its code.
        if (s.epsg == 0) {
            const LasRecord* wkt = findRecord(e, kWktCoordinateSystemRecord);
            if (wkt == nullptr) wkt = findRecord(e, kWktCoordinateSystemRecord, "liblas");
            if (wkt != nullptr) {
                const char* text = reinterpret_cast<const char*>(wkt->payload.data());
                s.epsg = wktEpsg(std::string(text, strnlen(text, wkt->payload.size())));
            }
        }
        return s;
    }
    const LasRecord* wkt = findRecord(e, kWktCoordinateSystemRecord);
    if (wkt == nullptr) wkt = findRecord(e, kWktCoordinateSystemRecord, "liblas");
    if (wkt == nullptr) return s;
    s.kind = "WKT";
    const char* text = reinterpret_cast<const char*>(wkt->payload.data());
    const std::string w(text, strnlen(text, wkt->payload.size()));
    s.name = wktName(w);
    s.epsg = wktEpsg(w);
    return s;
}

}  // namespace quillet::format
