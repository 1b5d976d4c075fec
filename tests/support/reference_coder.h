// The straightforward reference coder of blocks, for tests: a dense cell
// array of 27-bit masks per block, encoded point by point, written and read
// cell by cell, decoded cell by cell. The library's sparse path must give the
// same masks, bytes and points in the same order; tests hold the two
// against each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/tile_grid.h"
#include "core/arrays.h"

namespace quillet::reference {

using codec::GridBox;

// ni x nj x nk masks; element (i, j, k) lies at (i * nj + j) * nk + k.
// initialize() raises std::bad_alloc for negative extents or a byte size
// beyond 32 bits, as no such array can be had.
class IntArray3D {
public:
    void initialize(int ni, int nj, int nk);
    std::int32_t& at(int i, int j, int k) { return data_[index(i, j, k)]; }
    std::int32_t at(int i, int j, int k) const { return data_[index(i, j, k)]; }
    std::int32_t* data() { return data_.data(); }
    const std::int32_t* data() const { return data_.data(); }
    int ni() const { return ni_; }
    int nj() const { return nj_; }
    int nk() const { return nk_; }

private:
    std::size_t index(int i, int j, int k) const {
        return static_cast<std::size_t>((static_cast<std::int64_t>(i) * nj_ + j) * nk_ + k);
    }
    std::vector<std::int32_t> data_;
    int ni_ = 0, nj_ = 0, nk_ = 0;
};

// Lower corners of the cells along each axis: xn[i] = (double) i * dx + x0.
struct NodeCoordinates {
    std::vector<double> xn, yn, zn;
};
NodeCoordinates nodeCoordinates(const GridBox& box);

// 1 ... 27: (da * 3 + db) * 3 + dc + 1 with each digit trunc((offset + 1e-8) / s),
// a digit of 3 placed in digit 2.
int subcellCode(double a, double b, double c, double s);

// Initialises cells to (nx + 1, ny + 1, nz + 1) and ORs in the sub-cell bit
// of every point inside the box.
void encodeBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                 int count, const GridBox& box, IntArray3D& cells);
void encodeBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                 const GridBox& box, IntArray3D& cells);

// Appends the points of the cells, ix outermost, iz innermost, growing the
// arrays by the library's step; false when they could not grow.
bool decodeBlock(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z,
                 const IntArray3D& cells, const GridBox& box, int& count);

// The block file of the cells, and back (cells must have the box's extents).
bool writeBlockData(const std::string& path, const IntArray3D& cells, const GridBox& box);
bool readBlockData(const std::string& path, const GridBox& box, IntArray3D& cells);

}  // namespace quillet::reference
