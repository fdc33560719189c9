// New NumPy arrays from native memory, without extra copies where possible.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstring>
#include <vector>

namespace tesko::py {

namespace nb = nanobind;

// Hands a vector's storage to a new 1-D NumPy array (no copy).
template <class T>
nb::object to_numpy(std::vector<T>&& v) {
    auto* owned = new std::vector<T>(std::move(v));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    size_t shape[1] = {owned->size()};
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), 1, shape, owner));
}

// The same for a vector with its own allocator.
template <class T, class A>
nb::object to_numpy(std::vector<T, A>&& v) {
    auto* owned = new std::vector<T, A>(std::move(v));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T, A>*>(p); });
    size_t shape[1] = {owned->size()};
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), 1, shape, owner));
}

// A new, uninitialised 1-D NumPy array of n elements; *data receives its buffer.
template <class T>
nb::object new_numpy(size_t n, T** data) {
    T* buf = static_cast<T*>(std::malloc(n ? n * sizeof(T) : 1));
    if (!buf) throw std::bad_alloc();
    // The capsule only keeps the pointer; GCC takes the const void* parameter for a read of the
    // still unwritten buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    nb::capsule owner(buf, [](void* p) noexcept { std::free(p); });
#pragma GCC diagnostic pop
    size_t shape[1] = {n};
    *data = buf;
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(buf, 1, shape, owner));
}

// A new 1-D NumPy array holding a copy of [data, data + n).
template <class T>
nb::object copy_numpy(const T* data, size_t n) {
    T* dst = nullptr;
    nb::object arr = new_numpy<T>(n, &dst);
    if (n) std::memcpy(dst, data, n * sizeof(T));
    return arr;
}

}  // namespace tesko::py
