/*
 * Sizes and fills the two tile tables: each initialize() has the element count checked first and
 * only then replaces storage and dimensions, so a refused size changes nothing.
 */
#include "codec/grid_arrays.h"

#include "core/byte_size.h"
#include "core/report.h"

namespace quillet::codec {

namespace {

// rows x cols elements of the given width, or -1 when they cannot be had.
std::int64_t elementCount(int rows, int cols, std::int64_t width) {
    if (rows < 0 || cols < 0) return -1;
    // Widened before multiplying: 65536 x 65536 is 4294967296, which a 32-bit product would not
    // hold.
    const std::int64_t n = static_cast<std::int64_t>(rows) * cols;
    return core::checkedByteSize(n, width) < 0 ? -1 : n;
}

}  // namespace

core::Outcome DoubleArray2D::initialize(int rows, int cols) {
    const std::int64_t n = elementCount(rows, cols, sizeof(double));
    if (n < 0) return core::Outcome::fail(core::Status::noMemory, "tile table too large");
    data_.assign(static_cast<std::size_t>(n), 0.0);
    rows_ = rows;
    cols_ = cols;
    return {};
}

core::Outcome IntArray1D::initialize(int rows, int cols) {
    const std::int64_t n = elementCount(rows, cols, sizeof(std::int32_t));
    if (n < 0) {
        core::out("memory failed to allocate in 'initialize' in IntArray1D type\n");
        return core::Outcome::fail(core::Status::noMemory, "tile table too large");
    }
    // assign() also overwrites the values of an earlier table, so a second call starts again from
    // -1.
    data_.assign(static_cast<std::size_t>(n), -1);
    rows_ = rows;
    cols_ = cols;
    return {};
}

}  // namespace quillet::codec
