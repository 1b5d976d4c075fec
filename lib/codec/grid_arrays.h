// The tables of a tile grid: DoubleArray2D (one double per tile) and
// IntArray1D (one integer per tile), both rows x cols, row-major. They own
// their storage in standard containers and move like them. Indices are not
// checked. A table whose byte size does not fit in 32 bits cannot be had:
// initialize() then fails with noMemory and leaves the table as it was.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"

namespace quillet::codec {

class DoubleArray2D {
public:
    // rows x cols doubles, all 0.0.
    core::Outcome initialize(int rows, int cols);
    double& at(int r, int c) {
        return data_[static_cast<std::size_t>(static_cast<std::int64_t>(r) * cols_ + c)];
    }
    double at(int r, int c) const {
        return data_[static_cast<std::size_t>(static_cast<std::int64_t>(r) * cols_ + c)];
    }
    double* data() { return data_.data(); }
    const double* data() const { return data_.data(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

private:
    std::vector<double> data_;
    int rows_ = 0;
    int cols_ = 0;
};

class IntArray1D {
public:
    // rows x cols integers, all -1. A size that cannot be had also writes
    // "memory failed to allocate in 'initialize' in IntArray1D type" to
    // standard output.
    core::Outcome initialize(int rows, int cols);
    std::int32_t& at(int r, int c) {
        return data_[static_cast<std::size_t>(static_cast<std::int64_t>(r) * cols_ + c)];
    }
    std::int32_t at(int r, int c) const {
        return data_[static_cast<std::size_t>(static_cast<std::int64_t>(r) * cols_ + c)];
    }
    std::int32_t* data() { return data_.data(); }
    const std::int32_t* data() const { return data_.data(); }
    bool empty() const { return data_.empty(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

private:
    std::vector<std::int32_t> data_;
    int rows_ = 0;
    int cols_ = 0;
};

}  // namespace quillet::codec
