// DoubleArray1Doffset: one coordinate of every point of a cloud, each stored
// as a 32-bit float relative to one double offset per array, so that large
// projected coordinates keep their precision at half the memory of doubles.
// Counts are 32-bit: a count outside 0 ... 2^31 - 1, or a byte size beyond
// 32 bits, is an allocation failure. Indices are not checked. No member throws.
#pragma once

#include <memory>

#define QZ_ARRAY_EXPORT __attribute__((visibility("default")))

class QZ_ARRAY_EXPORT DoubleArray1Doffset {
public:
    DoubleArray1Doffset();
    // Storage for n floats, all 0, offset 0. When the storage cannot be had
    // the array is left empty (size 0) and the failure is reported.
    explicit DoubleArray1Doffset(long n);
    ~DoubleArray1Doffset();
    // An independent copy; on allocation failure the target is left unchanged.
    DoubleArray1Doffset& operator=(const DoubleArray1Doffset& other);
    // Takes over the other's storage and offset; the other is left empty.
    DoubleArray1Doffset(DoubleArray1Doffset&& other) noexcept;
    DoubleArray1Doffset& operator=(DoubleArray1Doffset&& other) noexcept;

    // n floats, all 0, offset 0; the storage is kept when n equals the size.
    // On allocation failure the array is left empty.
    void initialize(long n);
    // New storage of n floats keeping the first min(size, n) values and the
    // offset; elements past the old size are 0. False (array unchanged) when
    // the storage cannot be had.
    bool resize(long n);
    // Element i is stored as (float)(v - offset) and read as (double)float + offset.
    void setVal(long i, double v);
    double getVal(long i) const;
    void setOffset(double o);
    double getOffset() const;
    long getSize() const;
    long getIndex1Size() const;
    void setToValue(double v);

    DoubleArray1Doffset(const DoubleArray1Doffset&) = delete;

    // Direct access for bulk loops inside the library (same storage rule as
    // setVal and getVal).
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }

    // Releases storage from the array's allocator (calloc, so that large
    // zeroed arrays cost nothing until their pages are written).
    struct Release {
        void operator()(float* p) const noexcept;
    };

private:
    std::unique_ptr<float[], Release> data_;
    double offset_;
    int size_;
};
