// Pieces the compression, decompression and block functions share: a view of
// a cloud held in three arrays and the working file names of a Q3D archive's
// members.
#pragma once

#include <algorithm>
#include <string>

#include "codec/arrays.h"

namespace quillet::api {

// Three coordinate arrays and the number of points they hold.
struct CloudView {
    const DoubleArray1Doffset* x;
    const DoubleArray1Doffset* y;
    const DoubleArray1Doffset* z;
    int count;

    // All points of three arrays; arrays of unequal length give the shortest
    // length, so that no array is read past its end.
    static CloudView of(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z) {
        const long n = std::min({x.getSize(), y.getSize(), z.getSize()});
        return CloudView{&x, &y, &z, static_cast<int>(n)};
    }
};

// prefix, base, ".gd"
std::string descriptorPath(const std::string& prefix, const std::string& base);
// prefix, base, "_", i, "_", j, "_", k, ".dat"
std::string blockFilePath(const std::string& prefix, const std::string& base, int i, int j, int k);
// The entry name of a block file: the path without the prefix.
std::string blockFileName(const std::string& base, int i, int j, int k);

}  // namespace quillet::api
