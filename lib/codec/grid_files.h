// The two grid-data files of a compressed cloud: the grid descriptor (".gd",
// the MultiGD without its blocks, which the reader re-derives) and one
// run-length block file (".dat") per block. Little-endian, no padding, no
// checksum. The readers check what they read: a descriptor that is truncated
// or describes more tiles than the file holds is refused before anything
// large is allocated, and a block reader never writes outside its cells.
// Diagnostics go to standard output, one line each. The block files are
// read and written by codec/sparse_blocks.h.
#pragma once

#include <string>
#include <vector>

#include "codec/tile_grid.h"
#include "core/status.h"
#include "format/grid_descriptor.h"

namespace quillet::codec {

// The bytes of the descriptor file of mgd; a failure (createArchive) says
// that mgd's tables do not match its tile counts.
core::Result<std::vector<unsigned char>> descriptorBytes(const MultiGD& mgd);

// Creates or truncates path and writes the descriptor of mgd. A failure
// (createArchive) says why: mgd's tables do not match its tile counts, or the
// system's reason the file could not be written.
core::Outcome writeMultiGDdata(const MultiGD& mgd, const std::string& path);

// The grid of a parsed descriptor with its blocks rebuilt; noMemory (with a
// problem text) when the blocks cannot be had or are more than a grid may have.
core::Outcome gridFromDescriptor(format::GridDescriptor descriptor, MultiGD& mgd);

// Reads the descriptor at path into mgd, checks its version against the four
// characters of expected and rebuilds the blocks. Failures, each with its
// console line: noMemory when the blocks cannot be had ("mbGD failed to
// allocate in 'readMultiGDdata'"); archiveHeader when the file cannot be
// opened ("failed to open") or is malformed (the problem); archiveVersion
// when the version differs (mgd.version holds the four characters read).
core::Outcome readMultiGDdata(const std::string& path, MultiGD& mgd, const char* expected);

}  // namespace quillet::codec
