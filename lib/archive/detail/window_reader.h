// Read-only file functions for minizip's unzOpen2_64 that serve its many
// small reads (a central directory is read a field at a time, often a byte
// at a time) from two windows of the file held in memory, one for each of
// the two places a walk of an archive reads at once: the central directory
// and the local headers. A read larger than a window goes to the file
// directly. Each opened stream is used by one thread at a time.
#pragma once

#include <minizip/ioapi.h>

namespace quillet::archive::detail {

// The functions; opaque is unused, every stream keeps its own state.
zlib_filefunc64_def windowedReadFunctions();

}  // namespace quillet::archive::detail
