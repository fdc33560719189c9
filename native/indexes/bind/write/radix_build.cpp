// Binding of the radix build: argument conversion and checks, then the native build without the
// interpreter lock (log lines and interrupt checks take it back briefly).
#include <nanobind/nanobind.h>

#include <string>

#include "common/bind/convert.hpp"
#include "common/errors.hpp"
#include "common/bind/py_host.hpp"
#include "indexes/write/radix_build.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

template <class T>
ArrayArg<T> pair_array(nb::handle obj, const char* name) {
    ArrayOptions opts;
    opts.require_contiguous = true;
    opts.allow_none = true;
    ArrayArg<T> a = array_arg<T>(obj, name, opts);
    if (a.is_none()) {
        PyErr_Format(PyExc_ValueError, "Argument '%.200s' must be a numpy array, not None", name);
        throw nb::python_error();
    }
    return a;
}

void build_index_radix_py(nb::handle ak_arr, nb::handle ac_arr, nb::handle tp, nb::handle output_dir,
                          nb::handle kmer_size, nb::handle l_prefix, nb::handle threads) {
    ArrayArg<uint64_t> kmers = pair_array<uint64_t>(ak_arr, "ak_arr");
    ArrayArg<uint32_t> cells = pair_array<uint32_t>(ac_arr, "ac_arr");
    const uint64_t n = int_arg<uint64_t>(tp);
    const std::string dir = str_arg(output_dir, "output_dir");
    const int32_t k = int_arg<int32_t>(kmer_size);
    const int32_t lp = int_arg<int32_t>(l_prefix);
    const int32_t n_threads = int_arg<int32_t>(threads);
    if (n_threads < 1) throw tesko::ValueError("threads must be at least 1, got " + std::to_string(n_threads));
    if (n > kmers.size() || n > cells.size()) {
        PyErr_Format(PyExc_ValueError, "tp=%llu exceeds the array lengths (ak_arr %zu, ac_arr %zu)",
                     static_cast<unsigned long long>(n), kmers.size(), cells.size());
        throw nb::python_error();
    }
    PyHost host;
    nb::gil_scoped_release unlocked;
    tesko::build_index_radix(kmers.data(), cells.data(), n, dir, k, lp, host, n_threads);
}

}  // namespace

void register_radix_build(nb::module_& m) {
    m.def("build_index_radix_py", &build_index_radix_py, "ak_arr"_a.none(), "ac_arr"_a.none(), "tp"_a.none(),
          "output_dir"_a.none(), "kmer_size"_a.none(), "l_prefix"_a.none(), nb::kw_only(), "threads"_a.none() = 1,
          nb::sig("def build_index_radix_py(ak_arr: numpy.typing.NDArray[numpy.uint64], "
                  "ac_arr: numpy.typing.NDArray[numpy.uint32], tp: int, output_dir: str, kmer_size: int, "
                  "l_prefix: int, *, threads: int = 1) -> None"),
          "Build an index in the existing directory output_dir from the first tp (k-mer code, cell) pairs.\n\n"
          "threads, keyword-only, shares the work among that many threads; the index is the same.");
}

}  // namespace tesko::py
