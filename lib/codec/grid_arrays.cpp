#include "codec/grid_arrays.h"

#include <algorithm>
#include <limits>
#include <new>

#include "api/report.h"

namespace quillet::codec {

std::int64_t checkedByteSize(std::int64_t count, std::int64_t width) {
    if (count < 0 || width <= 0) return -1;
    constexpr std::int64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    if (count > kLimit / width) return -1;
    return count * width;
}

namespace {

std::int64_t elementCount(int a, int b, int c, std::int64_t width) {
    if (a < 0 || b < 0 || c < 0) throw std::bad_alloc();
    const std::int64_t ab = static_cast<std::int64_t>(a) * b;
    if (b != 0 && ab / b != a) throw std::bad_alloc();
    if (c != 0 && ab > std::numeric_limits<std::int64_t>::max() / c) throw std::bad_alloc();
    const std::int64_t n = ab * c;
    if (checkedByteSize(n, width) < 0) throw std::bad_alloc();
    return n;
}

}  // namespace

DoubleArray2D::~DoubleArray2D() { delete[] data_; }

void DoubleArray2D::initialize(int rows, int cols) {
    const std::int64_t n = elementCount(rows, cols, 1, sizeof(double));
    if (rows != rows_ || cols != cols_ || (data_ == nullptr && n > 0)) {
        double* fresh = n > 0 ? new double[static_cast<std::size_t>(n)] : nullptr;
        delete[] data_;
        data_ = fresh;
        rows_ = rows;
        cols_ = cols;
    }
    std::fill_n(data_, n, 0.0);
}

IntArray3D::~IntArray3D() { delete[] data_; }

void IntArray3D::initialize(int ni, int nj, int nk) {
    const std::int64_t n = elementCount(ni, nj, nk, sizeof(std::int32_t));
    if (ni != ni_ || nj != nj_ || nk != nk_ || (data_ == nullptr && n > 0)) {
        std::int32_t* fresh = n > 0 ? new std::int32_t[static_cast<std::size_t>(n)] : nullptr;
        delete[] data_;
        data_ = fresh;
        ni_ = ni;
        nj_ = nj;
        nk_ = nk;
    }
    std::fill_n(data_, n, 0);
}

void IntArray3D::release() {
    delete[] data_;
    data_ = nullptr;
    ni_ = nj_ = nk_ = 0;
}

bool IntArray1D::initialize(int r, int c) {
    delete[] data;
    data = nullptr;
    std::int64_t n = -1;
    if (r >= 0 && c >= 0) n = checkedByteSize(static_cast<std::int64_t>(r) * c, sizeof(std::int32_t));
    std::int32_t* fresh = nullptr;
    if (n > 0) fresh = new (std::nothrow) std::int32_t[static_cast<std::size_t>(n / 4)];
    if (n < 0 || (n > 0 && fresh == nullptr)) {
        report::out("memory failed to allocate in 'initialize' in IntArray1D type\n");
        return false;
    }
    data = fresh;
    rows = r;
    cols = c;
    std::fill_n(data, n / 4, -1);
    return true;
}

void IntArray1D::release() {
    delete[] data;
    data = nullptr;
}

}  // namespace quillet::codec
