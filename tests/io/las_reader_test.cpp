/*
 * Drives LASreader over LAS files that LasBuilder assembles in memory and streamOf turns into
 * temporary streams. Each test opens a reader on such a stream, compares the messages captured by
 * Outlets, and then reads points or raw blocks. Many cases take a valid file and alter or cut it
 * in one place, so a message can be traced to one header field. The stream is declared before the
 * reader because open receives only the raw FILE pointer and the stream has to outlive its use.
 */
#include "io/las_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/byte_stream.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using io::LASreader;

// The valid base file of the table below: a 227-byte header and three records of format 0 at 20
// bytes, 287 bytes in all. It is returned by value so that each case can chain its own change onto
// a fresh builder.
LasBuilder threePoints() {
    LasBuilder b;
    b.add(100, 200, 300).add(-1, -2, -3).add(7, 8, 9);
    return b;
}

// The file is a function, so its bytes are built when the case runs and not while the table is
// initialised. The err text is compared whole, which makes an additional warning a failure as
// well.
struct OpenCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> file;
    bool opens;
    std::string err;
};

class LasReaderOpen : public ::testing::TestWithParam<OpenCase> {};

// A case that opens may still expect warnings, so the result and the messages are checked
// separately. Standard output has to stay empty in both outcomes.
TEST_P(LasReaderOpen, ChecksTheHeaderInOrder) {
    const OpenCase& c = GetParam();
    Outlets outlets;
    Stream s = streamOf(c.file());
    LASreader reader;
    EXPECT_EQ(reader.open(s.get()), c.opens);
    EXPECT_EQ(outlets.err(), c.err);
    EXPECT_EQ(outlets.out(), "");
}

// A cut file names the field it ends in: max_y fills bytes 195 to 202, so a cut at 200 reports it.
// Format byte 0x81 has the high bit over format 1, which gives the length warning for format 1 and
// then the refusal, while 0x85 is taken as the unknown format 133 and opens. Version 1.5 is
// unknown, so its header of 375 bytes is measured against 227. In the last case the offset error
// ends the checks, so the zero scale factors are not reported.
const OpenCase kOpenCases[] = {
    {"Empty", [] { return std::vector<std::uint8_t>{}; }, false, "ERROR: reading header.file_signature\n"},
    {"CutInsideSignature", [] { return threePoints().truncate(3).bytes(); }, false,
     "ERROR: reading header.file_signature\n"},
    {"CutAfter200", [] { return threePoints().truncate(200).bytes(); }, false,
     "ERROR: reading header.max_y\n"},
    {"CutInsideMaxX", [] { return threePoints().truncate(183).bytes(); }, false,
     "ERROR: reading header.max_x\n"},
    {"CutInsideByReturn", [] { return threePoints().truncate(120).bytes(); }, false,
     "ERROR: reading header.number_of_points_by_return\n"},
    {"CutInsideGuid4", [] { return threePoints().truncate(20).bytes(); }, false,
     "ERROR: reading header.project_ID_GUID_data_4\n"},
    {"CutBeforeLastByte", [] { return threePoints().truncate(226).bytes(); }, false,
     "ERROR: reading header.min_z\n"},
    {"WholeHeaderNoPoints", [] { return threePoints().truncate(227).bytes(); }, true, ""},
    {"WrongSignature", [] { return threePoints().signature("LASX").bytes(); }, false,
     "ERROR: wrong file signature 'LASX'\n"},
    {"Version10", [] { return threePoints().version(1, 0).bytes(); }, true, ""},
    {"Version11", [] { return threePoints().version(1, 1).bytes(); }, true, ""},
    {"Version20", [] { return threePoints().version(2, 0).bytes(); }, true,
     "WARNING: unknown version 2.0 (should be 1.0 or 1.1 or 1.2)\n"},
    {"Version13", [] { return threePoints().version(1, 3).headerSize(235).bytes(); }, true, ""},
    {"Version13HeaderOf227", [] { return threePoints().version(1, 3).bytes(); }, true,
     "WARNING: header size is 227 but should be 235\n"},
    {"Version14", [] { return threePoints().version(1, 4).headerSize(375).offsetToPointData(375).bytes(); },
     true, ""},
    {"Version15", [] { return threePoints().version(1, 5).headerSize(375).offsetToPointData(375).bytes(); },
     true,
     "WARNING: unknown version 1.5 (should be 1.0 or 1.1 or 1.2)\n"
     "WARNING: header size is 375 but should be 227\n"},
    {"Format6Length30", [] { return threePoints().format(6).recordLength(30).bytes(); }, true, ""},
    {"Format10Length70", [] { return threePoints().format(10).recordLength(70).bytes(); }, true, ""},
    {"Format7Length30", [] { return threePoints().format(7).recordLength(30).bytes(); }, true,
     "WARNING: wrong point data record length of 30 instead of 36 for format 7\n"},
    {"Format11", [] { return threePoints().format(11).recordLength(20).bytes(); }, true,
     "WARNING: unknown point data format 11 ... assuming format 0\n"},
    {"OffsetBelowHeader", [] { return threePoints().offsetToPointData(100).bytes(); }, false,
     "ERROR: offset to point data 100 is smaller than header size 227\n"},
    {"OffsetEqualsHeader", [] { return threePoints().offsetToPointData(227).bytes(); }, true, ""},
    {"NoPointRecords", [] { return LasBuilder().bytes(); }, true, "WARNING: number of point records is 0\n"},
    {"Format0Length22", [] { return threePoints().recordLength(22).bytes(); }, true,
     "WARNING: wrong point data record length of 22 instead of 20 for format 0\n"},
    {"Format1Length20", [] { return threePoints().format(1).recordLength(20).bytes(); }, true,
     "WARNING: wrong point data record length of 20 instead of 28 for format 1\n"},
    {"Format2Length30", [] { return threePoints().format(2).recordLength(30).bytes(); }, true,
     "WARNING: wrong point data record length of 30 instead of 26 for format 2\n"},
    {"Format3Length20", [] { return threePoints().format(3).recordLength(20).bytes(); }, true,
     "WARNING: wrong point data record length of 20 instead of 34 for format 3\n"},
    {"Compressed0x81", [] { return threePoints().format(0x81).recordLength(20).bytes(); }, false,
     "WARNING: wrong point data record length of 20 instead of 28 for format 1\n"
     "ERROR: this version of the lasreader does not support compression\n"},
    {"Unknown0x85", [] { return threePoints().format(0x85).recordLength(20).bytes(); }, true,
     "WARNING: unknown point data format 133 ... assuming format 0\n"},
    {"ZeroYScale", [] { return threePoints().scale(0.01, 0.0, 0.001).bytes(); }, true,
     "WARNING: some scale factors are zero 0.01 0 0.001. will set them to 0.01.\n"},
    {"InvertedZ", [] { return threePoints().bounds(0, 1, 0, 1, 5, 2).bytes(); }, true,
     "WARNING: invalid bounding box [ 0 0 5 / 1 1 2 ]\n"},
    {"ErrorsStopTheChecks",
     [] { return threePoints().version(1, 7).offsetToPointData(10).scale(0, 0, 0).bytes(); }, false,
     "WARNING: unknown version 1.7 (should be 1.0 or 1.1 or 1.2)\n"
     "ERROR: offset to point data 10 is smaller than header size 227\n"},
};

// The case names become test names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, LasReaderOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An unopened reader answers false or 0 and writes no message for it: the text compared at the end
// holds only the line from the refused open.
TEST(LasReader, GivesNoPointBeforeOpenAndRefusesNoFile) {
    Outlets outlets;
    LASreader reader;
    EXPECT_FALSE(reader.read_point());
    unsigned char buffer[64];
    EXPECT_EQ(reader.read_raw_records(buffer, 1), 0);

    EXPECT_FALSE(reader.open(nullptr));
    EXPECT_EQ(outlets.err(), "ERROR: file pointer is zero\n");
}

// Every format at its nominal length and with extra bytes per record: the
// fields land where the format puts them and the records stay in step.
struct FormatCase {
    int format;
    // Bytes per record, at or above the nominal 20, 28, 26 and 34 of formats 0 to 3. Shorter
    // lengths behave differently and have their own test below.
    int length;
};

class LasReaderFormats : public ::testing::TestWithParam<FormatCase> {};

// Most values change with the record index, so a reader that advanced by a wrong stride would fail
// at the second record at the latest.
TEST_P(LasReaderFormats, ReadsEveryRecordInStep) {
    const auto [format, length] = GetParam();
    LasBuilder b;
    b.format(format).recordLength(length);
    for (int i = 0; i < 4; ++i) {
        LasRecord r;
        r.X = 1000 * i + 1;
        r.Y = -1000 * i - 2;
        r.Z = 77 + i;
        r.intensity = static_cast<std::uint16_t>(500 + i);
        r.flags = static_cast<std::uint8_t>(0b10'011'010 + i);
        r.classification = 2;
        r.scan_angle = -12;
        r.user_data = 9;
        r.source_id = 4321;
        // Time and colour are set for every format, including those whose records have no place
        // for them.
        r.gps_time = 1.5e5 + i;
        r.rgb[0] = 10;
        r.rgb[1] = 20;
        r.rgb[2] = static_cast<std::uint16_t>(30 + i);
        b.add(r);
    }
    Outlets outlets;
    Stream s = streamOf(b.bytes());
    LASreader reader;
    ASSERT_TRUE(reader.open(s.get()));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(reader.read_point()) << i;
        EXPECT_EQ(reader.point.X, 1000 * i + 1);
        EXPECT_EQ(reader.point.Y, -1000 * i - 2);
        EXPECT_EQ(reader.point.Z, 77 + i);
        EXPECT_EQ(reader.point.intensity, 500 + i);
        const unsigned flags = 0b10'011'010 + i;
        EXPECT_EQ(reader.point.return_number, flags & 7u);
        EXPECT_EQ(reader.point.number_of_returns_of_given_pulse, (flags >> 3) & 7u);
        EXPECT_EQ(reader.point.scan_direction_flag, (flags >> 6) & 1u);
        EXPECT_EQ(reader.point.edge_of_flight_line, flags >> 7);
        EXPECT_EQ(reader.point.classification, 2);
        EXPECT_EQ(reader.point.scan_angle_rank, -12);
        EXPECT_EQ(reader.point.user_data, 9);
        EXPECT_EQ(reader.point.point_source_ID, 4321);
        // Only formats 1 and 3 carry a time. For the others the reader must report 0 and not take
        // extra bytes of the record for one.
        EXPECT_EQ(reader.gps_time, (format == 1 || format == 3) ? 1.5e5 + i : 0.0);
        const bool colour = format == 2 || format == 3;
        EXPECT_EQ(reader.rgb[2], colour ? 30 + i : 0);
        EXPECT_EQ(reader.rgb[0], colour ? 10 : 0);
    }
    // The count stands at the last record and the refused read after it does not move it.
    EXPECT_EQ(reader.p_count, 4);
    EXPECT_FALSE(reader.read_point());
    EXPECT_EQ(reader.p_count, 4);
    // A length other than the nominal one is expected to warn at open. It must not lead to an
    // end-of-file warning, which would mean that the reader had run past the records.
    const bool nominal = length == b.nominalLength();
    EXPECT_EQ(outlets.err().empty(), nominal) << outlets.err();
    EXPECT_EQ(outlets.err().find("end-of-file"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, LasReaderFormats,
                         ::testing::Values(FormatCase{0, 20}, FormatCase{1, 28}, FormatCase{2, 26},
                                           FormatCase{3, 34}, FormatCase{0, 22}, FormatCase{1, 40},
                                           FormatCase{2, 27}, FormatCase{3, 60}),
                         [](const auto& info) {
                             // The length belongs in the name because each format occurs twice in
                             // the list.
                             return "Format" + std::to_string(info.param.format) + "Length" +
                                    std::to_string(info.param.length);
                         });

// Records shorter than the format's nominal length are read at the nominal
// length, as the format defines them.
TEST(LasReader, ReadsShortRecordLengthsAtTheNominalLength) {
    LasBuilder b;
    b.format(1).add(1, 2, 3).add(4, 5, 6);
    std::vector<std::uint8_t> bytes = b.bytes();
    // Byte 105 is the low byte of the record length. The high byte is already zero, since 28 fits
    // in one byte.
    bytes[105] = 20;  // the header claims 20, the records are 28 bytes
    Outlets outlets;
    Stream s = streamOf(bytes);
    LASreader reader;
    ASSERT_TRUE(reader.open(s.get()));
    // This is the stride actually used, not the header's claim. At 20 bytes the second read would
    // start 8 bytes early, inside the first record's time, and X would not be 4.
    EXPECT_EQ(reader.record_length(), 28);
    ASSERT_TRUE(reader.read_point());
    ASSERT_TRUE(reader.read_point());
    EXPECT_EQ(reader.point.X, 4);
    EXPECT_EQ(reader.point.Z, 6);
}

// Formats outside 0 to 10 keep X, Y, Z in their first 12 bytes, as every
// LAS format does: they are read there, at the header's record length.
TEST(LasReader, ReadsUnknownFormatsAtTheirRecordLength) {
    // The lengths lie above and below the 20 bytes of format 0. At 12 a record holds the
    // coordinates and nothing else, so reading 20 bytes for each would run into the next one.
    for (const int length : {30, 16, 12}) {
        LasBuilder b;
        b.format(12).recordLength(length).add(11, 12, 13).add(21, 22, 23).add(31, 32, 33);
        Outlets outlets;
        Stream s = streamOf(b.bytes());
        LASreader reader;
        ASSERT_TRUE(reader.open(s.get())) << length;
        EXPECT_EQ(outlets.err(), "WARNING: unknown point data format 12 ... assuming format 0\n");
        // The format is replaced in the reader's header, but the stride still follows the file:
        // the third record has to give 31 and 33.
        EXPECT_EQ(reader.header.point_data_format, 0);
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(reader.read_point()) << length;
            EXPECT_EQ(reader.point.X, 10 * i + 1) << length;
            EXPECT_EQ(reader.point.Z, 10 * i + 3) << length;
        }
        EXPECT_FALSE(reader.read_point());
    }
}

// The formats of LAS 1.3 and 1.4 are read as what they are: no warning,
// the header keeps the format, records at the header's length (at least
// the format's own).
TEST(LasReader, ReadsLas14FormatsAsWhatTheyAre) {
    struct Case {
        // The length is what the header says and the stride is what the reader must use, the
        // larger of that and the format's own length. For format 6 with a header length of 16 that
        // is 30.
        int format, length, stride;
        const char* err;
    };
    // Format 8 with 2 extra bytes and format 3 with 27 pass without a warning in a version 1.4
    // file. LasReaderFormats expects a warning for format 3 at 60 bytes in the builder's default
    // version.
    for (const Case& c :
         {Case{6, 30, 30, ""}, Case{8, 40, 40, ""}, Case{4, 57, 57, ""}, Case{3, 61, 61, ""},
          Case{6, 16, 30, "WARNING: wrong point data record length of 16 instead of 30 for format 6\n"}}) {
        LasBuilder b;
        // The builder gets the stride so that it lays the records out in full. The header's claim
        // is overwritten only after the points are added.
        b.version(1, 4).headerSize(375).format(c.format).recordLength(c.stride);
        b.add(11, 12, 13).add(21, 22, 23).add(31, 32, 33);
        // The records are laid out at the format's length; the header may say less.
        b.poke(105, {static_cast<std::uint8_t>(c.length), 0});
        Outlets outlets;
        Stream s = streamOf(b.bytes());
        LASreader reader;
        ASSERT_TRUE(reader.open(s.get())) << c.format;
        EXPECT_EQ(outlets.err(), c.err);
        EXPECT_EQ(reader.header.point_data_format, c.format);
        EXPECT_EQ(reader.record_length(), c.stride);
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(reader.read_point()) << c.format;
            EXPECT_EQ(reader.point.X, 10 * i + 1);
            EXPECT_EQ(reader.point.Z, 10 * i + 3);
        }
        EXPECT_FALSE(reader.read_point());
    }
}

// The points have to be found through the header's offset, whatever the header size and whatever
// lies in between.
TEST(LasReader, SkipsEverythingBetweenHeaderAndPoints) {
    struct Layout {
        int major, minor, header_size, padding;
    };
    // The points begin at header size plus padding, which is byte 5227 in the second row and 429
    // in the last.
    for (const Layout& l : {Layout{1, 2, 227, 0}, Layout{1, 2, 227, 5000}, Layout{1, 3, 235, 0},
                            Layout{1, 3, 235, 120}, Layout{1, 4, 375, 54}}) {
        LasBuilder b;
        b.version(l.major, l.minor).headerSize(l.header_size).padding(l.padding).format(1);
        b.add(5, 6, 7).add(8, 9, 10);
        // A zero in the 32-bit count sends the reader to the 64-bit one, so both points are found
        // and the warning about zero records must not appear.
        if (l.minor == 4) b.pointCount(0).pointCount64(2);
        Outlets outlets;
        Stream s = streamOf(b.bytes());
        LASreader reader;
        ASSERT_TRUE(reader.open(s.get())) << l.header_size << " " << l.padding;
        EXPECT_EQ(reader.npoints, 2);
        ASSERT_TRUE(reader.read_point());
        EXPECT_EQ(reader.point.X, 5);
        ASSERT_TRUE(reader.read_point());
        EXPECT_EQ(reader.point.Z, 10);
        EXPECT_FALSE(reader.read_point());
        EXPECT_EQ(outlets.err().find("number of point records"), std::string::npos) << outlets.err();
    }
}

// Covers which of the two count fields applies and the largest count accepted. The 32-bit field
// wins when it is not zero, so the first file has 1 point and not 9.
TEST(LasReader, TakesTheLas14PointCountAndRefusesCountsBeyond32Bits) {
    Outlets outlets;
    {
        // A 1.4 header with a legacy count keeps it.
        Stream s = streamOf(LasBuilder().version(1, 4).headerSize(375).add(1, 1, 1).pointCount64(9).bytes());
        LASreader reader;
        ASSERT_TRUE(reader.open(s.get()));
        EXPECT_EQ(reader.npoints, 1);
    }
    {
        // The 64-bit count only counts from LAS 1.4 on.
        Stream s = streamOf(LasBuilder().version(1, 3).headerSize(375).pointCount(0).pointCount64(5).bytes());
        LASreader reader;
        // Messages of the previous block are dropped first, or the search below could match old
        // text.
        outlets.clear();
        ASSERT_TRUE(reader.open(s.get()));
        EXPECT_EQ(reader.npoints, 0);
        // The text is searched and not compared whole because a 375-byte header in a version 1.3
        // file, where 235 is expected, brings a warning of its own.
        EXPECT_NE(outlets.err().find("WARNING: number of point records is 0\n"), std::string::npos);
    }
    {
        // 1ull << 31 is 2147483648, one more than a signed 32-bit integer can hold. The file is
        // refused at open, before a count could wrap to a negative number.
        Stream s = streamOf(
            LasBuilder().version(1, 4).headerSize(375).pointCount(0).pointCount64(1ull << 31).bytes());
        LASreader reader;
        outlets.clear();
        EXPECT_FALSE(reader.open(s.get()));
        EXPECT_NE(outlets.err().find(
                      "ERROR: number of point records 2147483648 is more than this reader can hold\n"),
                  std::string::npos)
            << outlets.err();
    }
    {
        // The same number arrives through the 32-bit field, which is unsigned and can store it, so
        // the limit has to apply there as well.
        Stream s = streamOf(LasBuilder().pointCount(0x80000000u).bytes());
        LASreader reader;
        outlets.clear();
        EXPECT_FALSE(reader.open(s.get()));
        EXPECT_NE(outlets.err().find("ERROR: number of point records 2147483648"), std::string::npos);
    }
}

// Two ways to run out of points: reaching the announced count ends quietly, while a file shorter
// than its count warns.
TEST(LasReader, StopsSilentlyAtTheCountAndWarnsAtTheEndOfTheFile) {
    LasBuilder b;
    for (int i = 0; i < 12; ++i) b.add(i, i, i);
    // This is byte 414: nine whole records and 7 bytes of the tenth. The header goes on announcing
    // 12.
    const std::size_t cut = 227 + 9 * 20 + 7;  // inside point 10
    Outlets outlets;
    Stream s = streamOf(b.truncate(cut).bytes());
    LASreader reader;
    ASSERT_TRUE(reader.open(s.get()));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(reader.read_point());
    EXPECT_EQ(reader.point.X, 8);
    // The missing records are not noticed at open or during the nine good reads, only when a read
    // fails.
    EXPECT_EQ(outlets.err(), "");
    EXPECT_FALSE(reader.read_point());
    // A second attempt fails in the same way and repeats the warning. The count stays at 9, so
    // both lines read alike.
    EXPECT_FALSE(reader.read_point());
    EXPECT_EQ(outlets.err(),
              "WARNING: end-of-file after 9 of 12 points\nWARNING: end-of-file after 9 of 12 points\n");
    EXPECT_EQ(reader.p_count, 9);

    outlets.clear();
    // The file does hold a record, but the header announces none, so the count decides and the
    // record is not read.
    Stream empty = streamOf(LasBuilder().add(1, 2, 3).pointCount(0).bytes());
    LASreader none;
    ASSERT_TRUE(none.open(empty.get()));
    // Drops the warning about zero records that open gives, leaving only what read_point itself
    // writes.
    outlets.clear();
    EXPECT_FALSE(none.read_point());
    EXPECT_EQ(outlets.err(), "");
}

TEST(LasReader, ConvertsCoordinatesWithScaleAndOffset) {
    Outlets outlets;
    LasBuilder b;
    // The zero y factor is there to show that the corrected 0.01 is also used in the conversion:
    // -20 becomes -50.2.
    b.scale(0.01, 0.0, 0.001).offset(1000.0, -50.0, 0.5).add(12345, -20, 7).add(-1, 1, -1);
    Stream s = streamOf(b.bytes());
    LASreader reader;
    ASSERT_TRUE(reader.open(s.get()));
    EXPECT_EQ(reader.header.y_scale_factor, 0.01);  // the zero factor became 0.01
    double c[3];
    ASSERT_TRUE(reader.read_point(c));
    // The comparison is exact, so the expected value is written in the same order of operations:
    // the integer times the scale, then plus the offset, here 1123.45.
    EXPECT_EQ(c[0], 12345 * 0.01 + 1000.0);
    EXPECT_EQ(c[1], -20 * 0.01 - 50.0);
    EXPECT_EQ(c[2], 7 * 0.001 + 0.5);
    ASSERT_TRUE(reader.read_point(c));
    EXPECT_EQ(c[0], -0.01 + 1000.0);
    // A failed read must leave the caller's array as it was.
    double untouched[3] = {1, 2, 3};
    EXPECT_FALSE(reader.read_point(untouched));
    EXPECT_EQ(untouched[0], 1);
    EXPECT_EQ(untouched[2], 3);
}

TEST(LasReader, ReadsRawRecordsInBlocks) {
    LasBuilder b;
    b.format(3);
    for (int i = 0; i < 10; ++i) b.add(i, 2 * i, 3 * i);
    Outlets outlets;
    // Seven whole records of 34 bytes and 10 bytes of the eighth, while the header announces ten.
    Stream s = streamOf(b.truncate(227 + 34 * 7 + 10).bytes());
    LASreader reader;
    ASSERT_TRUE(reader.open(s.get()));
    ASSERT_EQ(reader.record_length(), 34);
    std::vector<unsigned char> buffer(34 * 10);
    // A block that is filled completely gives no warning, even though the file ends early further
    // on.
    EXPECT_EQ(reader.read_raw_records(buffer.data(), 4), 4);
    EXPECT_EQ(reader.p_count, 4);
    EXPECT_EQ(outlets.err(), "");
    // X comes first in a record, low byte first, so for small values a single byte shows it. Y
    // follows 4 bytes later and is twice the index.
    EXPECT_EQ(buffer[34 * 3], 3);      // X of the fourth record
    EXPECT_EQ(buffer[34 * 3 + 4], 6);  // its Y
    // Ten are asked for and six are left by the count, but only three are whole in the file. The
    // cut record is neither returned nor counted.
    EXPECT_EQ(reader.read_raw_records(buffer.data(), 10), 3);
    EXPECT_EQ(reader.p_count, 7);
    EXPECT_EQ(outlets.err(), "WARNING: end-of-file after 7 of 10 points\n");
    // Closing puts the count back to -1, and further reads are refused although the stream object
    // still owns the file.
    reader.close();
    EXPECT_EQ(reader.p_count, -1);
    EXPECT_FALSE(reader.read_point());
}

}  // namespace
}  // namespace quillet::test
