// An allocator whose elements are left uninitialised when a vector grows
// without a value: tables of one entry per point are written in full on the
// worker threads, and their first touch is spread over them, not made
// beforehand on one thread. Large tables are advised onto huge pages.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace quillet::core {

template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        platform::adviseHugePages(p, n * sizeof(T));
        return p;
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace quillet::core
