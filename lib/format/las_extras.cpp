#include "format/las_extras.h"

#include <algorithm>
#include <cstring>

#include "format/bytes.h"

namespace quillet::format {

namespace {

constexpr char kMagic[4] = {'Q', 'X', 'C', 'R'};
// Limits a reader holds the entry's counts to.
constexpr std::uint32_t kMaxRecords = 1u << 16;

void putText(ByteWriter& w, const std::string& text, std::size_t width) {
    char field[32] = {};
    std::memcpy(field, text.data(), std::min(text.size(), width));
    w.putBytes(field, width);
}

bool getText(ByteReader& r, std::string& text, std::size_t width) {
    char field[32];
    if (!r.getBytes(field, width)) return false;
    text.assign(field, strnlen(field, width));
    return true;
}

std::string trimmedCitation(std::string text) {
    while (!text.empty() && (text.back() == '|' || text.back() == '\0' || text.back() == ' '))
        text.pop_back();
    return text;
}

const LasRecord* findRecord(const LasHeaderExtras& e, std::uint16_t id,
                            const char* user = "LASF_Projection") {
    for (const LasRecord& r : e.records)
        if (r.recordId == id && r.userId == user) return &r;
    return nullptr;
}

struct GeoKey {
    std::uint16_t location = 0;
    std::uint16_t count = 0;
    std::uint16_t value = 0;
};

std::optional<GeoKey> findGeoKey(const LasRecord& directory, std::uint16_t id) {
    const std::vector<unsigned char>& p = directory.payload;
    if (p.size() < 8) return std::nullopt;
    const std::size_t keys = load<std::uint16_t>(p.data() + 6);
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

// The code after the last "AUTHORITY["EPSG"," or "ID["EPSG"," of a WKT,
// whichever form comes later in the text; 0 when there is none.
int wktEpsg(const std::string& wkt) {
    std::size_t best = std::string::npos;
    std::size_t from = 0;
    for (const char* tag : {"AUTHORITY[\"EPSG\",", "ID[\"EPSG\","}) {
        const std::size_t at = wkt.rfind(tag);
        if (at == std::string::npos || (best != std::string::npos && at < best)) continue;
        best = at;
        from = at + std::strlen(tag);
    }
    if (best == std::string::npos) return 0;
    while (from < wkt.size() && (wkt[from] == '"' || wkt[from] == ' ')) ++from;
    int value = 0;
    while (from < wkt.size() && wkt[from] >= '0' && wkt[from] <= '9' && value < 100000000)
        value = value * 10 + (wkt[from++] - '0');
    return value;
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
    if (findRecord(*this, kWktCoordinateSystemRecord) == nullptr) return false;
    return (globalEncoding & kWktEncodingBit) != 0 || findRecord(*this, kGeoKeyDirectoryRecord) == nullptr;
}

std::uint16_t LasHeaderExtras::outputEncoding() const {
    std::uint16_t bits = globalEncoding & kGpsTimeEncodingBit;
    if (wkt()) bits |= kWktEncodingBit;
    return bits;
}

std::vector<unsigned char> encodeCrsEntry(const LasHeaderExtras& e) {
    ByteWriter w;
    w.putBytes(kMagic, 4);
    w.put<std::uint16_t>(kCrsLayoutVersion);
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
        for (std::uint16_t id : {std::uint16_t{3072}, std::uint16_t{2048}}) {
            const auto key = findGeoKey(*dir, id);
            if (key && key->location == 0 && key->value != 0 && key->value != 32767) {
                s.epsg = key->value;
                break;
            }
        }
        for (std::uint16_t id : {std::uint16_t{3073}, std::uint16_t{2049}, std::uint16_t{1026}}) {
            if (const auto key = findGeoKey(*dir, id)) s.name = geoAscii(e, *key);
            if (!s.name.empty()) break;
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
