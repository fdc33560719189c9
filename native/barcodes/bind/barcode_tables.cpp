// create_spatial_index / create_singlecell_index: the core reads the file, Python encodes barcodes.
#include <nanobind/nanobind.h>

#include "barcodes/barcode_tables.hpp"
#include "barcodes/bind/companions.hpp"
#include "common/bind/convert.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"

namespace tesko::py {

namespace {

using barcodes::SpatialIndex;

// Encodes barcode text through the Python encode_kmer global and converts the result to a uint64
// code.
class PyBarcodeEncoder final : public barcodes::BarcodeEncoder {
public:
    uint64_t encode(std::string_view text) override {
        // Strict ASCII decoding: a non-ASCII byte raises UnicodeDecodeError, which surfaces as a
        // Python error.
        nb::object s = nb::steal(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
        if (!s.is_valid()) throw nb::python_error();
        // Looked up per call so that a replaced global takes effect.
        nb::object code = companion_global("encode_kmer")(s);
        return int_arg<uint64_t>(code);
    }
};

template <class Fill>
Py<"SpatialIndex"> build(const std::string& path, Fill fill) {
    // The SpatialIndex is constructed as a Python object first, so the filled index is owned by
    // that object; if fill throws, the object is dropped.
    nb::object result = nb::type<SpatialIndex>()();
    PyBarcodeEncoder encoder;
    PyHost host;
    // fill receives a reference into the Python object, so nothing is copied when it is returned.
    fill(nb::cast<SpatialIndex&>(result), path, encoder, host);
    return result;
}

}  // namespace

void register_barcode_tables(nb::module_& m) {
    m.def(
        "create_spatial_index",
        [](AsciiPath<"spatial_barcode_file"> file) { return build(file.get(), barcodes::fill_spatial_index); },
        nb::arg("spatial_barcode_file"),
        "SpatialIndex from a comma/tab separated table (header line; barcode, x, y). Identifiers are "
        "0-based row numbers and index the float coordinates.");
    m.def(
        "create_singlecell_index",
        [](AsciiPath<"whitelist_file"> file) { return build(file.get(), barcodes::fill_singlecell_index); },
        nb::arg("whitelist_file"),
        "SpatialIndex from a barcode whitelist (header line, then one barcode per line). Identifiers "
        "are 1-based line numbers; 0 stays free for absent barcodes.");
}

}  // namespace tesko::py
