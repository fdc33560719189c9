// Python face of SpatialIndex. The class is bound directly so that other extension modules can
// take a SpatialIndex& from the Python object (nb::cast / nb::inst_ptr) and call it natively.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdlib>
#include <cstring>

#include "barcodes/spatial_index.hpp"
#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"

namespace tesko::py {

namespace {

using barcodes::SpatialIndex;

// A new (n, 2) array holding a copy of n coordinate pairs of element type T.
template <class T, class Pair>
nb::object pairs_to_numpy(const std::vector<Pair>& pairs) {
    static_assert(sizeof(Pair) == 2 * sizeof(T));
    size_t n = pairs.size();
    T* buf = static_cast<T*>(std::malloc(n ? n * sizeof(Pair) : 1));
    if (!buf) throw std::bad_alloc();
    nb::capsule owner(buf, [](void* p) noexcept { std::free(p); });
    if (n) std::memcpy(buf, pairs.data(), n * sizeof(Pair));
    size_t shape[2] = {n, 2};
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<2>>(buf, 2, shape, owner));
}

}  // namespace

void register_spatial_index(nb::module_& m) {
    auto cls = nb::class_<SpatialIndex>(m, "SpatialIndex",
                                        "Barcode dictionary: barcode code -> cell identifier, with coordinates.");
    cls.def(nb::init<>());
    cls.def(
        "lookup", [](const SpatialIndex& self, nb::handle key) { return self.lookup(int_arg<uint64_t>(key)); },
        nb::arg("key").none(), nb::sig("def lookup(self, key: int) -> int"), "Identifier of a barcode code; 0 when the code is not in the index.");
    cls.def("num_items", &SpatialIndex::num_items, "Number of distinct barcodes.");
    cls.def("__len__", &SpatialIndex::num_items);
    cls.def(
        "__contains__", [](const SpatialIndex& self, nb::handle key) { return self.contains(int_arg<uint64_t>(key)); },
        nb::arg("key").none(), nb::sig("def __contains__(self, key: int) -> bool"));
    cls.def(
        "get_coords", [](const SpatialIndex& self) { return pairs_to_numpy<float>(self.coords()); },
        nb::sig("def get_coords(self) -> numpy.typing.NDArray[numpy.float32]"),
        "Float coordinates as a new (N, 2) float32 array; row i belongs to identifier i.");
    cls.def(
        "get_coords_stomics", [](const SpatialIndex& self) { return pairs_to_numpy<uint16_t>(self.coords_stomics()); },
        nb::sig("def get_coords_stomics(self) -> numpy.typing.NDArray[numpy.uint16]"),
        "STOmics coordinates as a new (N, 2) uint16 array; row i belongs to identifier i.");
    cls.def(
        "save_binary", [](const SpatialIndex& self, nb::handle filename) {
            self.save_binary(ascii_or_bytes_path(filename, "filename"));
        },
        nb::arg("filename").none(), nb::sig("def save_binary(self, filename: str | bytes) -> None"),
        "Writes the barcodes with their float coordinates to a file that load_binary reads back.");
    cls.def(
        "load_binary",
        [](SpatialIndex& self, nb::handle filename) { self.load_binary(ascii_or_bytes_path(filename, "filename")); },
        nb::arg("filename").none(), nb::sig("def load_binary(self, filename: str | bytes) -> None"),
        "Replaces the dictionary by a file written by save_binary (nothing changes when the file is bad).");
    cls.def(
        "load_binary_stomics",
        [](SpatialIndex& self, nb::handle filename, nb::handle barcode_length) {
            int32_t length = int_arg<int32_t>(barcode_length);
            std::string path = ascii_or_bytes_path(filename, "filename");
            self.load_binary_stomics(path, length);
        },
        nb::arg("filename").none(), nb::arg("barcode_length").none() = 25,
        nb::sig("def load_binary_stomics(self, filename: str | bytes, barcode_length: int = 25) -> None"),
        "Replaces the dictionary by a STOmics barcode file of barcode_length-base barcodes.");
    no_pickle(cls);
}

}  // namespace tesko::py
