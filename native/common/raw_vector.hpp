// A vector that skips the zero-fill: buffers sized once and then written in full do not pay for
// initialising their elements (nor for the first pass over fresh pages that it costs).
#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tesko {

// Asks for huge pages on the 2 MB-aligned part of a fresh buffer of several megabytes: arrays read
// at random (query results, the counting engine's tables) then cost one TLB entry per 2 MB instead
// of a page walk per access. A hint only; nothing changes where it is not honoured.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// An allocator whose value-initialisation leaves trivial elements uninitialised (and whose large
// buffers ask for huge pages).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using RawVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace tesko
