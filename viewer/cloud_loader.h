// Reads a LAS file (QZ_LoadLas) or a compressed .q3d file
// (QZ_DecompressToMemory) through libquillet2 and turns it into the viewer's
// cloud; the points' intensities and classes come from the library's LAS
// reader (the io floor) when they are to be shown. Never throws; a failure comes back as the library's status
// code (or QZ_ERR_NO_FILE, QZ_ERR_NO_MEMORY for the viewer's own checks) with a text for the user. Calls the
// library, so it runs on one thread at a time; the library's message and progress callbacks are the caller's
// to register.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "view_cloud.h"

namespace quillet::viewer {

struct LoadResult {
    int status = 0;     // QZ_OK on success
    std::string error;  // for the user when status is not QZ_OK
    ViewCloud cloud;
};

// True for a path ending in ".q3d", in any case.
bool isCompressedPath(const std::string& path);

// The library's text for a status code, as UTF-8.
std::string statusText(int status);

// stage, when given, hears the viewer's own steps after the library's load:
// 90 while sampling, 100 when done.
// colourBy other than elevation reads the intensities and classes of a LAS or
// LAZ file with the library's LAS reader; a .q3d file carries none, and its
// points are coloured by elevation.
LoadResult loadCloud(const std::string& path, std::int64_t maxPoints, std::uint64_t seed, ColourBy colourBy,
                     const std::function<void(int)>& stage = {});
LoadResult loadCloud(const std::string& path, std::int64_t maxPoints, std::uint64_t seed,
                     const std::function<void(int)>& stage = {});

}  // namespace quillet::viewer
