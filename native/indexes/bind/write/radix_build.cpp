// Binding of the radix build: argument conversion and checks, then the native build without the
// interpreter lock (log lines and interrupt checks take it back briefly).
#include <nanobind/nanobind.h>

#include <string>

#include "common/bind/convert.hpp"
#include "common/errors.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"
#include "indexes/write/radix_build.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The pair arrays are read in place; None passes the type check and is refused here.
template <class T, Text Name>
using PairArray = Array<T, Name, ArrayOptions{.require_contiguous = true, .allow_none = true}>;

template <class T>
void require_array(const ArrayArg<T>& a, const char* name) {
    if (a.is_none()) {
        PyErr_Format(PyExc_ValueError, "Argument '%.200s' must be a numpy array, not None", name);
        throw nb::python_error();
    }
}

void build_index_radix_py(PairArray<uint64_t, "ak_arr"> kmers, PairArray<uint32_t, "ac_arr"> cells, Int<uint64_t> tp,
                          Str<"output_dir"> output_dir, Int<int32_t> kmer_size, Int<int32_t> l_prefix,
                          Int<int32_t> threads) {
    require_array(kmers, "ak_arr");
    require_array(cells, "ac_arr");
    const uint64_t n = tp;
    const std::string dir = output_dir;
    const int32_t k = kmer_size;
    const int32_t lp = l_prefix;
    const int32_t n_threads = threads;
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
    m.def("build_index_radix_py", &build_index_radix_py, "ak_arr"_a, "ac_arr"_a, "tp"_a, "output_dir"_a, "kmer_size"_a,
          "l_prefix"_a, nb::kw_only(), "threads"_a = 1,
          "Build an index in the existing directory output_dir from the first tp (k-mer code, cell) pairs.\n\n"
          "threads, keyword-only, shares the work among that many threads; the index is the same.");
}

}  // namespace tesko::py
