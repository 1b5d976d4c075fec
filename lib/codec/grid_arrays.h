// The library's internal numeric arrays: DoubleArray2D (one double per tile),
// IntArray3D (the 27-bit cell masks of one block) and IntArray1D (one integer
// per tile). None checks indices. A byte size beyond 32 bits is an allocation
// failure: the constructors' and initialize()'s std::bad_alloc passes to the
// caller, except IntArray1D::initialize, which reports and keeps no storage.
#pragma once

#include <cstdint>

namespace quillet::codec {

class DoubleArray2D {
public:
    DoubleArray2D() = default;
    DoubleArray2D(const DoubleArray2D&) = delete;
    DoubleArray2D& operator=(const DoubleArray2D&) = delete;
    virtual ~DoubleArray2D();

    // rows x cols doubles, all 0.0; storage kept when both extents are equal.
    void initialize(int rows, int cols);
    double& at(int r, int c) { return data_[static_cast<std::int64_t>(r) * cols_ + c]; }
    double at(int r, int c) const { return data_[static_cast<std::int64_t>(r) * cols_ + c]; }
    double* data() { return data_; }
    const double* data() const { return data_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

private:
    double* data_ = nullptr;
    int rows_ = 0;
    int cols_ = 0;
};

class IntArray3D {
public:
    IntArray3D() = default;
    IntArray3D(const IntArray3D&) = delete;
    IntArray3D& operator=(const IntArray3D&) = delete;
    virtual ~IntArray3D();

    // ni x nj x nk integers, all 0; storage kept when all extents are equal.
    void initialize(int ni, int nj, int nk);
    // Releases the storage; extents become 0.
    void release();
    // Element (i, j, k) lies at (i * nj + j) * nk + k: k varies fastest.
    std::int32_t& at(int i, int j, int k) {
        return data_[(static_cast<std::int64_t>(i) * nj_ + j) * nk_ + k];
    }
    std::int32_t at(int i, int j, int k) const {
        return data_[(static_cast<std::int64_t>(i) * nj_ + j) * nk_ + k];
    }
    std::int32_t* data() { return data_; }
    const std::int32_t* data() const { return data_; }
    int ni() const { return ni_; }
    int nj() const { return nj_; }
    int nk() const { return nk_; }

private:
    std::int32_t* data_ = nullptr;
    int ni_ = 0;
    int nj_ = 0;
    int nk_ = 0;
};

struct IntArray1D {
    std::int32_t* data = nullptr;
    int rows = 0;
    int cols = 0;

    // New storage of rows x cols integers, all -1. On failure the message
    // "memory failed to allocate in 'initialize' in IntArray1D type" goes to
    // standard output, no storage is kept, the extents stay and false returns.
    bool initialize(int rows, int cols);
    // Releases the storage (the owner calls this; the struct has no destructor).
    void release();
    std::int32_t& at(int r, int c) { return data[static_cast<std::int64_t>(r) * cols + c]; }
    std::int32_t at(int r, int c) const { return data[static_cast<std::int64_t>(r) * cols + c]; }
};

// Element count x width as bytes when it fits in 32 bits; -1 otherwise
// (negative extents included).
std::int64_t checkedByteSize(std::int64_t count, std::int64_t width);

}  // namespace quillet::codec
