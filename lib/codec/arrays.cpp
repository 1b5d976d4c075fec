/*
 * Keeps a run of numbers as floats relative to one double offset: writing subtracts the offset and
 * narrows, reading widens and adds it back. All storage comes from one helper that signals failure
 * through a flag, and the methods differ in what they leave behind when it fails. The offset
 * belongs to the whole array, so it has to be set before the values that rely on it.
 */
#include "codec/arrays.h"

#include <cstring>
#include <new>

#include "api/report.h"
#include "codec/grid_arrays.h"

using quillet::codec::checkedByteSize;
namespace report = quillet::report;

namespace {

// New storage for n floats, zeroed unless told otherwise; nullptr for n == 0.
// Sets ok = false (and reports) when the storage cannot be had.
float* allocateFloats(long n, bool& ok, bool fromResize, bool zeroed = true) {
    ok = true;
    if (n == 0) return nullptr;
    if (n < 0 || checkedByteSize(n, sizeof(float)) < 0) {
        report::out("failed to allocate memory in DoubleArray1Doffset of size %ld\n", n);
        ok = false;
        return nullptr;
    }
    try {
        return zeroed ? new float[static_cast<std::size_t>(n)]() : new float[static_cast<std::size_t>(n)];
    } catch (const std::bad_alloc&) {
        if (fromResize) {
            report::message("Memory Allocation Failed in DoubleArray1Doffset::resize\r\n");
        } else {
            report::out("failed to allocate memory in DoubleArray1Doffset of size %ld\n", n);
        }
        ok = false;
        return nullptr;
    }
}

}  // namespace

DoubleArray1Doffset::DoubleArray1Doffset() : data_(nullptr), offset_(0.0), size_(0) {}

DoubleArray1Doffset::DoubleArray1Doffset(long n) : data_(nullptr), offset_(0.0), size_(0) {
    bool ok = false;
    data_ = allocateFloats(n, ok, false);
    if (ok) size_ = static_cast<int>(n);
}

DoubleArray1Doffset::~DoubleArray1Doffset() { delete[] data_; }

// The copy is filled before the old storage is freed, so when memory runs out the target keeps its
// values, size and offset.
DoubleArray1Doffset& DoubleArray1Doffset::operator=(const DoubleArray1Doffset& other) {
    if (this == &other) return *this;
    bool ok = false;
    float* copy = allocateFloats(other.size_, ok, false);
    if (!ok) return *this;
    if (other.size_ > 0) std::memcpy(copy, other.data_, sizeof(float) * static_cast<std::size_t>(other.size_));
    delete[] data_;
    data_ = copy;
    size_ = other.size_;
    offset_ = other.offset_;
    return *this;
}

// An unchanged size reuses the storage and only clears it. If new storage cannot be had the array
// ends up empty, whereas resize keeps the old content.
void DoubleArray1Doffset::initialize(long n) {
    if (n != size_) {
        bool ok = false;
        float* fresh = allocateFloats(n, ok, false);
        delete[] data_;
        data_ = fresh;
        size_ = ok ? static_cast<int>(n) : 0;
    } else if (size_ > 0) {
        std::memset(data_, 0, sizeof(float) * static_cast<std::size_t>(size_));
    }
    offset_ = 0.0;
}

bool DoubleArray1Doffset::resize(long n) {
    bool ok = false;
    // Left unzeroed because the copy and the memset below together fill every element. Growing
    // from 5 to 8 copies 5 floats and clears 3, and those 3 then read as the offset, which is
    // kept.
    float* fresh = allocateFloats(n, ok, true, false);
    if (!ok) return false;
    const long keep = n < size_ ? n : size_;
    if (keep > 0) std::memcpy(fresh, data_, sizeof(float) * static_cast<std::size_t>(keep));
    if (n > keep) std::memset(fresh + keep, 0, sizeof(float) * static_cast<std::size_t>(n - keep));
    delete[] data_;
    data_ = fresh;
    size_ = static_cast<int>(n);
    return true;
}

// With offset 100000000, the value 100000000.25 is stored as 0.25 and reads back exactly; a plain
// float would round it to 100000000.
void DoubleArray1Doffset::setVal(long i, double v) { data_[i] = static_cast<float>(v - offset_); }

double DoubleArray1Doffset::getVal(long i) const { return static_cast<double>(data_[i]) + offset_; }

// Stored floats are not adjusted, so changing the offset shifts every value already held.
void DoubleArray1Doffset::setOffset(double o) { offset_ = o; }

double DoubleArray1Doffset::getOffset() const { return offset_; }

long DoubleArray1Doffset::getSize() const { return size_; }

long DoubleArray1Doffset::getIndex1Size() const { return size_; }

void DoubleArray1Doffset::setToValue(double v) {
    const float f = static_cast<float>(v - offset_);
    for (int i = 0; i < size_; ++i) data_[i] = f;
}
