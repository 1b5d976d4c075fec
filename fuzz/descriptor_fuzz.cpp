// The grid descriptor reader on arbitrary bytes, with the block list and
// every block box of a descriptor it accepts; a descriptor the parser accepts
// is written back to the same bytes.
#include <algorithm>

#include "codec/block_list.h"
#include "codec/grid_files.h"
#include "codec/tile_grid.h"
#include "format/grid_descriptor.h"
#include "format/names.h"
#include "fuzz_support.h"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    const std::string path = fuzz::writeInput("input.gd", data, size);
    codec::MultiGD mgd;
    const int r = core::code(codec::readMultiGDdata(path, mgd, format::kVersionText).status());
    format::GridDescriptor parsed;
    if (format::parseDescriptor(data, size, format::kVersionText, parsed)) {
        const auto bytes = format::encodeDescriptor(parsed);
        fuzz::require(bytes.ok() && bytes->size() <= size && std::equal(bytes->begin(), bytes->end(), data),
                      "an accepted descriptor is written back to its bytes");
    }
    fuzz::require(r == 0 || r == 4 || r == 8 || r == 9, "a listed result");
    if (r == 0) {
        fuzz::require(mgd.xEdges.size() == static_cast<std::size_t>(mgd.tilesX) + 1, "x edges");
        fuzz::require(mgd.yEdges.size() == static_cast<std::size_t>(mgd.tilesY) + 1, "y edges");
        const codec::BlockList blocks = codec::buildBlockList(mgd);
        double sum = 0.0;
        for (int b = 0; b < blocks.size(); ++b) {
            const codec::GridBox& box = codec::blockBox(mgd, blocks, b);
            sum += box.x0 + box.y1 + box.z0 + box.nx + box.ny + box.nz;
        }
        (void)sum;
    }
    fuzz::clearScratch();
    return 0;
}
