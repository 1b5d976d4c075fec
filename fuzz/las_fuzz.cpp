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
    if (size > 0) {
        FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
        fuzz::require(stream != nullptr, "fmemopen");
        io::LASreader reader;
        if (reader.open(stream)) {
            // Every record takes at least 12 bytes of the stream (the
            // shortest record of an unknown format).
            const std::size_t most = size / 12 + 1;
            std::size_t n = 0;
            double xyz[3];
            while (reader.read_point(xyz)) fuzz::require(++n <= most, "no more points than the stream holds");
            reader.close();
        }
        std::fclose(stream);
    }

    const std::string path = fuzz::writeInput("input.las", data, size);
    DoubleArray1Doffset x, y, z;
    double bounds[6];
    const int status = io::readLasPointCloud(x, y, z, bounds[0], bounds[1], bounds[2], bounds[3], bounds[4],
                                             bounds[5], path);
    if (status == 0) {
        fuzz::require(x.getSize() == y.getSize() && y.getSize() == z.getSize(), "equal array sizes");
        fuzz::require(static_cast<std::size_t>(x.getSize()) <= size / 12,
                      "no more points than the file holds");
        for (long i = 0; i < x.getSize(); ++i) (void)(x.getVal(i) + y.getVal(i) + z.getVal(i));
    }
    fuzz::clearScratch();
    return 0;
}
