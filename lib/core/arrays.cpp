/*
 * Owns one block of floats that are read and written relative to a double offset. Every block
 * comes from allocateFloats, whose ok flag tells the callers whether to adopt the result. Copying
 * and resizing fill the new block before the old one is let go, while initialize gives up the old
 * contents even when allocation fails. An empty array holds a null pointer and size 0, so the bulk
 * operations test the size before touching memory.
 */
#include "core/arrays.h"

#include <cstdlib>
#include <cstring>

#include "core/byte_size.h"
#include "core/report.h"
#include "platform/platform.h"

using quillet::core::checkedByteSize;
namespace core = quillet::core;

namespace {

using Storage = std::unique_ptr<float[], DoubleArray1Doffset::Release>;

// New storage for n floats, all 0; nullptr for n == 0. Sets ok = false (and
// reports) when the storage cannot be had. Large blocks come from fresh pages,
// which are zero without being written.
Storage allocateFloats(long n, bool& ok, bool fromResize) {
    ok = true;
    // Null with ok true is a valid empty result, so callers must test ok and not the pointer.
    if (n == 0) return nullptr;
    // With 4-byte floats the largest accepted n is 1073741823; one more would need 2^32 bytes.
    // Every accepted n therefore fits the int that holds the size.
    if (n < 0 || checkedByteSize(n, sizeof(float)) < 0) {
        core::out("failed to allocate memory in DoubleArray1Doffset of size %ld\n", n);
        ok = false;
        return nullptr;
    }
    Storage storage(static_cast<float*>(std::calloc(static_cast<std::size_t>(n), sizeof(float))));
    if (!storage) {
        if (fromResize) {
            core::message("Memory Allocation Failed in DoubleArray1Doffset::resize\r\n");
        } else {
            core::out("failed to allocate memory in DoubleArray1Doffset of size %ld\n", n);
        }
        ok = false;
    } else {
        quillet::platform::adviseHugePages(storage.get(), static_cast<std::size_t>(n) * sizeof(float));
    }
    return storage;
}

}  // namespace

void DoubleArray1Doffset::Release::operator()(float* p) const noexcept { std::free(p); }

DoubleArray1Doffset::DoubleArray1Doffset() : offset_(0.0), size_(0) {}

DoubleArray1Doffset::DoubleArray1Doffset(long n) : offset_(0.0), size_(0) {
    bool ok = false;
    data_ = allocateFloats(n, ok, false);
    if (ok) size_ = static_cast<int>(n);
}

DoubleArray1Doffset::~DoubleArray1Doffset() = default;

DoubleArray1Doffset::DoubleArray1Doffset(DoubleArray1Doffset&& other) noexcept
    : data_(std::move(other.data_)), offset_(other.offset_), size_(other.size_) {
    other.offset_ = 0.0;
    other.size_ = 0;
}

DoubleArray1Doffset& DoubleArray1Doffset::operator=(DoubleArray1Doffset&& other) noexcept {
    // Without this test a self-move would keep the block but zero the size below.
    if (this == &other) return *this;
    data_ = std::move(other.data_);
    offset_ = other.offset_;
    size_ = other.size_;
    other.offset_ = 0.0;
    other.size_ = 0;
    return *this;
}

DoubleArray1Doffset& DoubleArray1Doffset::operator=(const DoubleArray1Doffset& other) {
    if (this == &other) return *this;
    bool ok = false;
    Storage copy = allocateFloats(other.size_, ok, false);
    if (!ok) return *this;
    if (other.size_ > 0)
        std::memcpy(copy.get(), other.data(), sizeof(float) * static_cast<std::size_t>(other.size_));
    data_ = std::move(copy);
    size_ = other.size_;
    offset_ = other.offset_;
    return *this;
}

void DoubleArray1Doffset::initialize(long n) {
    if (n != size_) {
        bool ok = false;
        data_ = allocateFloats(n, ok, false);
        size_ = ok ? static_cast<int>(n) : 0;
    } else if (size_ > 0) {
        // A kept block still holds old values, whereas a new one arrives zeroed.
        std::memset(data_.get(), 0, sizeof(float) * static_cast<std::size_t>(size_));
    }
    offset_ = 0.0;
}

bool DoubleArray1Doffset::resize(long n) {
    bool ok = false;
    Storage fresh = allocateFloats(n, ok, true);
    if (!ok) return false;
    // Growing from 5 to 8 copies 5 values; the last three stay 0 and so read as the offset.
    const long keep = n < size_ ? n : size_;
    if (keep > 0) std::memcpy(fresh.get(), data_.get(), sizeof(float) * static_cast<std::size_t>(keep));
    data_ = std::move(fresh);
    size_ = static_cast<int>(n);
    return true;
}

// Subtracting in double before narrowing keeps small differences: 5000000.25 with offset 5000000
// stores 0.25, while floats of that magnitude step by 0.5.
void DoubleArray1Doffset::setVal(long i, double v) { data_[i] = static_cast<float>(v - offset_); }

double DoubleArray1Doffset::getVal(long i) const { return static_cast<double>(data_[i]) + offset_; }

// Stored floats are not converted: 0.25 under offset 100 reads 100.25, and 200.25 once the offset
// is 200.
void DoubleArray1Doffset::setOffset(double o) { offset_ = o; }

double DoubleArray1Doffset::getOffset() const { return offset_; }

long DoubleArray1Doffset::getSize() const { return size_; }

long DoubleArray1Doffset::getIndex1Size() const { return size_; }

void DoubleArray1Doffset::setToValue(double v) {
    const float f = static_cast<float>(v - offset_);
    for (int i = 0; i < size_; ++i) data_[i] = f;
}
