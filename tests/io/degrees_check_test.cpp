/*
 * Writes small LAS files to a temporary directory and checks what io::readLasExtent and
 * io::degreesWarning make of them. The helpers build a record body byte by byte and put a
 * variable-length record header in front of it. The table test then places the result between the
 * LAS header and the points, so that the file itself says which kind of coordinates it holds. The
 * last test covers files from which no extent can be read.
 */
#include "io/degrees_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// A variable-length record of the projection user with the given body.
std::vector<std::uint8_t> projectionRecord(std::uint16_t record, const std::vector<std::uint8_t>& body) {
    // The record header takes 54 bytes and the user name starts at byte 2. The name's 15
    // characters leave the last byte of its 16-byte field zero, so it stays terminated.
    std::vector<std::uint8_t> vlr(54, 0);
    std::memcpy(vlr.data() + 2, "LASF_Projection", 15);
    // Numbers are stored low byte first: record 34735 is 0x87AF and becomes AF 87. The body length
    // at bytes 20 and 21 has 16 bits too, so a body must stay below 65536 bytes.
    vlr[18] = static_cast<std::uint8_t>(record);
    vlr[19] = static_cast<std::uint8_t>(record >> 8);
    vlr[20] = static_cast<std::uint8_t>(body.size());
    vlr[21] = static_cast<std::uint8_t>(body.size() >> 8);
    vlr.insert(vlr.end(), body.begin(), body.end());
    return vlr;
}

// Each 16-bit word becomes two bytes, low byte first, so 1024 is stored as 0, 4.
std::vector<std::uint8_t> geoKeys(std::initializer_list<std::uint16_t> words) {
    std::vector<std::uint8_t> body;
    for (const std::uint16_t v : words) {
        body.push_back(static_cast<std::uint8_t>(v));
        body.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return body;
}

std::vector<std::uint8_t> text(const std::string& s) {
    std::vector<std::uint8_t> body(s.begin(), s.end());
    // The terminating zero is part of the body and therefore counts in the record's length.
    body.push_back(0);
    return body;
}

TEST(DegreesCheck, WarnsWhenCoordinatesLookLikeDegrees) {
    // Four words of directory header come first, the last of them counting the entries of four
    // words that follow: one here, two in the projected model. The two models differ in the value
    // of key 1024, which is 2 here and 1 there.
    const auto geographicModel = projectionRecord(34735, geoKeys({1, 1, 0, 1, 1024, 0, 1, 2}));
    const auto projectedModel = projectionRecord(34735, geoKeys({1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32610}));
    // The leading blanks check that the text is recognised even when the keyword is not its first
    // character.
    const auto geographicWkt = projectionRecord(2112, text("  GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\"]]"));
    // GEOGCS also occurs inside a projected system, so finding that word somewhere in the text
    // must not be enough to call the file geographic.
    const auto projectedWkt =
        projectionRecord(2112, text("PROJCS[\"WGS 84 / UTM zone 10N\",GEOGCS[\"WGS 84\"],UNIT[\"metre\",1]]"));
    struct Case {
        const char* name;
        double x0, y0, extent;
        const std::vector<std::uint8_t>* record;
        double resolution;
        bool geographic, warns;
    };
    for (const Case& c : {
             Case{"lon/lat, resolution for metres", -122.5, 45.1, 0.05, nullptr, 0.5, false, true},
             Case{"lon/lat, resolution in degrees", -122.5, 45.1, 0.05, nullptr, 0.00001, false, false},
             Case{"metres", 637000, 849000, 900, nullptr, 0.5, false, false},
             Case{"geographic keys", 10.1, 50.2, 0.05, &geographicModel, 0.00001, true, true},
             Case{"projected keys, small numbers", 10.1, 50.2, 0.05, &projectedModel, 0.00001, false, false},
             Case{"geographic WKT", 10.1, 50.2, 0.05, &geographicWkt, 0.00001, true, true},
             Case{"projected WKT naming its datum", 637000, 849000, 900, &projectedWkt, 0.5, false, false},
         }) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LasBuilder las;
        las.scale(1e-7, 1e-7, 0.01)
            .addCoordinates(c.x0, c.y0, 100)
            .addCoordinates(c.x0 + c.extent, c.y0 + c.extent, 120);
        // The padding makes room for exactly this record, the first poke puts it right behind the
        // 227-byte header, and the second sets the header's count of variable-length records to 1.
        // Without that count the header would announce no record.
        if (c.record) las.padding(static_cast<int>(c.record->size())).poke(227, *c.record).poke(100, {1, 0, 0, 0});
        las.write(dir.file("cloud.las"));
        const auto extent = io::readLasExtent(dir.file("cloud.las"));
        ASSERT_TRUE(extent.has_value());
        EXPECT_EQ(extent->geographic, c.geographic);
        const std::string warning = io::degreesWarning(*extent, c.resolution);
        EXPECT_EQ(!warning.empty(), c.warns) << warning;
        if (c.warns) {
            EXPECT_NE(warning.find("look like degrees"), std::string::npos) << warning;
        }
    }
}

TEST(DegreesCheck, AFileThatIsNoLasFileHasNoExtent) {
    TempDir dir;
    // At 400 bytes this file is longer than a LAS header, so its content has to rule it out. The
    // next one has the right signature but ends straight after it.
    writeBytes(dir.file("cloud.xyz"), std::vector<std::uint8_t>(400, 7));
    writeBytes(dir.file("short.las"), {'L', 'A', 'S', 'F'});
    EXPECT_FALSE(io::readLasExtent(dir.file("cloud.xyz")).has_value());
    EXPECT_FALSE(io::readLasExtent(dir.file("short.las")).has_value());
    EXPECT_FALSE(io::readLasExtent(dir.file("missing.las")).has_value());
}

}  // namespace
}  // namespace quillet::test
