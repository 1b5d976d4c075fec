// The two grid-data files of a compressed cloud: the grid descriptor (".gd",
// the MultiGD without its blocks, which the reader re-derives) and one
// run-length block file (".dat") per block. Little-endian, no padding, no
// checksum. The readers check what they read: a descriptor that is truncated
// or describes more tiles than the file holds is refused before anything
// large is allocated, and a block reader never writes outside its cells.
// Diagnostics go to standard output, one line each. Nothing here throws.
#pragma once

#include <string>

#include "codec/grid_arrays.h"
#include "codec/tile_grid.h"

namespace quillet::codec {

// Creates or truncates path and writes the descriptor of mgd. False when the
// file cannot be created or fully written, or when mgd's tables do not match
// its tile counts.
bool writeMultiGDdata(const MultiGD& mgd, const std::string& path);

// Reads the descriptor at path into mgd, checks its version against the four
// characters of expected and rebuilds the blocks. 0 read; 4 the blocks cannot
// be allocated ("mbGD failed to allocate in 'readMultiGDdata'"); 8 the file
// cannot be opened ("failed to open") or is refused as malformed (its own
// line); 9 the version differs (mgd.version holds the four characters read).
int readMultiGDdata(const std::string& path, MultiGD& mgd, const char* expected);

// Writes cells (extents (nx + 1, ny + 1, nz + 1) of box) as a block file.
// False when the extents differ or the file cannot be created or written.
bool writeBlockData(const std::string& path, const IntArray3D& cells, const GridBox& box);

// Fills cells, which must already have the extents of box, from the block
// file at path; cells the file does not reach stay 0. False, with a console
// line, when the file cannot be opened, ends early, holds a run past the last
// cell (clipped) or the extents differ.
bool readBlockData(const std::string& path, const GridBox& box, IntArray3D& cells);

}  // namespace quillet::codec
