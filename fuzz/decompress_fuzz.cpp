// The whole decompression of arbitrary bytes taken as a Q3D file, into
// memory. Every run ends with a listed status, and a successful one leaves
// nothing in the temporary directory.
#include "api/exports.h"
#include "codec/arrays.h"
#include "fuzz_support.h"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    const std::string path = fuzz::writeInput("input.q3d", data, size);
    DoubleArray1Doffset x, y, z;
    int count = -1;
    const int status = QZ_DecompressToMemory(path, &count, &x, &y, &z);
    fuzz::require(status >= QZ_OK && status <= QZ_ERR_OPEN_LAS, "a listed status");
    if (status == QZ_OK) {
        fuzz::require(count >= 0 && count <= x.getSize() && count <= y.getSize() && count <= z.getSize(),
                      "the count fits the arrays");
        for (const std::string& name : fuzz::scratchEntries())
            fuzz::require(name == "input.q3d", "a successful decompression leaves nothing behind");
    }
    fuzz::clearScratch();
    return 0;
}
