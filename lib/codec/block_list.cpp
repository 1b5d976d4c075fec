/*
 * Lists the blocks of a grid tile by tile and finds the box of a listed block again. The list
 * counts from 1 while the grid's arrays count from 0, hence the subtractions.
 */
#include "codec/block_list.h"

namespace quillet::codec {

BlockList buildBlockList(const MultiGD& mgd) {
    BlockList list;
    if (mgd.tileUsed.empty() || mgd.blockCount.empty()) return list;
    for (int i = 1; i <= mgd.tilesX; ++i) {
        for (int j = 1; j <= mgd.tilesY; ++j) {
            const long t = mgd.tileIndex(i - 1, j - 1);
            if (mgd.tileUsed.data()[t] <= 0 || mgd.blockCount.data()[t] < 1) continue;
            for (int k = 1; k <= mgd.blockCount.data()[t]; ++k) {
                list.I.push_back(i);
                list.J.push_back(j);
                list.K.push_back(k);
            }
        }
    }
    return list;
}

// An entry (2, 1, 3) reads mbGD[1][0][2]. The reference points into mgd and must not outlive it.
const GridBox& blockBox(const MultiGD& mgd, const BlockList& blocks, int n) {
    const auto b = static_cast<std::size_t>(n);
    return mgd.mbGD[static_cast<std::size_t>(blocks.I[b] - 1)][static_cast<std::size_t>(blocks.J[b] - 1)]
                   [static_cast<std::size_t>(blocks.K[b] - 1)];
}

}  // namespace quillet::codec
