// Writes the seed corpora of the fuzz targets with the library's own writers:
// small valid LAS, XYZ binary, grid descriptor, block, zip and Q3D files
// (also of archives that keep a LAS file's point attributes).
//   fuzz_make_seeds OUTPUT_FOLDER     (makes OUTPUT_FOLDER/<target>/...)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/exports.h"
#include "api/quillet.h"
#include "archive/zipper.h"
#include "codec/block_list.h"
#include "codec/dense_blocks.h"
#include "codec/grid_files.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"
#include "core/report.h"
#include "io/output_writers.h"
#include "support/las_builder.h"

using namespace quillet;
namespace fs = std::filesystem;

namespace {

// One test cloud and its extents. The writers and the grid builder take count and the six bounds
// as separate arguments, so makeCloud has to set them together with the arrays.
struct Cloud {
    DoubleArray1Doffset x, y, z;
    int count = 0;
    double minX = 0, maxX = 0, minY = 0, maxY = 0, minZ = 0, maxZ = 0;
};

// n points on a slanted little patch near (x0, y0).
void makeCloud(Cloud& c, int n, double x0, double y0, double spread) {
    c.x.initialize(n);
    c.y.initialize(n);
    c.z.initialize(n);
    c.x.setOffset(x0);
    c.y.setOffset(y0);
    for (int i = 0; i < n; ++i) {
        // Seven points to a row: i % 7 is the column, i / 7 (whole division) the row, and z cycles
        // through five heights. For the small cloud (x0 1200.5, y0 -300.25, spread 0.4), point 20
        // gets column 6 and row 2, so x = 1202.9, y = -299.45 and z = 10. Its z values run from 10
        // to 10.8.
        c.x.setVal(i, x0 + (i % 7) * spread);
        c.y.setVal(i, y0 + (i / 7) * spread);
        c.z.setVal(i, 10.0 + (i % 5) * spread * 0.5);
    }
    c.count = n;
    // Has to follow the loop, as the bounds are taken from the values just stored.
    io::computePointCloudBounds(c.x, c.y, c.z, n, c.minX, c.maxX, c.minY, c.maxY, c.minZ, c.maxZ);
}

// Hands the result back so that main can gather it with &=. That operator does not short-circuit,
// so a failed step is named on stderr and the later seeds are still written.
bool check(bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
    return ok;
}

// The iterator pair copies the bytes as they are, without skipping white space. A file that cannot
// be opened gives an empty vector.
std::vector<char> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, const std::vector<char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    for (const char* t : {"las", "xyz", "descriptor", "block", "dense_block", "zip", "decompress", "decompress_file"})
        fs::create_directories(root / t);
    core::Capture quiet;
    core::setCapture(&quiet);
    bool ok = true;

    Cloud tiny, small, wide;
    makeCloud(tiny, 1, 500.0, 200.0, 0.1);
    makeCloud(small, 21, 1200.5, -300.25, 0.4);
    makeCloud(wide, 21, 3000.0, 7000.0, 150.0);  // several tiles

    // LAS and XYZ binary: the decompression writers.
    ok &= check(io::writeLasPointCloud(tiny.x, tiny.y, tiny.z, tiny.count,
                                       (root / "las/one_point.las").string()) == 0,
                "las");
    ok &= check(io::writeLasPointCloud(small.x, small.y, small.z, small.count,
                                       (root / "las/patch.las").string()) == 0,
                "las");
    ok &= check(io::writeLasPointCloud(small.x, small.y, small.z, 0, (root / "las/empty.las").string()) == 0,
                "las");
    ok &= check(io::writeXyzBinaryPointCloud((root / "xyz/one_point.xyz").string(), tiny.x, tiny.y, tiny.z,
                                             tiny.count),
                "xyz");
    ok &= check(io::writeXyzBinaryPointCloud((root / "xyz/patch.xyz").string(), small.x, small.y, small.z,
                                             small.count),
                "xyz");
    ok &= check(io::writeXyzBinaryPointCloud((root / "xyz/empty.xyz").string(), small.x, small.y, small.z, 0),
                "xyz");

    // Grid descriptors and block files of the small cloud at two resolutions.
    int seed = 0;
    for (const auto& [c, voxel] : {std::pair<Cloud*, double>{&small, 1.5}, {&small, 0.3}, {&wide, 1.5}}) {
        codec::MultiGD mgd = codec::buildMultiGD(c->x, c->y, c->z, c->count, c->minX, c->maxX, c->minY,
                                                 c->maxY, c->minZ, c->maxZ, voxel)
                                 .value();
        const std::string tag = std::to_string(seed++);
        ok &= check(codec::writeMultiGDdata(mgd, (root / ("descriptor/grid" + tag + ".gd")).string()).ok(),
                    "descriptor");
        const codec::BlockList blocks = codec::buildBlockList(mgd);
        const codec::PointBins bins = codec::binPoints(c->x, c->y, c->z, c->count, mgd, blocks);
        for (int b = 0; b < blocks.size() && b < 2; ++b) {
            const codec::GridBox& box = codec::blockBox(mgd, blocks, b);
            const codec::SparseCells cells =
                codec::encodeBlockSparse(c->x, c->y, c->z, bins.pointsOf(b), bins.countOf(b), box).value();
            const fs::path dat = root / "block" / ("tmp.dat");
            ok &= check(codec::writeBlockDataSparse(dat.string(), cells, box), "block");
            // The block fuzz target takes the extents from its first three bytes.
            std::vector<char> bytes = {static_cast<char>(box.nx), static_cast<char>(box.ny),
                                       static_cast<char>(box.nz)};
            const std::vector<char> body = slurp(dat);
            bytes.insert(bytes.end(), body.begin(), body.end());
            spit(root / "block" / ("block" + tag + "_" + std::to_string(b) + ".bin"), bytes);
            // The dense block fuzz target takes its extents (below 64) the same way.
            if (box.nx < 64 && box.ny < 64 && box.nz < 64) {
                std::vector<char> denseBytes(bytes.begin(), bytes.begin() + 3);
                for (const unsigned char c : codec::encodeBlockDense(cells, box))
                    denseBytes.push_back(static_cast<char>(c));
                spit(root / "dense_block" / ("dense" + tag + "_" + std::to_string(b) + ".bin"), denseBytes);
            }
            fs::remove(dat);
        }
    }

    // Dense blocks of made cells: a full box, one cell, no cell, the
    // run-length form a dense block file may hold, and a block of the split
    // octree; the full one also with the first contexts, and the full and a
    // scattered block with the mixed contexts (mode 4) and the primed ones
    // (mode 5); the short forms (modes 6 and 7) of a full box, one cell, no
    // cell, a lone sub-cell in a corner and the scattered block; and the
    // encoder's own form of no cell (mode 8).
    {
        codec::GridBox box;
        box.nx = 3, box.ny = 4, box.nz = 2;
        const auto dense = [&](const codec::SparseCells& cells, const std::string& name,
                               codec::DenseContexts contexts = codec::DenseContexts::blended) {
            std::vector<char> bytes = {static_cast<char>(box.nx), static_cast<char>(box.ny),
                                       static_cast<char>(box.nz)};
            for (const unsigned char c : codec::encodeBlockDense(cells, box, contexts))
                bytes.push_back(static_cast<char>(c));
            spit(root / "dense_block" / name, bytes);
        };
        codec::SparseCells full, one, none;
        for (std::uint32_t f = 0; f < 4u * 5u * 3u; ++f) {
            full.index.push_back(f);
            full.mask.push_back(0x7FFFFFF);
        }
        one.index.push_back(27);
        one.mask.push_back(0x4011);
        dense(full, "full.bin");
        dense(full, "full_first.bin", codec::DenseContexts::first);  // the first contexts (mode 0)
        dense(one, "one_cell.bin");
        dense(full, "full_mixed.bin", codec::DenseContexts::mixed);
        dense(full, "full_primed.bin", codec::DenseContexts::primed);
        dense(none, "empty.bin");
        dense(full, "full_short.bin", codec::DenseContexts::blendedShort);
        dense(one, "one_cell_short.bin", codec::DenseContexts::primedShort);
        dense(none, "empty_short.bin", codec::DenseContexts::primedShort);
        dense(none, "empty_block.bin", codec::DenseContexts::smaller);  // mode 8
        codec::SparseCells corner;
        corner.index.push_back(4u * 5u * 3u - 1u);
        corner.mask.push_back(1 << 26);
        dense(corner, "corner_short.bin", codec::DenseContexts::primedShort);
        std::vector<char> items = {static_cast<char>(box.nx), static_cast<char>(box.ny),
                                   static_cast<char>(box.nz), static_cast<char>(codec::kDenseRunItems)};
        for (const std::int32_t item : {-27, 0x4011, -32})
            for (int k = 0; k < 4; ++k)
                items.push_back(static_cast<char>(static_cast<std::uint32_t>(item) >> (8 * k)));
        spit(root / "dense_block" / "run_items.bin", items);
        // A block of enough sub-cells for the split octree: every cell of
        // 40 x 40 x 10, about half of its sub-cells each.
        box.nx = 40, box.ny = 40, box.nz = 10;
        codec::SparseCells many;
        std::uint32_t state = 12345;
        for (std::uint32_t f = 0; f < 41u * 41u * 11u; ++f) {
            state = state * 1664525u + 1013904223u;
            many.index.push_back(f);
            many.mask.push_back(static_cast<std::int32_t>((state >> 5) & 0x7FFFFFF) | 1);
        }
        dense(many, "split.bin");
        // A scattered block of 20 x 20 x 6: about one cell in six, a few sub-cells each.
        box.nx = 20, box.ny = 20, box.nz = 6;
        codec::SparseCells scattered;
        for (std::uint32_t f = 0; f < 21u * 21u * 7u; ++f) {
            state = state * 1664525u + 1013904223u;
            if ((state >> 24) % 6 != 0) continue;
            scattered.index.push_back(f);
            scattered.mask.push_back(
                static_cast<std::int32_t>((state >> 3) & (state >> 9) & (state >> 15) & 0x7FFFFFF) |
                (1 << (f % 27)));
        }
        dense(scattered, "scattered_mixed.bin", codec::DenseContexts::mixed);
        dense(scattered, "scattered_primed.bin", codec::DenseContexts::primed);
        dense(scattered, "scattered_short.bin", codec::DenseContexts::primedShort);
        dense(scattered, "scattered_blended_short.bin", codec::DenseContexts::blendedShort);
    }

    // Q3D files: the compression pipeline's own archives, also zip seeds.
    for (double resolution : {0.5, 0.1}) {
        const std::string name = resolution > 0.2 ? "coarse.q3d" : "fine.q3d";
        const fs::path out = root / "decompress" / name;
        ok &=
            check(QZ_CompressFromMemory(&small.x, &small.y, &small.z, out.string(), resolution, small.minX,
                                        small.minY, small.minZ, small.maxX, small.maxY, small.maxZ) == QZ_OK,
                  "q3d");
    }
    ok &= check(
        QZ_CompressFromMemory(&wide.x, &wide.y, &wide.z, (root / "decompress/tiles.q3d").string(), 0.5,
                              wide.minX, wide.minY, wide.minZ, wide.maxX, wide.maxY, wide.maxZ) == QZ_OK,
        "q3d");
    fs::copy_file(root / "decompress/coarse.q3d", root / "zip/coarse.zip",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(root / "decompress/coarse.q3d", root / "decompress_file/coarse.q3d",
                  fs::copy_options::overwrite_existing);

    // Archives of a LAS file of point format 3 that keep every attribute it
    // has, in both codings: the decompression to LAS and LAZ writes them back.
    {
        test::LasBuilder las;
        las.format(3).offset(1000.0, 2000.0, 0.0);
        std::uint32_t state = 777;
        for (int i = 0; i < 60; ++i) {
            state = state * 1664525u + 1013904223u;
            test::LasRecord r;
            r.X = i * 37 % 500;
            r.Y = i * 91 % 400;
            r.Z = static_cast<std::int32_t>((state >> 20) % 300);
            r.intensity = static_cast<std::uint16_t>(state >> 16);
            r.flags = static_cast<std::uint8_t>(((i % 2) + 1) | (2 << 3));
            r.classification = static_cast<std::uint8_t>(i % 6);
            r.scan_angle = static_cast<std::int8_t>(i % 30 - 15);
            r.user_data = static_cast<std::uint8_t>(i);
            r.source_id = static_cast<std::uint16_t>(7 + i % 3);
            r.gps_time = 1000.0 + 0.5 * i;
            r.rgb[0] = static_cast<std::uint16_t>(state >> 8);
            r.rgb[1] = static_cast<std::uint16_t>(i * 1000);
            r.rgb[2] = static_cast<std::uint16_t>(65535 - i);
            las.add(r);
        }
        const fs::path input = root / "decompress_file" / "tmp.las";
        las.write(input.string());
        for (const int coding : {QUILLET_CODING_DEFAULT, QUILLET_CODING_DENSE}) {
            quillet_options options;
            quillet_options_init(&options);
            options.resolution = 0.5;
            options.keep = QUILLET_KEEP_ALL;
            options.coding = coding;
            const fs::path out = root / "decompress_file" /
                                 (coding == QUILLET_CODING_DENSE ? "attributes_dense.q3d" : "attributes.q3d");
            ok &= check(quillet_compress_file(input.string().c_str(), out.string().c_str(), &options) == QUILLET_OK,
                        "q3d with attributes");
        }
        fs::remove(input);
    }

    // A plain archive with a folder entry and two small files.
    {
        const fs::path work = root / "zip" / "work";
        fs::create_directories(work);
        spit(work / "a.txt", {'a', 'b', 'c'});
        spit(work / "empty.bin", {});
        archive::QcZipper zipper;
        ok &= check(zipper.OpenArchive((root / "zip/two_files.zip").string()), "zip");
        ok &= check(zipper.AddFileToZip((work / "a.txt").string()), "zip");
        ok &= check(zipper.AddFileToZip((work / "empty.bin").string()), "zip");
        ok &= check(zipper.CloseArchive(), "zip");
        fs::remove_all(work);
    }
    core::setCapture(nullptr);
    return ok ? 0 : 1;
}
