// Binding of the k-way merge build.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/bind/convert.hpp"
#include "common/bind/py_host.hpp"
#include "common/file_io.hpp"
#include "indexes/write/index_parts.hpp"
#include "indexes/write/index_writer.hpp"
#include "indexes/write/kway_merge.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

std::vector<std::string> str_list(nb::handle list, const char* name) {
    check_list(list, name);
    if (list.is_none()) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        throw nb::python_error();
    }
    std::vector<std::string> paths;
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(list.ptr()));
    paths.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        nb::handle item = PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i));
        paths.push_back(str_arg(item, name));
    }
    return paths;
}

void build_from_sorted_chunks_py(nb::handle chunk_paths, nb::handle output_dir, nb::handle kmer_size,
                                 nb::handle l_prefix, nb::handle n_cells, nb::handle verbose,
                                 nb::handle on_progress, nb::handle threads_arg, nb::handle parts_dir,
                                 nb::handle cell_list_step) {
    const std::vector<std::string> paths = str_list(chunk_paths, "chunk_paths");
    const std::string dir = str_arg(output_dir, "output_dir");
    const int32_t k = int_arg<int32_t>(kmer_size);
    const int32_t p = int_arg<int32_t>(l_prefix);
    const uint64_t cells = int_arg<uint64_t>(n_cells);
    (void)bool_arg(verbose);  // accepted; the log lines do not depend on it
    PyHost host("PrefixIndex.build");
    host.set_progress_callback(on_progress);
    const int threads = int_arg<int32_t>(threads_arg);
    const int64_t step = int_arg<int64_t>(cell_list_step);
    if (step < 0 || step > tesko::kMaxCellListStep)
        throw tesko::ValueError("cell_list_step must be between 0 and " + std::to_string(tesko::kMaxCellListStep) +
                                ", got " + std::to_string(step));
    if (threads > 1) {
        const std::string parts = parts_dir.is_none() ? path_join(dir, ".tesko-merge-parts")
                                                      : str_arg(parts_dir, "parts_dir");
        nb::gil_scoped_release unlocked;
        build_from_sorted_chunks_threaded(paths, dir, parts, k, p, cells, threads, host);
        return;
    }
    nb::gil_scoped_release unlocked;
    build_from_sorted_chunks(paths, dir, k, p, cells, host, static_cast<uint32_t>(step));
}

nb::list plan_merge_ranges_py(nb::handle chunk_paths, nb::handle kmer_size_arg, nb::handle l_prefix_arg,
                              nb::handle n_ranges_arg) {
    const std::vector<std::string> paths = str_list(chunk_paths, "chunk_paths");
    const int kmer_size = int_arg<int32_t>(kmer_size_arg), l_prefix = int_arg<int32_t>(l_prefix_arg);
    const size_t n_ranges = int_arg<uint32_t>(n_ranges_arg);
    std::vector<uint64_t> bounds;
    {
        nb::gil_scoped_release unlocked;
        bounds = plan_prefix_ranges(paths, kmer_size, l_prefix, n_ranges);
    }
    nb::list out;
    for (uint64_t b : bounds) out.append(b);
    return out;
}

uint64_t merge_chunk_range_py(nb::handle chunk_paths, nb::handle part_dir_arg, nb::handle kmer_size_arg,
                              nb::handle l_prefix_arg, nb::handle lo_arg, nb::handle hi_arg) {
    const int kmer_size = int_arg<int32_t>(kmer_size_arg), l_prefix = int_arg<int32_t>(l_prefix_arg);
    const uint64_t lo = int_arg<uint64_t>(lo_arg), hi = int_arg<uint64_t>(hi_arg);
    const std::vector<std::string> paths = str_list(chunk_paths, "chunk_paths");
    const std::string part_dir = str_arg(part_dir_arg, "part_dir");
    PyHost host("PrefixIndex.build");
    nb::gil_scoped_release unlocked;
    return merge_chunk_range(paths, checked_path(part_dir), kmer_size, l_prefix, lo, hi, host).n_kmers;
}

uint64_t join_index_parts_py(nb::handle part_dirs, nb::handle output_dir_arg, nb::handle kmer_size_arg,
                             nb::handle l_prefix_arg, nb::handle n_cells_arg) {
    const int kmer_size = int_arg<int32_t>(kmer_size_arg), l_prefix = int_arg<int32_t>(l_prefix_arg);
    const uint64_t n_cells = int_arg<uint64_t>(n_cells_arg);
    const std::vector<std::string> parts = str_list(part_dirs, "part_dirs");
    const std::string output_dir = str_arg(output_dir_arg, "output_dir");
    const int l_suffix = kmer_size - l_prefix;
    check_geometry(kmer_size, l_prefix, l_suffix, false);
    const IndexGeometry g{kmer_size, l_prefix, l_suffix};
    PyHost host("PrefixIndex.build");
    nb::gil_scoped_release unlocked;
    return join_index_parts(parts, checked_path(output_dir), g, [&](const IndexCounts& c) {
        IndexCounts with_cells = c;
        with_cells.n_cells = n_cells;
        return meta_json_text(g, with_cells);
    }, host).n_kmers;
}

}  // namespace

void register_kway_merge(nb::module_& m) {
    m.def("build_from_sorted_chunks", &build_from_sorted_chunks_py, "chunk_paths"_a.none(), "output_dir"_a.none(),
          "kmer_size"_a.none() = 24, "l_prefix"_a.none() = 12, "n_cells"_a.none() = 0, "verbose"_a.none() = false,
          nb::kw_only(), "on_progress"_a.none() = nb::none(), "threads"_a.none() = 1, "parts_dir"_a.none() = nb::none(),
          "cell_list_step"_a.none() = 0,
          nb::sig("def build_from_sorted_chunks(chunk_paths: list[str], output_dir: str, kmer_size: int = 24, "
                  "l_prefix: int = 12, n_cells: int = 0, verbose: bool = False, *, "
                  "on_progress: collections.abc.Callable[[str, int, int], object] | None = None, "
                  "threads: int = 1, parts_dir: str | None = None, cell_list_step: int = 0) -> None"),
          "Merge sorted chunk files into one prefix index directory, streaming.\n\n"
          "on_progress, keyword-only, is called as on_progress(\"merging\", pairs merged, pairs in all)\n"
          "at the merge's progress points. threads > 1 merges ranges of prefixes at once into parts\n"
          "under parts_dir (default: a hidden folder in output_dir, removed afterwards) and joins them:\n"
          "the same index, byte for byte. cell_list_step > 0 has a one-thread merge also write\n"
          "\"cell_list_offsets.bin\" (every cell_list_step-th cell list) while its buckets are written.");
    m.def("plan_merge_ranges", &plan_merge_ranges_py, "chunk_paths"_a.none(), "kmer_size"_a.none(), "l_prefix"_a.none(),
          "n_ranges"_a.none(),
          nb::sig("def plan_merge_ranges(chunk_paths: list[str], kmer_size: int, l_prefix: int, n_ranges: int) "
                  "-> list[int]"),
          "Prefix boundaries [0, ..., 4**l_prefix] that split the chunks' pairs into about n_ranges\n"
          "ranges of similar size (judged from evenly spaced records of every chunk).");
    m.def("merge_chunk_range", &merge_chunk_range_py, "chunk_paths"_a.none(), "part_dir"_a.none(), "kmer_size"_a.none(),
          "l_prefix"_a.none(), "lo"_a.none(), "hi"_a.none(),
          nb::sig("def merge_chunk_range(chunk_paths: list[str], part_dir: str, kmer_size: int, l_prefix: int, "
                  "lo: int, hi: int) -> int"),
          "Merge the pairs of prefixes lo <= prefix < hi of sorted chunks into the index part part_dir\n"
          "(for join_index_parts); returns the part's number of k-mers.");
    m.def("join_index_parts", &join_index_parts_py, "part_dirs"_a.none(), "output_dir"_a.none(), "kmer_size"_a.none(),
          "l_prefix"_a.none(), "n_cells"_a.none() = 0,
          nb::sig("def join_index_parts(part_dirs: list[str], output_dir: str, kmer_size: int, l_prefix: int, "
                  "n_cells: int = 0) -> int"),
          "Join index parts, in prefix order and covering every prefix, into the index that one merge\n"
          "writes, \"meta.json\" last; returns its number of k-mers. The parts are left in place.");
}

}  // namespace tesko::py
