// Crafted hostile files: counts that the file's size cannot back, archive
// entries larger than a Q3D entry can be, archives full of entries that are
// not ours. Each ends with a clear status, allocates only what the file
// holds, and leaves nothing behind beyond what a run is meant to leave.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "api/exports.h"
#include "api/unpacking.h"
#include "archive/zip_builder.h"
#include "archive/zipper.h"
#include "codec/block_list.h"
#include "codec/grid_files.h"
#include "codec/tile_grid.h"
#include "core/cancel.h"
#include "format/entry_sizes.h"
#include "format/grid_descriptor.h"
#include "format/names.h"
#include "io/point_cloud.h"
#include "support/cloud_check.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// Lowest byte first, whatever the byte order of the host: 0x01020304 becomes 04 03 02 01.
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int b = 0; b < 4; ++b) v.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
}

void putDouble(std::vector<std::uint8_t>& v, double d) {
    std::uint64_t u;
    // Copying the bytes gives the bit pattern of the double without a conversion or an aliasing
    // violation.
    std::memcpy(&u, &d, 8);
    for (int b = 0; b < 8; ++b) v.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
}

// Every finished run leaves its temporary directory as it found it, so each
// test works in one of its own.
class Hostile : public ::testing::Test {
protected:
    TempDir work;
    TempDir tmp;
    // Declared after tmp because it needs its path, and so destroyed before the directory is.
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

    std::string path(const std::string& name) const { return work.file(name); }

    // Lists directories as well as files, so even an empty working directory left behind counts.
    // Files that a test writes itself go to work and do not show up here.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) names.push_back(e.path().string());
        return names;
    }

    // A Q3D file of a small synthetic cloud, from the compression pipeline.
    std::string compressed(const std::string& name, std::size_t points = 400) {
        const Cloud cloud = syntheticCloud(points, 1000.0, 2000.0, 40.0, 7);
        DoubleArray1Doffset x, y, z;
        toArrays(cloud, x, y, z);
        const Bounds b = boundsOf(cloud);
        // EXPECT rather than ASSERT, as an ASSERT returns without a value and does not compile in
        // a function that gives a string.
        EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, path(name), 1.0, b.min_x, b.min_y, b.min_z, b.max_x,
                                        b.max_y, b.max_z),
                  QZ_OK);
        return path(name);
    }

    // The entries of an archive as (name, bytes), in archive order.
    std::vector<std::pair<std::string, std::string>> members(const std::string& archive) {
        // Unpacks everything first, then walks the directory of the archive and reads the file of
        // each entry. The order matters to the callers: they take the first member for the
        // descriptor and the next for a block file.
        const std::string folder = path("members-of-" + fs::path(archive).filename().string());
        archive::QcUnzipper unzipper;
        EXPECT_TRUE(unzipper.OpenArchive(archive));
        EXPECT_TRUE(unzipper.ExtractAll(folder));
        std::vector<std::pair<std::string, std::string>> out;
        for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
            archive::EntryInfo info;
            EXPECT_TRUE(unzipper.ReadEntryInfo(info));
            out.emplace_back(info.name, readText(folder + "/" + info.name));
        }
        fs::remove_all(folder);
        return out;
    }

    static int decompressToMemory(const std::string& input, int& count) {
        DoubleArray1Doffset x, y, z;
        // A value no run gives as a count, so that a test can tell a count set to 0 from one left
        // alone.
        count = -1;
        return QZ_DecompressToMemory(input, &count, &x, &y, &z);
    }
};

// ---------------------------------------------------------------------------
// Counts that the file cannot back.

struct AnnouncedLas {
    // The announced count goes into the header in place of the true one of 30; status and points
    // are what the reader must then give.
    const char* name;
    std::uint32_t announced;
    int status;
    long points;
};

// Hostile is already a test class, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second ::testing::Test base.
class LasCounts : public Hostile, public ::testing::WithParamInterface<AnnouncedLas> {};

TEST_P(LasCounts, AllocateOnlyWhatTheFileHolds) {
    const AnnouncedLas& c = GetParam();
    LasBuilder las;
    for (int i = 0; i < 30; ++i) las.add(100 * i, 200 * i, 5 * i);  // 227 + 600 bytes
    las.pointCount(c.announced).write(path("many.las"));
    // The premise of the test: under a kilobyte of file, whatever the header says.
    ASSERT_LT(fs::file_size(path("many.las")), 1024u);
    Outlets outlets;
    DoubleArray1Doffset x, y, z;
    double b[6];
    EXPECT_EQ(io::readLasPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], path("many.las")), c.status);
    EXPECT_EQ(x.getSize(), c.points);
    EXPECT_EQ(y.getSize(), c.points);
    EXPECT_EQ(z.getSize(), c.points);
    EXPECT_FALSE(outlets.err().empty()) << "the shortfall or the refusal is reported";
}

// 2147483647 is the largest count an int holds and is read as far as the file goes. Four billion
// exceeds it and is refused with no points at all. With 31 the shortfall is a single record.
INSTANTIATE_TEST_SUITE_P(Announced, LasCounts,
                         ::testing::Values(AnnouncedLas{"FourBillion", 4000000000u, QZ_ERR_OPEN_LAS, 0},
                                           AnnouncedLas{"Int32Max", 2147483647u, QZ_OK, 30},
                                           AnnouncedLas{"JustOneMore", 31u, QZ_OK, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hostile, XyzCountOfInt32MaxKeepsThePointsThere) {
    std::vector<std::uint8_t> bytes;
    put32(bytes, 2147483647u);
    // A record is x, z, y in this order: the second one, 4 5 6, is checked below as x = 4, y = 6
    // and z = 5.
    for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) putDouble(bytes, v);
    writeBytes(path("many.xyz"), bytes);
    Outlets outlets;
    DoubleArray1Doffset x, y, z;
    double b[6];
    ASSERT_EQ(io::readXyzBinaryPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], path("many.xyz")),
              QZ_OK);
    // 48 bytes follow the count, and a point takes 24.
    EXPECT_EQ(x.getSize(), 2);
    EXPECT_DOUBLE_EQ(x.getVal(1), 4.0);
    EXPECT_DOUBLE_EQ(y.getVal(1), 6.0);
    EXPECT_DOUBLE_EQ(z.getVal(1), 5.0);
    EXPECT_NE(outlets.out().find("end-of-file after 2 of 2147483647 points"), std::string::npos)
        << outlets.out();
}

// A descriptor head: version, bounds, tile counts, reserved values, voxel and
// tile size, cells per tile; the tables follow.
std::vector<std::uint8_t> descriptorHead(std::int32_t tilesX, std::int32_t tilesY, double voxel = 3.0) {
    // 96 bytes in all: 4 of version, 6 doubles of bounds, 2 counts, 4 doubles and the cells per
    // tile. With the default cell of 3 a tile measures 250 * 3 = 750, the extent given in x and y.
    std::vector<std::uint8_t> d = {'2', '0', '0', '1'};
    for (double v : {0.0, 750.0, 0.0, 750.0, 0.0, 10.0}) putDouble(d, v);
    put32(d, static_cast<std::uint32_t>(tilesX));
    put32(d, static_cast<std::uint32_t>(tilesY));
    for (double v : {0.0, 0.0, voxel, 250 * voxel}) putDouble(d, v);
    put32(d, 250);
    return d;
}

TEST_F(Hostile, DescriptorAnnouncingABillionTilesIsRefused) {
    // 32768 * 32768 is 2^30 tiles, a product that still fits an int, so no overflow gives it away.
    // The 1000 bytes of tables added below would not even hold the edges of one axis, 32769
    // doubles.
    std::vector<std::uint8_t> d = descriptorHead(1 << 15, 1 << 15);
    d.resize(d.size() + 1000, 0);
    writeBytes(path("huge.gd"), d);
    Outlets outlets;
    codec::MultiGD mgd;
    EXPECT_EQ(core::code(codec::readMultiGDdata(path("huge.gd"), mgd, "2001").status()), 8);
    EXPECT_NE(outlets.out().find("grid descriptor has more tiles than the file holds"), std::string::npos);
    // A refused descriptor must not leave a partly built grid to the caller.
    EXPECT_TRUE(mgd.mbGD.empty());

    // The same descriptor inside a Q3D file: the decompression stops with 8.
    writeBytes(path("huge.q3d"), ZipBuilder().file("20011234.gd", std::string(d.begin(), d.end())).bytes());
    int count = 0;
    EXPECT_EQ(decompressToMemory(path("huge.q3d"), count), QZ_ERR_Q3D_HEADER);
}

// One used tile of 750 x 750 whose elevation range spans `layers` blocks.
std::vector<std::uint8_t> tallDescriptor(double layers) {
    // The file is 152 bytes long whatever layers is, so its size says nothing about the number of
    // blocks it implies. That number follows from (zMax - zMin) / 750 alone.
    std::vector<std::uint8_t> d = descriptorHead(1, 1);
    for (double v : {0.0, 750.0, 0.0, 750.0, 0.0, 750.0 * layers}) putDouble(d, v);  // edges, zMin, zMax
    put32(d, 1);                                                                     // used
    put32(d, 0);                                                                     // name length
    return d;
}

TEST_F(Hostile, DescriptorWhoseElevationImpliesMillionsOfBlocksIsAnAllocationFailure) {
    struct Case {
        double layers;
        int result;
        std::size_t blocks;
    };
    // A thousand tile heights give exactly a thousand blocks. One block beyond 2^20 is already
    // refused, and 1e300 would not fit any integer type, so the limit has to be applied before the
    // count is converted.
    for (const Case& c :
         {Case{1000, 0, 1000}, Case{(1 << 20) + 1, 4, 0}, Case{3e7, 4, 0}, Case{1e300, 4, 0}}) {
        SCOPED_TRACE(c.layers);
        writeBytes(path("tall.gd"), tallDescriptor(c.layers));
        Outlets outlets;
        codec::MultiGD mgd;
        ASSERT_EQ(core::code(codec::readMultiGDdata(path("tall.gd"), mgd, "2001").status()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(mgd.mbGD.at(0).at(0).size(), c.blocks);
        } else {
            // The whole output is compared, so the refusal prints this one line and nothing else.
            EXPECT_EQ(outlets.out(), "mbGD failed to allocate in 'readMultiGDdata'\n");
            EXPECT_TRUE(mgd.mbGD.empty());
        }
    }
    const std::vector<std::uint8_t> d = tallDescriptor(3e7);
    writeBytes(path("tall.q3d"), ZipBuilder().file("20011234.gd", std::string(d.begin(), d.end())).bytes());
    int count = 0;
    EXPECT_EQ(decompressToMemory(path("tall.q3d"), count), QZ_ERR_NO_MEMORY);
}

// ---------------------------------------------------------------------------
// Resolutions far too fine for the extent.

TEST(GridSize, IsKnownFromTheExtentAndTheResolutionAlone) {
    struct Case {
        double xExtent, yExtent, resolution;
        double tiles;
        bool fits;
    };
    // A cell is three times the resolution and a tile 250 cells: at 0.01 a tile measures 7.5, and
    // 10000 / 7.5 rounds up to 1334 an axis. The last case has no tiles, as its x extent is 0, and
    // still does not fit: some 667 million tiles along y need their edges stored.
    for (const Case& c : {Case{1000, 1000, 1.0, 4, true}, Case{10000, 10000, 0.01, 1334.0 * 1334.0, true},
                          Case{100000, 100000, 0.01, 13334.0 * 13334.0, false},
                          Case{360, 180, 1e-6, 480000.0 * 240000.0, false}, Case{0, 500, 1e-9, 0, false}}) {
        SCOPED_TRACE(c.xExtent);
        const codec::GridSize size = codec::gridSizeFor(c.xExtent, c.yExtent, 3.0 * c.resolution, 8);
        EXPECT_NEAR(size.tiles, c.tiles, c.tiles * 1e-3);
        EXPECT_EQ(size.fits, c.fits);
        // What decides is the size of the descriptor, not the number of tiles.
        EXPECT_EQ(size.fits, size.descriptorBytes <= static_cast<double>(format::kMaxDescriptorBytes));
    }
    // The finest resolution that fits does fit, and a little finer does not.
    for (const double extent : {1e5, 3.6e2, 2e7, 1e160, 2e300}) {
        SCOPED_TRACE(extent);
        // For the two largest extents the area exceeds the range of a double, so a resolution
        // derived from x times y would come out infinite.
        const double r = codec::finestFittingResolution(extent, extent / 2, 8);
        EXPECT_TRUE(codec::gridSizeFor(extent, extent / 2, 3.0 * r, 8).fits);
        // One percent finer must fail, which keeps the answer from being merely some resolution
        // that fits.
        EXPECT_FALSE(codec::gridSizeFor(extent, extent / 2, 3.0 * r * 0.99, 8).fits);
    }
}

TEST_F(Hostile, AGridTooLargeForItsExtentIsRefusedBeforeAnythingIsMade) {
    // 1,002 points over 100 km at r = 0.01: 178 million tiles.
    Cloud cloud;
    // 7919 and 1002 have no common factor, so p * 7919 % 1002 takes each value from 0 to 1001
    // once. The points thus spread over both axes up to 1001 * 99.9 = 99999.9.
    for (int p = 0; p < 1002; ++p) cloud.push_back({p * 99.9, (p * 7919 % 1002) * 99.9, p % 13 * 1.0});
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    const Bounds b = boundsOf(cloud);
    Outlets outlets;
    EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("wide.q3d"), 0.01, b.min_x, b.min_y, b.min_z, b.max_x,
                                    b.max_y, b.max_z),
              QZ_ERR_NO_MEMORY);
    const std::string messages = outlets.allMessages();
    EXPECT_NE(messages.find("Failed to allocate memory\r\n"), std::string::npos) << messages;
    // The extent is rounded out to 100000, and a tile is 0.03 * 250 = 7.5 wide: 13334 tiles an
    // axis, squared.
    EXPECT_NE(messages.find("The grid would have 177795556 tiles (13334 x 13334)"), std::string::npos)
        << messages;
    EXPECT_NE(messages.find("the finest resolution that fits this extent is 0.0746\r\n"), std::string::npos)
        << messages;
    EXPECT_FALSE(fs::exists(path("wide.q3d")));
    EXPECT_TRUE(leftovers().empty());

    // The advice in the message has to work when followed, rounded as it is printed and with the
    // extent taken to whole units.
    EXPECT_TRUE(codec::gridSizeFor(std::ceil(b.max_x) - std::floor(b.min_x),
                                   std::ceil(b.max_y) - std::floor(b.min_y), 3.0 * 0.0746, 8)
                    .fits);
}

TEST_F(Hostile, AGridOfMoreBlocksThanAReaderAcceptsIsRefusedBeforeItsBoxes) {
    // One tile, 1.3 million blocks of 750 units each.
    const Cloud cloud = {{0, 0, 0}, {10, 10, 1e9}};
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    Outlets outlets;
    // At resolution 1 a block is 750 high, and 1e9 / 750 gives 1333334 blocks, more than the 2^20
    // + 1 that the reader refuses above. Writing such a file would produce one that cannot be read
    // back.
    EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("tall.q3d"), 1.0, 0, 0, 0, 10, 10, 1e9),
              QZ_ERR_NO_MEMORY);
    EXPECT_NE(outlets.allMessages().find("more blocks than a reader accepts"), std::string::npos)
        << outlets.allMessages();
    EXPECT_FALSE(fs::exists(path("tall.q3d")));
    EXPECT_TRUE(leftovers().empty());
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, whose shadow memory reserves far more address space than a
// limit of this kind allows.
TEST_F(Hostile, ACloudWhoseArraysCannotBeHadIsRefusedBeforeDecoding) {
    // One full block: 421,875,000 points, 5 GB of arrays, under a limit of
    // 2 GB of address space more than the process has.
    format::GridDescriptor d;
    std::memcpy(d.version, "2001", 4);
    d.xMax = d.yMax = d.zMax = 747;
    d.tilesX = d.tilesY = 1;
    d.reservedB = 1.0;
    d.voxelSize = 3.0;
    d.tileSize = 750.0;
    d.cellsPerTile = 250;
    // 750 units or 250 cells of 3, with half a cell before the first point and after the last.
    d.xEdges = d.yEdges = {-1.5, 748.5};
    d.zLow = {0};
    d.zHigh = {747};
    d.used = {1};
    d.name = "20019999";
    const auto descriptor = format::encodeDescriptor(d);
    ASSERT_TRUE(descriptor);
    std::string items(4 * (251ull * 251 * 251 + 1), '\xFF');
    // Three bytes of FF and one of 07 make 24 + 3 = 27 set bits an item. 250 * 250 * 250 cells
    // times 27 are the 421,875,000 points that the message reports. The last item is set to zero
    // below.
    for (std::size_t i = 3; i < items.size(); i += 4) items[i] = 0x07;
    items.replace(items.size() - 4, 4, 4, '\0');
    writeBytes(path("full.q3d"), ZipBuilder()
                                     .file("20019999.gd", std::string(descriptor->begin(), descriptor->end()))
                                     .file("20019999_1_1_1.dat", items)
                                     .bytes());
    // Gives the 63 MB back before the size of the process is read, so that they do not widen the
    // limit.
    std::string().swap(items);

    // The first number in statm is the total virtual size in pages, the quantity that RLIMIT_AS
    // bounds.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit limited = old;
    limited.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (2ull << 30);
    // A soft limit already below this one would be raised rather than lowered, perhaps past the
    // hard limit, so the test steps aside.
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < limited.rlim_cur) GTEST_SKIP() << "already limited";
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    Outlets outlets;
    int count = -1;
    // No check stands between this call and the restoring of the limit: a failing one would
    // allocate for its message, and an ASSERT would return with the limit still in force for the
    // tests that follow.
    const int status = decompressToMemory(path("full.q3d"), count);
    ::setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(status, QZ_ERR_NO_MEMORY);
    EXPECT_NE(
        outlets.allMessages().find("Failed to allocate memory\r\nThe archive holds 421875000 points; their "
                                   "arrays (5110500000 bytes) cannot be had\r\n"),
        std::string::npos)
        << outlets.allMessages();
    EXPECT_TRUE(leftovers().empty());
}
#endif

// ---------------------------------------------------------------------------
// Entries larger than a Q3D entry can be.

TEST_F(Hostile, TheEntryLimitIsTheLargestBlockFile) {
    // A block file takes 4 * ((nx + 1) * (ny + 1) * (nz + 1) + 1) bytes at most. With 251 cells
    // along an axis, which a top block can reach in z, that is 64,012,036.
    EXPECT_EQ(api::kMaxEntryBytes, 4u * (252u * 252u * 252u + 1u));
}

TEST_F(Hostile, AnOversizedBlockEntryIsNotExtracted) {
    const std::string good = compressed("good.q3d");
    int expected = 0;
    // The unchanged file has to pass first, so that the failure below can come from the declared
    // size alone.
    ASSERT_EQ(decompressToMemory(good, expected), QZ_OK);
    const auto names = members(good);
    ASSERT_GE(names.size(), 2u);

    std::vector<std::uint8_t> zip = readBytes(good);
    // One byte over the limit, in the declared size; the data of the block stays as it was.
    declareSize(zip, names[1].first, static_cast<std::uint32_t>(api::kMaxEntryBytes + 1));
    writeBytes(path("bomb.q3d"), zip);
    Outlets outlets;
    int count = -1;
    // A block the archive holds but that cannot be extracted fails the run.
    EXPECT_EQ(decompressToMemory(path("bomb.q3d"), count), QZ_ERR_UNKNOWN);
    // No longer the -1 set beforehand: a failed run reports zero points rather than leaving the
    // count alone.
    EXPECT_EQ(count, 0);
    EXPECT_NE(outlets.allMessages().find("Block file " + names[1].first + " is missing or damaged"),
              std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Hostile, AnOversizedDescriptorEntryIsNotExtracted) {
    const std::string good = compressed("good.q3d");
    const auto names = members(good);
    std::vector<std::uint8_t> zip = readBytes(good);
    // Close to the largest size 32 bits hold, yet not 0xFFFFFFFF, which in a zip header refers to
    // a ZIP64 field instead. Without its descriptor the run ends with the header error, not with
    // that of a damaged block.
    declareSize(zip, names[0].first, 0xFFFFFFF0u);
    writeBytes(path("bomb.q3d"), zip);
    Outlets outlets;
    int count = -1;
    EXPECT_EQ(decompressToMemory(path("bomb.q3d"), count), QZ_ERR_Q3D_HEADER);
    // The run stops early and removes its working directory.
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Hostile, AnEntryBeyondTheLimitLeavesNoFile) {
    writeBytes(path("a.bin"), std::vector<std::uint8_t>(5000, 'a'));
    archive::QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(path("a.zip")));
    ASSERT_TRUE(zipper.AddFileToZip(path("a.bin")));
    // Closing writes the central directory; the file read back below is no archive before that.
    ASSERT_TRUE(zipper.CloseArchive());
    std::vector<std::uint8_t> lying = readBytes(path("a.zip"));
    declareSize(lying, "a.bin", 100);
    writeBytes(path("lying.zip"), lying);

    // Declared beyond the limit; declared within it but holding more.
    for (const char* archive : {"a.zip", "lying.zip"}) {
        SCOPED_TRACE(archive);
        archive::QcUnzipper unzipper;
        // a.zip declares 5000 bytes and can be turned away by its header. lying.zip declares 100,
        // passes that test and shows its true size only while it inflates, so the file begun by
        // then has to be gone as well.
        unzipper.setEntrySizeLimit(4096);
        ASSERT_TRUE(unzipper.OpenArchive(path(archive)));
        EXPECT_FALSE(unzipper.ExtractAll(path("out")));
        EXPECT_FALSE(fs::exists(path("out/a.bin")));
    }
}

TEST_F(Hostile, NoEntryGivesMoreThanItsCompressedBytesCanInflateTo) {
    // The densest deflate stream there is: long runs of one byte.
    for (const std::size_t size : {std::size_t{1}, std::size_t{5000}, std::size_t{20} << 20}) {
        SCOPED_TRACE(size);
        const std::string zeros(size, '\0');
        uLongf compressed = compressBound(static_cast<uLong>(size));
        std::vector<Bytef> out(compressed);
        // compressed goes in as the room in out and comes back as the bytes used. A zlib stream
        // has a few bytes of frame around the deflate data, which matters most at size 1, while 20
        // MiB comes near the densest ratio.
        ASSERT_EQ(compress2(out.data(), &compressed, reinterpret_cast<const Bytef*>(zeros.data()),
                            static_cast<uLong>(size), 9),
                  Z_OK);
        EXPECT_GE(format::inflatedSizeBound(format::kMethodDeflated, compressed), size);
    }
    EXPECT_EQ(format::inflatedSizeBound(format::kMethodStored, 77), 77u);
    EXPECT_EQ(format::inflatedSizeBound(12, 77), 0u) << "a method no reader inflates gives nothing";

    // A deflated entry of 5000 bytes whose headers declare a gigabyte is not
    // even started, whatever limit the caller set.
    writeBytes(path("a.bin"), std::vector<std::uint8_t>(5000, 'a'));
    archive::QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(path("a.zip")));
    ASSERT_TRUE(zipper.AddFileToZip(path("a.bin")));
    ASSERT_TRUE(zipper.CloseArchive());
    std::vector<std::uint8_t> bomb = readBytes(path("a.zip"));
    // Here the compressed size alone exposes the entry: 5000 equal bytes shrink to a few dozen,
    // which cannot inflate to a gigabyte. No limit is set on the unzipper, and both ways of
    // extracting must refuse.
    declareSize(bomb, "a.bin", 1u << 30);
    writeBytes(path("bomb.zip"), bomb);
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        archive::QcUnzipper unzipper;
        ASSERT_TRUE(unzipper.OpenArchive(path("bomb.zip")));
        EXPECT_FALSE(parallel ? unzipper.ExtractAllInParallel(path("out"), 4)
                              : unzipper.ExtractAll(path("out")));
        EXPECT_FALSE(fs::exists(path("out/a.bin")));
    }
}

// ---------------------------------------------------------------------------
// Entries that are not ours.

// The members of good followed by n entries of no grid, some in folders.
std::vector<std::uint8_t> withForeignEntries(const std::vector<std::pair<std::string, std::string>>& members,
                                             int n) {
    ZipBuilder zip;
    for (const auto& [name, data] : members) zip.file(name, data);
    // The upper 16 bits of the attributes hold the Unix mode, here a directory with permissions
    // 755. The folder is an entry too, so n foreign files make n + 1 foreign entries.
    zip.folder("notes/", 040755u << 16);
    for (int i = 0; i < n; ++i) {
        // From 0 on the names run notes/deep/0.txt, extra_1.dat, extra_2.gd.bak. The last two
        // resemble block and descriptor files, so a loose match on the ending or on .gd would take
        // them in.
        const std::string name = i % 3 == 0 ? "notes/deep/" + std::to_string(i) + ".txt"
                                            : "extra_" + std::to_string(i) + (i % 2 ? ".dat" : ".gd.bak");
        zip.file(name, "not a grid file " + std::to_string(i));
    }
    return zip.bytes();
}

TEST_F(Hostile, ThousandsOfForeignEntriesLeaveNothingBehind) {
    const std::string good = compressed("good.q3d");
    int expected = 0;
    ASSERT_EQ(decompressToMemory(good, expected), QZ_OK);
    ASSERT_GT(expected, 0);
    writeBytes(path("crowded.q3d"), withForeignEntries(members(good), 3000));

    int count = -1;
    EXPECT_EQ(decompressToMemory(path("crowded.q3d"), count), QZ_OK);
    EXPECT_EQ(count, expected);
    EXPECT_TRUE(leftovers().empty());

    Outlets outlets;
    EXPECT_EQ(QZ_Decompress(path("crowded.q3d"), path("crowded.xyz"), "", 0, 2), QZ_OK);
    EXPECT_TRUE(leftovers().empty());
    // The file is a 4-byte count followed by three doubles a point, so its size confirms the
    // number of points.
    EXPECT_EQ(readBytes(path("crowded.xyz")).size(), 4 + 24 * static_cast<std::size_t>(expected));
    // The foreign entries are named in one message, the first ten of them.
    const auto messages = outlets.messages();
    const auto skipped = std::find_if(messages.begin(), messages.end(),
                                      [](const std::string& m) { return m.rfind("Skipped", 0) == 0; });
    ASSERT_NE(skipped, messages.end());
    // Thousands of entries must not turn into thousands of messages.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Skipped", 0) == 0; }),
              1);
    // The 3000 files and the folder, which comes first in the archive after the members of the
    // cloud.
    EXPECT_EQ(skipped->rfind("Skipped 3001 entries that are no part of the compressed cloud: notes/, ", 0),
              0u)
        << *skipped;
    // 3001 less the ten named; the text compared is 17 characters long, line end included.
    EXPECT_EQ(skipped->substr(skipped->size() - 17), ", and 2991 more\r\n");

    unsigned int* handle = nullptr;
    ASSERT_EQ(QZ_OpenBlock(platform::toWide(path("crowded.q3d")).c_str(), handle), QZ_OK);
    // Looked at while the handle is open: the blocks are served without files in the temporary
    // directory.
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(QZ_CloseBlock(handle), QZ_OK);
}

// What extraction leaves in the working directory for archives that mix the
// grid's files with others.
struct MixedArchive {
    const char* name;
    bool refusedDescriptor;    // a descriptor of another version: it alone is extracted
    bool paddedBlock;          // the first block's entry larger than its block's file can be
    bool cancelled;            // a cancel request before the extraction
    bool wholeExtraction;      // what extractGridFiles gives
    const char* skippedStart;  // the start of the one message naming the skipped entries, or null
    bool located = false;      // the grid's files are located (a decompression), not extracted
};

class MixedArchives : public Hostile, public ::testing::WithParamInterface<MixedArchive> {};

TEST_P(MixedArchives, OnlyTheGridsFilesAreExtracted) {
    const MixedArchive& c = GetParam();
    auto parts = members(compressed("good.q3d"));
    ASSERT_GE(parts.size(), 2u);
    const std::string descriptorName = parts[0].first;
    // Drops the three characters of .gd; the block files share what is left.
    const std::string base = descriptorName.substr(0, descriptorName.size() - 3);
    // The version is the first four bytes. Replacing it by one of equal length leaves the rest of
    // the descriptor where it was.
    if (c.refusedDescriptor) parts[0].second.replace(0, 4, "2000");
    if (c.paddedBlock) {
        writeBytes(path("grid.gd"),
                   std::vector<std::uint8_t>(parts[0].second.begin(), parts[0].second.end()));
        codec::MultiGD mgd;
        ASSERT_TRUE(codec::readMultiGDdata(path("grid.gd"), mgd, "2001").ok());
        const codec::BlockList blocks = codec::buildBlockList(mgd);
        const codec::GridBox& box = codec::blockBox(mgd, blocks, 0);
        // The most bytes the file of this block can have. The cast comes first so that the product
        // is formed in size_t.
        const std::size_t most = 4 * (static_cast<std::size_t>(box.nx + 1) * (box.ny + 1) * (box.nz + 1) + 1);
        const std::string first = format::blockFileName(base, blocks.I[0], blocks.J[0], blocks.K[0]);
        for (auto& [name, data] : parts) {
            if (name != first) continue;
            ASSERT_LT(data.size(), most);
            data.resize(most + 4, '\0');  // valid items, then more than the block's cells can hold
        }
    }
    // The descriptor is not the first entry, and foreign entries stand on both sides of the grid's
    // own. The last one is named like a block of this grid, so it takes the grid itself, not the
    // form of the name, to tell that it does not belong.
    ZipBuilder zip;
    zip.file("readme.txt", "not a grid file");
    for (const auto& [name, data] : parts) zip.file(name, data);
    for (int i = 0; i < 3; ++i) zip.file("foreign_" + std::to_string(i) + ".dat", std::string(65536, 'f'));
    zip.file(base + "_99_99_1.dat", "a block the grid does not have");
    writeBytes(path("mixed.q3d"), zip.bytes());

    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(path("mixed.q3d")));
    const std::string folder = path("out") + "/";
    api::Unpacked unpacked;
    unpacked.inMemory = c.located;
    Outlets outlets;
    // The request is a flag of the whole process. It is withdrawn right after the call, so that
    // neither the checks nor later tests run as cancelled.
    core::requestCancel(c.cancelled);
    const bool whole = api::extractGridFiles(unzipper, folder, unpacked);
    core::requestCancel(false);
    EXPECT_EQ(whole, c.wholeExtraction);

    std::set<std::string> expectedFiles, expectedUnextracted;
    if (!c.cancelled) expectedFiles.insert(descriptorName);
    // The padded block was picked through the block list, while here it is taken to be the first
    // member after the descriptor; the two agree as long as the archive keeps the order of the
    // list.
    for (std::size_t k = 1; k < parts.size() && !c.refusedDescriptor && !c.cancelled; ++k)
        (c.paddedBlock && k == 1 ? expectedUnextracted : expectedFiles).insert(parts[k].first);
    std::set<std::string> files;
    // The folder may never have been made, and iterating over a missing one throws.
    if (fs::exists(folder))
        for (const auto& e : fs::recursive_directory_iterator(folder))
            files.insert(fs::relative(e.path(), folder).string());
    if (c.located) {
        // Nothing is written, not even the descriptor: the block files are
        // where the archive holds them.
        std::set<std::string> located;
        for (const auto& [name, entry] : unpacked.located) located.insert(name);
        expectedFiles.erase(descriptorName);
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(located, expectedFiles);
    } else {
        EXPECT_EQ(files, expectedFiles);
    }
    // The padded block is named here instead of being dropped silently, which lets a later step
    // fail on it.
    EXPECT_EQ(unpacked.unextracted, expectedUnextracted);
    // A padded block still counts as tried. The flag is false where the block files were not
    // looked at, after a refused descriptor or a cancel.
    EXPECT_EQ(unpacked.everyEntryTried, !c.refusedDescriptor && !c.cancelled);
    const auto messages = outlets.messages();
    const auto skipped = std::find_if(messages.begin(), messages.end(),
                                      [](const std::string& m) { return m.rfind("Skipped", 0) == 0; });
    // Without an accepted descriptor nothing can be called foreign, so nothing is reported as
    // skipped.
    if (c.skippedStart == nullptr) {
        EXPECT_EQ(skipped, messages.end());
    } else {
        ASSERT_NE(skipped, messages.end());
        EXPECT_EQ(*skipped, std::string(c.skippedStart) + base + "_99_99_1.dat\r\n");
    }
}

constexpr const char* kFiveSkipped =
    "Skipped 5 entries that are no part of the compressed cloud: readme.txt, foreign_0.dat, foreign_1.dat, "
    "foreign_2.dat, ";

// A refused descriptor and a padded block both leave the extraction whole; of these cases a cancel
// alone makes it false. The second four repeat the first with the files located instead of
// written.
INSTANTIATE_TEST_SUITE_P(
    Extraction, MixedArchives,
    ::testing::Values(MixedArchive{"Whole", false, false, false, true, kFiveSkipped},
                      MixedArchive{"RefusedDescriptor", true, false, false, true, nullptr},
                      MixedArchive{"PaddedBlock", false, true, false, true, kFiveSkipped},
                      MixedArchive{"Cancelled", false, false, true, false, nullptr},
                      MixedArchive{"LocatedWhole", false, false, false, true, kFiveSkipped, true},
                      MixedArchive{"LocatedRefusedDescriptor", true, false, false, true, nullptr, true},
                      MixedArchive{"LocatedPaddedBlock", false, true, false, true, kFiveSkipped, true},
                      MixedArchive{"LocatedCancelled", false, false, true, false, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hostile, ABlockEntryLargerThanItsBlockCanBeFailsTheRun) {
    auto parts = members(compressed("good.q3d"));
    ASSERT_GE(parts.size(), 2u);
    writeBytes(path("grid.gd"), std::vector<std::uint8_t>(parts[0].second.begin(), parts[0].second.end()));
    codec::MultiGD mgd;
    ASSERT_TRUE(codec::readMultiGDdata(path("grid.gd"), mgd, "2001").ok());
    const codec::BlockList blocks = codec::buildBlockList(mgd);
    const std::string base = parts[0].first.substr(0, parts[0].first.size() - 3);
    const std::string first = format::blockFileName(base, blocks.I[0], blocks.J[0], blocks.K[0]);
    const codec::GridBox& box = codec::blockBox(mgd, blocks, 0);
    const std::size_t most = 4 * (static_cast<std::size_t>(box.nx + 1) * (box.ny + 1) * (box.nz + 1) + 1);
    ZipBuilder zip;
    // The true data stays in front and as many zeros as the block could hold at most follow, so
    // the entry is too large however small the data is.
    for (auto& [name, data] : parts) zip.file(name, name == first ? data + std::string(most, '\0') : data);
    writeBytes(path("padded.q3d"), zip.bytes());
    Outlets outlets;
    int count = -1;
    // The extraction alone tolerates such an entry, as the cases above show; the run as a whole
    // must not, or the points of that block would be lost without notice.
    EXPECT_EQ(decompressToMemory(path("padded.q3d"), count), QZ_ERR_UNKNOWN);
    EXPECT_EQ(count, 0);
    EXPECT_NE(outlets.allMessages().find("Block file " + first + " is missing or damaged"),
              std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

// Of two entries of the descriptor's name the later is the descriptor, as
// when they are extracted one after the other: its grid decides the block
// files, whatever the earlier holds.
struct TwoDescriptors {
    // Both descriptors are copies of the same good one, so an accepted pair must give the points
    // of the unchanged file.
    const char* name;
    bool earlierRefused;  // the earlier of another version
    bool laterRefused;    // the later of another version
    int status;
};

class TwoDescriptorEntries : public Hostile, public ::testing::WithParamInterface<TwoDescriptors> {};

TEST_P(TwoDescriptorEntries, TheLaterIsTheDescriptor) {
    const TwoDescriptors& c = GetParam();
    const std::string good = compressed("good.q3d");
    int expected = -1;
    ASSERT_EQ(decompressToMemory(good, expected), QZ_OK);
    auto parts = members(good);
    ASSERT_GE(parts.size(), 2u);
    std::string earlier = parts[0].second, later = parts[0].second;
    if (c.earlierRefused) earlier.replace(0, 4, "2000");
    if (c.laterRefused) later.replace(0, 4, "2000");
    ZipBuilder zip;
    // The two stand at opposite ends of the archive with the blocks between them, so the block
    // files are passed before it is known which descriptor holds.
    zip.file(parts[0].first, earlier);
    for (std::size_t k = 1; k < parts.size(); ++k) zip.file(parts[k].first, parts[k].second);
    zip.file(parts[0].first, later);
    writeBytes(path("two.q3d"), zip.bytes());
    Outlets outlets;
    int count = -1;
    EXPECT_EQ(decompressToMemory(path("two.q3d"), count), c.status) << outlets.allMessages();
    if (c.status == QZ_OK) {
        EXPECT_EQ(count, expected);
    }
    EXPECT_TRUE(leftovers().empty());
}

// The status follows the later entry alone: a refused earlier one does no harm, and a good earlier
// one does not rescue a refused later one.
INSTANTIATE_TEST_SUITE_P(Archives, TwoDescriptorEntries,
                         ::testing::Values(TwoDescriptors{"BothGood", false, false, QZ_OK},
                                           TwoDescriptors{"EarlierRefused", true, false, QZ_OK},
                                           TwoDescriptors{"LaterRefused", false, true, QZ_ERR_Q3D_VERSION}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hostile, AnArchiveOfForeignEntriesOnlyStopsAtTheDescriptor) {
    // Names ending in .gd.bak are among these entries, and none of them may be taken for the
    // descriptor.
    writeBytes(path("foreign.q3d"), withForeignEntries({}, 2000));
    Outlets outlets;
    int count = -1;
    EXPECT_EQ(decompressToMemory(path("foreign.q3d"), count), QZ_ERR_Q3D_HEADER);
    EXPECT_NE(outlets.allMessages().find("Failed to load header file"), std::string::npos);
}

TEST_F(Hostile, AGridWithoutBlocksLeavesNothingBehind) {
    const std::string good = compressed("good.q3d");
    auto parts = members(good);
    // The descriptor alone, with every tile marked unused.
    writeBytes(path("grid.gd"), std::vector<std::uint8_t>(parts[0].second.begin(), parts[0].second.end()));
    codec::MultiGD mgd;
    ASSERT_EQ(core::code(codec::readMultiGDdata(path("grid.gd"), mgd, "2001").status()), 0);
    // The elevation ranges stay in the tables; clearing the used marks alone takes the blocks
    // away. The cast keeps the product of the tile counts from being formed in int.
    for (long t = 0; t < static_cast<long>(mgd.tilesX) * mgd.tilesY; ++t) mgd.tileUsed.data()[t] = 0;
    ASSERT_TRUE(codec::writeMultiGDdata(mgd, path("grid.gd")));
    // No block file is included, and none may be reported as missing, since the grid no longer
    // asks for any.
    writeBytes(path("empty.q3d"), ZipBuilder().file(parts[0].first, readText(path("grid.gd"))).bytes());

    int count = -1;
    // An empty cloud is a valid result, zero points and no error, in memory and written to a file
    // alike.
    EXPECT_EQ(decompressToMemory(path("empty.q3d"), count), QZ_OK);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(QZ_Decompress(path("empty.q3d"), path("empty.xyz"), "", 0, 2), QZ_OK);
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace quillet::test
