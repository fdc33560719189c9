// Binding of convert_h5_to_prefix: any sliceable datasets (NumPy arrays, h5py datasets) are read
// chunk by chunk through Python slicing with the interpreter lock held; the core does the rest.
#include <nanobind/nanobind.h>

#include <limits>
#include <string>

#include "common/bind/convert.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"
#include "common/errors.hpp"
#include "indexes/write/csr_conversion.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Length of any Python object through len(). A negative result means Python raised, for example on
// an object without __len__, and that error is rethrown unchanged.
uint64_t length_of(nb::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return static_cast<uint64_t>(n);
}

// One dataset read as contiguous arrays of T, one slice at a time.
template <class T>
class SlicedDataset {
public:
    // The handles are borrowed, not owned. The dataset stays referenced by the binding call's
    // arguments, and convert and dtype by PyCsrSource's members, for as long as this object is
    // used.
    SlicedDataset(nb::handle ds, const char* name, nb::handle convert, nb::handle dtype)
        : ds_(ds), name_(name), convert_(convert), dtype_(dtype) {}
    // Reads the half-open range [begin, end) as ds[begin:end]; for example, read(0, 3) yields the
    // first three elements. The span points into view_, so it holds only until the next read on
    // this same dataset, which replaces the view.
    std::span<const T> read(uint64_t begin, uint64_t end) {
        // PySlice_New returns a new reference or null with a Python error set, hence steal
        // followed by the validity check.
        nb::object sl = nb::steal(PySlice_New(nb::int_(begin).ptr(), nb::int_(end).ptr(), nullptr));
        if (!sl.is_valid()) throw nb::python_error();
        // Indexing with a slice is what reads the range; for an h5py dataset that means a read
        // from the file.
        nb::object part = nb::steal(PyObject_GetItem(ds_.ptr(), sl.ptr()));
        if (!part.is_valid()) throw nb::python_error();
        // Values are checked before the dtype conversion, so an out-of-range value is reported
        // instead of being silently cast by ascontiguousarray.
        check_fits(part);
        // convert_ is numpy.ascontiguousarray and dtype_ is numpy.uint64 or numpy.uint32. The
        // result therefore has T's element type in one contiguous block, which the returned span
        // relies on.
        nb::object arr = convert_(part, "dtype"_a = dtype_);
        // Keeping the converted array in view_ keeps its memory alive after read returns.
        view_ = array_arg<T>(arr, name_);
        return {view_.data(), view_.size()};
    }

private:
    // Only integers that T holds are taken: a cast would truncate fractions and wrap negative or
    // too large values into other k-mers, offsets or cells.
    void check_fits(nb::handle part) {
        // The import is repeated on each call; after the first time Python serves it from its
        // module cache.
        nb::object np = nb::module_::import_("numpy");
        nb::object arr = np.attr("asarray")(part);
        // An empty slice is accepted without further checks, before min() and max() are called,
        // since NumPy has no minimum or maximum of an empty array.
        if (PyObject_Length(arr.ptr()) == 0) return;
        const auto text = [](nb::handle v) {
            nb::object s = nb::steal(PyObject_Str(v.ptr()));
            if (!s.is_valid()) throw nb::python_error();
            const char* c = PyUnicode_AsUTF8(s.ptr());
            if (!c) throw nb::python_error();
            return std::string(c);
        };
        // Only dtype kinds 'i' (signed) and 'u' (unsigned) pass. Float and bool arrays are refused
        // even when every value is whole.
        const std::string kind = text(arr.attr("dtype").attr("kind"));
        if (kind != "i" && kind != "u")
            throw ValueError(std::string(name_) + " must hold integers, got dtype " + text(arr.attr("dtype")));
        // min() and max() give NumPy scalars, and PyNumber_Long turns them into Python ints, so
        // the comparisons below are exact at any width, unsigned 64-bit included.
        nb::object lo = nb::steal(PyNumber_Long(arr.attr("min")().ptr()));
        nb::object hi = nb::steal(PyNumber_Long(arr.attr("max")().ptr()));
        if (!lo.is_valid() || !hi.is_valid()) throw nb::python_error();
        nb::object zero = nb::steal(PyLong_FromLong(0));
        // The upper bound is 4294967295 for uint32 and 18446744073709551615 for uint64.
        nb::object limit = nb::steal(PyLong_FromUnsignedLongLong(std::numeric_limits<T>::max()));
        // For example, a minimum of -1 gives "indices_ds holds -1, which is negative".
        if (PyObject_RichCompareBool(lo.ptr(), zero.ptr(), Py_LT) == 1)
            throw ValueError(std::string(name_) + " holds " + text(lo) + ", which is negative");
        if (PyObject_RichCompareBool(hi.ptr(), limit.ptr(), Py_GT) == 1)
            throw ValueError(std::string(name_) + " holds " + text(hi) + ", which does not fit " +
                             (sizeof(T) == 4 ? "uint32" : "uint64"));
    }

    // Borrowed handle to the caller's array or dataset.
    nb::handle ds_;
    const char* name_;
    nb::handle convert_, dtype_;
    // The last converted slice. Owning it keeps the memory behind the most recent span alive.
    ArrayArg<T> view_;
};

// Adapts the three Python columns to the CsrSource the core pulls from. The lengths are taken once
// at construction, and slices are read only when the core asks for them.
class PyCsrSource final : public CsrSource {
public:
    // Members initialise in declaration order, so numpy_, contiguous_ and the dtypes exist before
    // keys_, indptr_ and data_ receive their handles. Reordering the declarations would pass empty
    // handles.
    PyCsrSource(nb::handle indices, nb::handle indptr, nb::handle data)
        : numpy_(nb::module_::import_("numpy")),
          contiguous_(numpy_.attr("ascontiguousarray")),
          u64_(numpy_.attr("uint64")),
          u32_(numpy_.attr("uint32")),
          n_rows_(length_of(indices)),
          n_indptr_(length_of(indptr)),
          n_data_(length_of(data)),
          keys_(indices, "indices_ds", contiguous_, u64_),
          indptr_(indptr, "indptr_ds", contiguous_, u64_),
          data_(data, "data_ds", contiguous_, u32_) {}
    uint64_t n_rows() override { return n_rows_; }
    uint64_t n_indptr() override { return n_indptr_; }
    uint64_t n_data() override { return n_data_; }
    // Each span is valid only until the next request on the same column.
    std::span<const uint64_t> keys(uint64_t b, uint64_t e) override { return keys_.read(b, e); }
    std::span<const uint64_t> indptr(uint64_t b, uint64_t e) override { return indptr_.read(b, e); }
    std::span<const uint32_t> data(uint64_t b, uint64_t e) override { return data_.read(b, e); }

private:
    nb::object numpy_, contiguous_, u64_, u32_;
    uint64_t n_rows_, n_indptr_, n_data_;
    SlicedDataset<uint64_t> keys_, indptr_;
    SlicedDataset<uint32_t> data_;
};

// The CSR columns: NumPy arrays or h5py datasets, read in slices.
using U64Column = Obj<"numpy.typing.NDArray[numpy.uint64] | h5py.Dataset">;
using U32Column = Obj<"numpy.typing.NDArray[numpy.uint32] | h5py.Dataset">;

// Shared by both registered functions, which differ only in where cell_cap comes from.
Py<"tuple[int, int]"> convert(U64Column indices_ds, U64Column indptr_ds, U32Column data_ds, Str<"output_dir"> output_dir,
                              Int<int32_t> kmer_size, Int<int32_t> l_prefix, Int<uint64_t> n_cells,
                              Int<int32_t> chunk_size, Bool verbose, uint64_t cell_cap) {
    const std::string out_dir = output_dir;
    ConversionOptions o;
    o.kmer_size = kmer_size;
    o.l_prefix = l_prefix;
    o.n_cells = n_cells;
    o.chunk_size = chunk_size;
    o.verbose = verbose;
    o.cell_cap = cell_cap;
    // The options are checked before the datasets are touched, so bad options fail without any
    // read or len() call.
    check_conversion_options(o);

    // Construction calls len() on all three columns, so an object without a length fails here.
    PyCsrSource source(indices_ds.obj, indptr_ds.obj, data_ds.obj);
    PyHost host;
    // The core pulls slices from source during this call. Its counts of k-mers and buckets come
    // back to Python as a tuple.
    const ConversionResult r = convert_csr_to_prefix(source, out_dir, o, host);
    return nb::make_tuple(r.n_kmers, r.n_buckets);
}

}  // namespace

// Registers the public function and a variant whose cell cap is a parameter.
void register_csr_conversion(nb::module_& m) {
    m.def(
        "convert_h5_to_prefix",
        [](U64Column indices_ds, U64Column indptr_ds, U32Column data_ds, Str<"output_dir"> output_dir,
           Int<int32_t> kmer_size, Int<int32_t> l_prefix, Int<uint64_t> n_cells, Int<int32_t> chunk_size,
           Bool verbose) {
            // The public entry point always uses kConversionCellCap.
            return convert(indices_ds, indptr_ds, data_ds, output_dir, kmer_size, l_prefix, n_cells, chunk_size,
                           verbose, kConversionCellCap);
        },
        "indices_ds"_a, "indptr_ds"_a, "data_ds"_a, "output_dir"_a, "kmer_size"_a = 24, "l_prefix"_a = 12,
        "n_cells"_a = 0, "chunk_size"_a = 5000000, "verbose"_a = true,
        "Convert a k-mer-by-cell CSR matrix (k-mer code per row in ascending order, row offsets, cell "
        "identifiers; NumPy arrays or h5py datasets) into an index in output_dir. Returns (n_kmers, n_buckets).");
    // Same, with the per-window cell cap as a parameter (tests use a tiny one).
    m.def(
        "_convert_h5_to_prefix_capped",
        [](U64Column indices_ds, U64Column indptr_ds, U32Column data_ds, Str<"output_dir"> output_dir,
           Int<int32_t> kmer_size, Int<int32_t> l_prefix, Int<uint64_t> n_cells, Int<int32_t> chunk_size,
           Bool verbose, Int<uint64_t> cell_cap) {
            // The caller's cell_cap is passed through unchanged.
            return convert(indices_ds, indptr_ds, data_ds, output_dir, kmer_size, l_prefix, n_cells, chunk_size,
                           verbose, cell_cap);
        },
        "indices_ds"_a, "indptr_ds"_a, "data_ds"_a, "output_dir"_a, "kmer_size"_a, "l_prefix"_a, "n_cells"_a,
        "chunk_size"_a, "verbose"_a, "cell_cap"_a);
}

}  // namespace tesko::py
