// The LAS reader on arbitrary bytes: the header checks and the point readers
// over an in-memory stream, then the whole loader over the same bytes as a
// file. Whatever the header announces, nothing is read or allocated beyond
// what the bytes hold.
#include <cstdio>

#include "core/arrays.h"
#include "fuzz_support.h"
#include "io/las_reader.h"
#include "io/point_cloud.h"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    bool compressed = false;
    if (size > 0) {
        FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
        fuzz::require(stream != nullptr, "fmemopen");
        io::LASreader reader;
        if (reader.open(stream)) {
            compressed = reader.compressed();
            // Every record takes at least 12 bytes of the stream (the
            // shortest record of an unknown format), unless it is compressed.
            const std::size_t most = size / 12 + 1;
            std::size_t n = 0;
            double xyz[3];
            while (reader.read_point(xyz))
                fuzz::require(++n <= most || compressed, "no more points than the stream holds");
            reader.close();
        }
        std::fclose(stream);
    }

    const std::string path = fuzz::writeInput("input.las", data, size);
    long points = 0;
    if (fuzz::loadLasChecked(path, points) == 0 && !compressed)
        fuzz::require(static_cast<std::size_t>(points) <= size / 12, "no more points than the file holds");
    fuzz::clearScratch();
    return 0;
}
