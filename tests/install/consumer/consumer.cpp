// The exports from C++: a LAS file in, its points back in memory.
#include <cstdio>
#include <string>

#include "api/exports.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string q3d = std::string(argv[1]) + "/exports.q3d";
    int status = QZ_Compress(argv[2], q3d, 0.5, "", "", 0, 1);
    if (status != QZ_OK) {
        std::fprintf(stderr, "%ls (%d)\n", QZ_GetMessage(status), status);
        return 1;
    }
    DoubleArray1Doffset x, y, z;
    int count = 0;
    status = QZ_DecompressToMemory(q3d, &count, &x, &y, &z);
    if (status != QZ_OK || count <= 0) return 1;
    std::printf("%d points through the exports\n", count);
    return 0;
}
