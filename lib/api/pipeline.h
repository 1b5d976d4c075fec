// A view of a cloud held in three arrays, as the compression pipelines and
// the block functions take it.
#pragma once

#include <algorithm>

#include "core/arrays.h"

namespace quillet::api {

// Three coordinate arrays and the number of points they hold.
struct CloudView {
    const DoubleArray1Doffset* x;
    const DoubleArray1Doffset* y;
    const DoubleArray1Doffset* z;
    int count;

    // All points of three arrays; arrays of unequal length give the shortest
    // length, so that no array is read past its end.
    static CloudView of(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                        const DoubleArray1Doffset& z) {
        const long n = std::min({x.getSize(), y.getSize(), z.getSize()});
        return CloudView{&x, &y, &z, static_cast<int>(n)};
    }
};

}  // namespace quillet::api
