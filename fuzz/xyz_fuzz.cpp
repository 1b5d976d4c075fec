// The XYZ binary loader on arbitrary bytes: a count, then points of three
// doubles. The arrays never hold more points than the file does.
#include "core/arrays.h"
#include "fuzz_support.h"
#include "io/point_cloud.h"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    const std::string path = fuzz::writeInput("input.xyz", data, size);
    DoubleArray1Doffset x, y, z;
    double bounds[6];
    const int status = io::readXyzBinaryPointCloud(x, y, z, bounds[0], bounds[1], bounds[2], bounds[3],
                                                   bounds[4], bounds[5], path);
    if (status == 0) {
        fuzz::require(x.getSize() == y.getSize() && y.getSize() == z.getSize(), "equal array sizes");
        fuzz::require(size >= 4 && static_cast<std::size_t>(x.getSize()) <= (size - 4) / 24,
                      "no more points than the file holds");
        for (long i = 0; i < x.getSize(); ++i) (void)(x.getVal(i) + y.getVal(i) + z.getVal(i));
    }
    fuzz::clearScratch();
    return 0;
}
