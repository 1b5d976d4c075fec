// File functions for minizip (unzOpen2_64, zipOpen2_64) that spare it a
// system or stdio call for each of its many small reads and writes.
//
// The reading ones serve small reads (a central directory is read a field at
// a time, often a byte at a time) from two windows of the file held in
// memory, one for each of the two places a walk of an archive reads at once:
// the central directory and the local headers. A read larger than a window
// goes to the file directly.
//
// The writing ones gather what is written in a buffer that goes to the file
// when it is full, when a write lands outside it, and at the close; the
// seek back over an entry's local header that minizip makes to patch it once
// the entry is written then changes the buffer only. A write that fails
// fails every later call and the close, which reports whether everything
// reached the file. The file is created (or truncated) with mode 0666 less
// the umask, as fopen makes it.
//
// Each opened stream is used by one thread at a time.
#pragma once

#include <minizip/ioapi.h>

namespace quillet::archive::detail {

// The functions; opaque is unused, every stream keeps its own state.
zlib_filefunc64_def windowedReadFunctions();
zlib_filefunc64_def bufferedWriteFunctions();

}  // namespace quillet::archive::detail
