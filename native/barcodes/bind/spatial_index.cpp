// Python face of SpatialIndex. The class is bound directly so that other extension modules can
// take a SpatialIndex& from the Python object (nb::cast / nb::inst_ptr) and call it natively.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdlib>
#include <cstring>

#include "barcodes/spatial_index.hpp"
#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/typed_args.hpp"

namespace tesko::py {

namespace {

using barcodes::SpatialIndex;

// A new (n, 2) array holding a copy of n coordinate pairs of element type T.
template <class T, class Pair>
Py<numpy_text<T>::value> pairs_to_numpy(const std::vector<Pair>& pairs) {
    // The copy treats each Pair as two packed T values, so a pair must have no padding.
    static_assert(sizeof(Pair) == 2 * sizeof(T));
    size_t n = pairs.size();
    // malloc(0) may return null, so at least one byte is allocated for an empty index and null
    // always means failure.
    T* buf = static_cast<T*>(std::malloc(n ? n * sizeof(Pair) : 1));
    if (!buf) throw std::bad_alloc();
    // The capsule takes ownership right away, freeing buf if a later step throws or when the NumPy
    // array is collected.
    nb::capsule owner(buf, [](void* p) noexcept { std::free(p); });
    if (n) std::memcpy(buf, pairs.data(), n * sizeof(Pair));
    // Row-major (n, 2): row i holds the two values of pair i.
    size_t shape[2] = {n, 2};
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<2>>(buf, 2, shape, owner));
}

}  // namespace

void register_spatial_index(nb::module_& m) {
    auto cls = nb::class_<SpatialIndex>(m, "SpatialIndex",
                                        "Barcode dictionary: barcode code -> cell identifier, with coordinates.");
    // Default construction gives an empty index, ready for the fill functions or load_binary.
    cls.def(nb::init<>());
    cls.def(
        "lookup", [](const SpatialIndex& self, Int<uint64_t> key) { return self.lookup(key); }, nb::arg("key"),
        "Identifier of a barcode code; 0 when the code is not in the index.");
    cls.def("num_items", &SpatialIndex::num_items, "Number of distinct barcodes.");
    cls.def("__len__", &SpatialIndex::num_items);
    cls.def(
        "__contains__", [](const SpatialIndex& self, Int<uint64_t> key) { return self.contains(key); }, nb::arg("key"));
    // Each call copies the coordinates, so changes to the returned array do not reach the index.
    cls.def(
        "get_coords", [](const SpatialIndex& self) { return pairs_to_numpy<float>(self.coords()); },
        "Float coordinates as a new (N, 2) float32 array; row i belongs to identifier i.");
    cls.def(
        "get_coords_stomics", [](const SpatialIndex& self) { return pairs_to_numpy<uint16_t>(self.coords_stomics()); },
        "STOmics coordinates as a new (N, 2) uint16 array; row i belongs to identifier i.");
    cls.def(
        "save_binary", [](const SpatialIndex& self, AsciiPath<"filename", true> filename) {
            self.save_binary(filename.get());
        },
        nb::arg("filename"),
        "Writes the barcodes with their float coordinates to a file that load_binary reads back.");
    cls.def(
        "load_binary",
        [](SpatialIndex& self, AsciiPath<"filename", true> filename) { self.load_binary(filename.get()); },
        nb::arg("filename"),
        "Replaces the dictionary by a file written by save_binary (nothing changes when the file is bad).");
    cls.def(
        "load_binary_stomics",
        [](SpatialIndex& self, AsciiPath<"filename", true> filename, Int<int32_t> barcode_length) {
            self.load_binary_stomics(filename.get(), barcode_length);
        },
        nb::arg("filename"), nb::arg("barcode_length") = 25,
        "Replaces the dictionary by a STOmics barcode file of barcode_length-base barcodes.");
    no_pickle(cls);
}

}  // namespace tesko::py
