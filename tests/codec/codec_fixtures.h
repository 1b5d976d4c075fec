// Small builders for the codec tests: a cloud in three arrays, a grid built
// from it, and boxes.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "codec/tile_grid.h"
#include "core/arrays.h"
#include "support/cloud_check.h"

namespace quillet::test {

struct Arrays {
    DoubleArray1Doffset x, y, z;
    int count() const { return static_cast<int>(x.getSize()); }
};

// The cloud in three arrays with the loader's offsets (minima of x and y).
inline std::unique_ptr<Arrays> arraysOf(const Cloud& cloud) {
    auto a = std::make_unique<Arrays>();
    toArrays(cloud, a->x, a->y, a->z);
    return a;
}

// The grid the compression pipeline builds: whole-number bounds, cell edge
// three times the resolution.
inline codec::MultiGD gridFor(const Arrays& a, const Cloud& cloud, double resolution) {
    const Bounds b = boundsOf(cloud);
    return codec::buildMultiGD(a.x, a.y, a.z, a.count(), std::floor(b.min_x), std::ceil(b.max_x),
                               std::floor(b.min_y), std::ceil(b.max_y), std::floor(b.min_z),
                               std::ceil(b.max_z), 3.0 * resolution)
        .value();
}

// A box fitted by setBox to [x0, x0 + n * v) and so on.
inline codec::GridBox boxAt(double x0, double y0, double z0, int nx, int ny, int nz, double v) {
    codec::GridBox box;
    codec::setBox(box, x0, x0 + nx * v, y0, y0 + ny * v, z0, z0 + nz * v, v);
    return box;
}

}  // namespace quillet::test
