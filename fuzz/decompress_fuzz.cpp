// The whole decompression of arbitrary bytes taken as a Q3D file: into
// memory, and through the block functions (open, write as LAS, close). Every
// run ends with a listed status, and a successful one leaves nothing in the
// temporary directory but what it was asked to write.
#include <string>

#include "api/exports.h"
#include "core/arrays.h"
#include "fuzz_support.h"
#include "platform/platform.h"

using namespace quillet;

namespace {

bool listedStatus(int status) { return status >= QZ_OK && status <= QZ_ERR_OPEN_LAS; }

void requireOnly(const std::string& a, const std::string& b, const char* what) {
    for (const std::string& name : fuzz::scratchEntries()) fuzz::require(name == a || name == b, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    const std::string path = fuzz::writeInput("input.q3d", data, size);
    {
        DoubleArray1Doffset x, y, z;
        int count = -1;
        const int status = QZ_DecompressToMemory(path, &count, &x, &y, &z);
        fuzz::require(listedStatus(status), "a listed status");
        if (status == QZ_OK) {
            fuzz::require(count >= 0 && count <= x.getSize() && count <= y.getSize() && count <= z.getSize(),
                          "the count fits the arrays");
            requireOnly("input.q3d", "input.q3d", "a successful decompression leaves nothing behind");
        }
    }
    fuzz::clearScratch();
    (void)fuzz::writeInput("input.q3d", data, size);

    unsigned int* handle = nullptr;
    const int opened = QZ_OpenBlock(platform::toWide(path).c_str(), handle);
    fuzz::require(listedStatus(opened), "a listed status from opening a block");
    fuzz::require((opened == QZ_OK) == (handle != nullptr), "a handle exactly when the block opened");
    if (opened == QZ_OK) {
        requireOnly("input.q3d", "input.q3d", "an opened block leaves nothing behind");
        const std::string las = fuzz::scratchDir() + "out.las";
        fuzz::require(listedStatus(QZ_BlockToLas(handle, platform::toWide(las).c_str())), "a listed status");
        requireOnly("input.q3d", "out.las", "writing a block leaves only its LAS file");
        fuzz::require(QZ_CloseBlock(handle) == QZ_OK, "an open block closes");
    }
    fuzz::clearScratch();
    return 0;
}
