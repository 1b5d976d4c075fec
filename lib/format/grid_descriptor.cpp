/*
 * Converts a GridDescriptor to and from its byte layout. Both directions walk the fields in the
 * same fixed order, so a change to one needs the same change in the other. The encoder checks the
 * table sizes before it writes anything; the parser checks the declared counts against the bytes
 * left before it sizes a table. Failures come back as a status, and a failed parse can leave the
 * descriptor partly filled.
 */
#include "format/grid_descriptor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "format/bytes.h"
#include "format/names.h"

namespace quillet::format {

namespace {

using core::Outcome;
using core::Status;

Outcome refuse(const char* why) { return Outcome::fail(Status::archiveHeader, why); }

bool getDoubles(ByteReader& in, std::vector<double>& to) {
    for (double& v : to)
        if (!in.get(v)) return false;
    return true;
}

}  // namespace

core::Result<std::vector<unsigned char>> encodeDescriptor(const GridDescriptor& d) {
    using R = core::Result<std::vector<unsigned char>>;
    if (d.tilesX < 0 || d.tilesY < 0) return R::fail(Status::archiveHeader, "negative tile count");
    const std::int64_t tiles = static_cast<std::int64_t>(d.tilesX) * d.tilesY;
    // Widened before adding 1, since the largest int32 count plus 1 would overflow.
    if (d.xEdges.size() != static_cast<std::size_t>(d.tilesX) + 1 ||
        d.yEdges.size() != static_cast<std::size_t>(d.tilesY) + 1)
        return R::fail(Status::archiveHeader, "tile edges do not match the tile counts");
    if (d.zLow.size() != static_cast<std::size_t>(tiles) ||
        d.zHigh.size() != static_cast<std::size_t>(tiles) || d.used.size() != static_cast<std::size_t>(tiles))
        return R::fail(Status::archiveHeader, "tile tables do not match the tile counts");
    if (d.name.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return R::fail(Status::archiveHeader, "name too long");

    ByteWriter b;
    b.putBytes(d.version, kVersionLength);
    // put takes each field's width from its argument's type, so the member types fix the layout.
    for (double v : {d.xMin, d.xMax, d.yMin, d.yMax, d.zMin, d.zMax}) b.put(v);
    b.put(d.tilesX);
    b.put(d.tilesY);
    for (double v : {d.reservedA, d.reservedB, d.voxelSize, d.tileSize}) b.put(v);
    b.put(d.cellsPerTile);
    for (double v : d.xEdges) b.put(v);
    for (double v : d.yEdges) b.put(v);
    for (double v : d.zLow) b.put(v);
    for (double v : d.zHigh) b.put(v);
    for (std::int32_t u : d.used) b.put(u);
    // Without the cast the length would be written in the width of size_t instead of the four
    // bytes the parser reads.
    b.put(static_cast<std::int32_t>(d.name.size()));
    b.putBytes(d.name.data(), d.name.size());
    return b.take();
}

core::Outcome parseDescriptor(const unsigned char* bytes, std::size_t size, const char* expected,
                              GridDescriptor& d) {
    constexpr const char* kTruncated = "grid descriptor ends early";
    ByteReader in(bytes, size);
    if (!in.getBytes(d.version, kVersionLength)) return refuse(kTruncated);
    BlockCoding coding = BlockCoding::runLength;
    if (expected != nullptr && std::strcmp(expected, kAnyKnownVersion) == 0) {
        // Only whether the version names a coding matters here; the coding itself is not passed
        // on. Clearing expected then skips the character comparison below.
        if (!codingOfVersion(d.version, coding)) return Outcome::fail(Status::archiveVersion);
        expected = nullptr;
    }
    for (std::size_t c = 0; expected != nullptr && c < kVersionLength; ++c) {
        // The terminator test makes a shorter expected string a mismatch before anything past its
        // end is read.
        if (expected[c] == '\0' || d.version[c] != expected[c]) return Outcome::fail(Status::archiveVersion);
    }
    if (!in.get(d.xMin) || !in.get(d.xMax) || !in.get(d.yMin) || !in.get(d.yMax) || !in.get(d.zMin) ||
        !in.get(d.zMax) || !in.get(d.tilesX) || !in.get(d.tilesY) || !in.get(d.reservedA) ||
        !in.get(d.reservedB) || !in.get(d.voxelSize) || !in.get(d.tileSize) || !in.get(d.cellsPerTile))
        return refuse(kTruncated);
    if (d.tilesX < 0 || d.tilesY < 0) return refuse("grid descriptor has a negative tile count");
    // Edges, two elevation tables, used flags (20 bytes per tile) and the name
    // length must all fit in what is left.
    const std::int64_t left = static_cast<std::int64_t>(in.left());
    const std::int64_t tiles = static_cast<std::int64_t>(d.tilesX) * d.tilesY;
    // The division comes first so that 20 * tiles cannot overflow: two int32 counts can multiply
    // to nearly 2^62. For 2 x 3 tiles the sum is 24 + 32 + 120 + 4, so 180 bytes must be left.
    if (tiles > left / 20 || 8 * (static_cast<std::int64_t>(d.tilesX) + 1) +
                                     8 * (static_cast<std::int64_t>(d.tilesY) + 1) + 20 * tiles + 4 >
                                 left)
        return refuse("grid descriptor has more tiles than the file holds");
    // The negated comparison also turns away NaN.
    if (!std::isfinite(d.voxelSize) || !(d.voxelSize > 0.0))
        return refuse("grid descriptor has an invalid voxel size");

    d.xEdges.resize(static_cast<std::size_t>(d.tilesX) + 1);
    d.yEdges.resize(static_cast<std::size_t>(d.tilesY) + 1);
    d.zLow.resize(static_cast<std::size_t>(tiles));
    d.zHigh.resize(static_cast<std::size_t>(tiles));
    d.used.resize(static_cast<std::size_t>(tiles));
    if (!getDoubles(in, d.xEdges) || !getDoubles(in, d.yEdges) || !getDoubles(in, d.zLow) ||
        !getDoubles(in, d.zHigh))
        return refuse(kTruncated);
    for (auto& u : d.used)
        if (!in.get(u)) return refuse(kTruncated);
    std::int32_t length = 0;
    if (!in.get(length)) return refuse(kTruncated);
    // The size check above covers the tables and this length field but not the characters, so the
    // length is tested against what is left before the name is resized. Bytes after the name are
    // not treated as an error.
    if (length < 0 || static_cast<std::size_t>(length) > in.left())
        return refuse("grid descriptor has an invalid name length");
    d.name.resize(static_cast<std::size_t>(length));
    if (!in.getBytes(d.name.data(), d.name.size())) return refuse(kTruncated);
    return {};
}

}  // namespace quillet::format
