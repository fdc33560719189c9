// Binding of the k-way merge build.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/bind/convert.hpp"
#include "common/bind/py_host.hpp"
#include "indexes/write/kway_merge.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

void build_from_sorted_chunks_py(nb::handle chunk_paths, nb::handle output_dir, nb::handle kmer_size,
                                 nb::handle l_prefix, nb::handle n_cells, nb::handle verbose,
                                 nb::handle on_progress) {
    check_list(chunk_paths, "chunk_paths");
    if (chunk_paths.is_none()) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        throw nb::python_error();
    }
    std::vector<std::string> paths;
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(chunk_paths.ptr()));
    paths.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        nb::handle item = PyList_GET_ITEM(chunk_paths.ptr(), static_cast<Py_ssize_t>(i));
        paths.push_back(str_arg(item, "chunk_paths"));
    }
    const std::string dir = str_arg(output_dir, "output_dir");
    const int32_t k = int_arg<int32_t>(kmer_size);
    const int32_t p = int_arg<int32_t>(l_prefix);
    const uint64_t cells = int_arg<uint64_t>(n_cells);
    (void)bool_arg(verbose);  // accepted; the log lines do not depend on it
    PyHost host("PrefixIndex.build");
    host.set_progress_callback(on_progress);
    nb::gil_scoped_release unlocked;
    build_from_sorted_chunks(paths, dir, k, p, cells, host);
}

}  // namespace

void register_kway_merge(nb::module_& m) {
    m.def("build_from_sorted_chunks", &build_from_sorted_chunks_py, "chunk_paths"_a.none(), "output_dir"_a.none(),
          "kmer_size"_a.none() = 24, "l_prefix"_a.none() = 12, "n_cells"_a.none() = 0, "verbose"_a.none() = false,
          nb::kw_only(), "on_progress"_a.none() = nb::none(),
          nb::sig("def build_from_sorted_chunks(chunk_paths: list[str], output_dir: str, kmer_size: int = 24, "
                  "l_prefix: int = 12, n_cells: int = 0, verbose: bool = False, *, "
                  "on_progress: collections.abc.Callable[[str, int, int], object] | None = None) -> None"),
          "Merge sorted chunk files into one prefix index directory, streaming.\n\n"
          "on_progress, keyword-only, is called as on_progress(\"merging\", pairs merged, pairs in all)\n"
          "at the merge's progress points.");
}

}  // namespace tesko::py
