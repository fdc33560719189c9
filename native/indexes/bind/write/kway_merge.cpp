// Binding of the k-way merge build.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/bind/convert.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"
#include "common/file_io.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/write/index_parts.hpp"
#include "indexes/write/index_writer.hpp"
#include "indexes/write/kway_merge.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A list of str; its items are checked here, with the list's name.
template <Text Name>
using StrList = List<Name, "list[str]">;

// Converts the list item by item with str_arg, which gets the parameter's name, so an error about
// a bad item names the list it came from.
template <Text Name>
std::vector<std::string> str_list(const StrList<Name>& arg) {
    const char* name = Name.s;
    nb::handle list = arg.obj;
    // None is refused with the same TypeError message that Python's len(None) raises.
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

// verbose: accepted; the log lines do not depend on it. parts_dir is only looked at with threads > 1.
void build_from_sorted_chunks_py(StrList<"chunk_paths"> chunk_paths, Str<"output_dir"> output_dir,
                                 Int<int32_t> kmer_size, Int<int32_t> l_prefix, Int<uint64_t> n_cells, Bool,
                                 OptObj<"collections.abc.Callable[[str, int, int], object]"> on_progress,
                                 Int<int32_t> threads_arg, OptObj<"str"> parts_dir, Int<int64_t> cell_list_step) {
    // Every argument that touches a Python object is converted here, before the interpreter lock
    // is released. That includes the path list, the directory string and, in the threaded branch,
    // parts_dir.
    const std::vector<std::string> paths = str_list(chunk_paths);
    const std::string dir = output_dir;
    const int32_t k = kmer_size;
    const int32_t p = l_prefix;
    const uint64_t cells = n_cells;
    // The host carries the progress callback into the native merge. Log lines and progress calls
    // made through it take the lock back briefly.
    PyHost host("PrefixIndex.build");
    host.set_progress_callback(on_progress.obj);
    const int threads = threads_arg;
    // Rejects a step outside 0 to kMaxCellListStep with ValueError before any file is touched.
    const uint32_t step = checked_cell_list_step(cell_list_step);
    if (threads > 1) {
        // When parts_dir is None, the parts go into the hidden ".tesko-merge-parts" under
        // output_dir. Otherwise the string is converted now, because str_arg needs the lock that
        // is released on the next line.
        const std::string parts = parts_dir.is_none() ? path_join(dir, ".tesko-merge-parts")
                                                      : str_arg(parts_dir.obj, "parts_dir");
        nb::gil_scoped_release unlocked;
        build_from_sorted_chunks_threaded(paths, dir, parts, k, p, cells, threads, host, step);
        return;
    }
    // Single-threaded path: parts_dir is never looked at, and the merge writes output_dir
    // directly.
    nb::gil_scoped_release unlocked;
    build_from_sorted_chunks(paths, dir, k, p, cells, host, step);
}

Py<"list[int]"> plan_merge_ranges_py(StrList<"chunk_paths"> chunk_paths, Int<int32_t> kmer_size, Int<int32_t> l_prefix,
                                     Int<uint32_t> n_ranges) {
    // The paths are converted while the lock is held, and only the planning runs without it.
    const std::vector<std::string> paths = str_list(chunk_paths);
    std::vector<uint64_t> bounds;
    {
        nb::gil_scoped_release unlocked;
        bounds = plan_prefix_ranges(paths, kmer_size, l_prefix, n_ranges);
    }
    nb::list out;
    for (uint64_t b : bounds) out.append(b);
    return out;
}

Py<"list[int]"> plan_ranges_from_samples_py(Array<uint64_t, "prefixes"> prefixes, Array<double, "weights"> weights,
                                            Int<uint64_t> records, Int<int32_t> kmer_size, Int<int32_t> l_prefix,
                                            Int<uint32_t> n_ranges) {
    // Both arrays are passed with prefixes.size() as their common length, so a shorter weights
    // array would be read past its end.
    if (prefixes.size() != weights.size())
        throw ValueError("prefixes and weights differ in length (" + std::to_string(prefixes.size()) + " and " +
                         std::to_string(weights.size()) + ")");
    const int k = kmer_size, p = l_prefix;
    // check_geometry validates k and l_prefix, with the suffix length taken as k - l_prefix. The
    // geometry then gives the prefix count that the plan's last bound reaches.
    check_geometry(k, p, k - p, false);
    const uint64_t n_prefixes = IndexGeometry{k, p, k - p}.n_prefixes();
    std::vector<uint64_t> bounds;
    {
        nb::gil_scoped_release unlocked;
        bounds = plan_ranges_from_samples(prefixes.data(), weights.data(), prefixes.size(), records, n_prefixes,
                                          n_ranges);
    }
    nb::list out;
    for (uint64_t b : bounds) out.append(b);
    return out;
}

// Writes one part for the prefixes lo <= prefix < hi and returns only its k-mer count. The host
// has no progress callback, so only log lines go through it.
uint64_t merge_chunk_range_py(StrList<"chunk_paths"> chunk_paths, Str<"part_dir"> part_dir_arg, Int<int32_t> kmer_size,
                              Int<int32_t> l_prefix, Int<uint64_t> lo, Int<uint64_t> hi, Int<int64_t> cell_list_step) {
    const std::vector<std::string> paths = str_list(chunk_paths);
    const std::string part_dir = part_dir_arg;
    const uint32_t step = checked_cell_list_step(cell_list_step);
    PyHost host("PrefixIndex.build");
    nb::gil_scoped_release unlocked;
    // checked_path works on the C++ string, so it can run after the lock is released.
    return merge_chunk_range(paths, checked_path(part_dir), kmer_size, l_prefix, lo, hi, host, step).n_kmers;
}

// Joins parts in the order given. The joined counts come from the parts, but "meta.json" records
// the caller's n_cells in place of theirs.
uint64_t join_index_parts_py(StrList<"part_dirs"> part_dirs, Str<"output_dir"> output_dir_arg, Int<int32_t> kmer_size_arg,
                             Int<int32_t> l_prefix_arg, Int<uint64_t> n_cells_arg) {
    const int kmer_size = kmer_size_arg, l_prefix = l_prefix_arg;
    const uint64_t n_cells = n_cells_arg;
    const std::vector<std::string> parts = str_list(part_dirs);
    const std::string output_dir = output_dir_arg;
    const int l_suffix = kmer_size - l_prefix;
    check_geometry(kmer_size, l_prefix, l_suffix, false);
    const IndexGeometry g{kmer_size, l_prefix, l_suffix};
    PyHost host("PrefixIndex.build");
    nb::gil_scoped_release unlocked;
    // The lambda captures g and n_cells by reference. Both outlive the call, which uses the lambda
    // to render "meta.json" from the final counts.
    return join_index_parts(parts, checked_path(output_dir), g, [&](const IndexCounts& c) {
        IndexCounts with_cells = c;
        with_cells.n_cells = n_cells;
        return meta_json_text(g, with_cells);
    }, host).n_kmers;
}

}  // namespace

// verbose binds to the unnamed Bool parameter, so it is accepted and ignored. Everything after
// nb::kw_only() can only be passed by keyword.
void register_kway_merge(nb::module_& m) {
    m.def("build_from_sorted_chunks", &build_from_sorted_chunks_py, "chunk_paths"_a, "output_dir"_a,
          "kmer_size"_a = 24, "l_prefix"_a = 12, "n_cells"_a = 0, "verbose"_a = false,
          nb::kw_only(), "on_progress"_a = nb::none(), "threads"_a = 1, "parts_dir"_a = nb::none(),
          "cell_list_step"_a = 0,
          "Merge sorted chunk files into one prefix index directory, streaming.\n\n"
          "on_progress, keyword-only, is called as on_progress(\"merging\", pairs merged, pairs in all)\n"
          "at the merge's progress points. threads > 1 merges ranges of prefixes at once into parts\n"
          "under parts_dir (default: a hidden folder in output_dir, removed afterwards) and joins them:\n"
          "the same index, byte for byte. cell_list_step > 0 has the merge also write\n"
          "\"cell_list_offsets.bin\" (every cell_list_step-th cell list) while its buckets are written.");
    // plan_merge_ranges or plan_ranges_from_samples gives bounds b0 < b1 < ... . Each consecutive
    // pair is a lo and hi for merge_chunk_range, and join_index_parts takes the resulting parts in
    // the same order.
    m.def("plan_merge_ranges", &plan_merge_ranges_py, "chunk_paths"_a, "kmer_size"_a, "l_prefix"_a,
          "n_ranges"_a,
          "Prefix boundaries [0, ..., 4**l_prefix] that split the chunks' pairs into about n_ranges\n"
          "ranges of similar size (judged from evenly spaced records of every chunk).");
    m.def("plan_ranges_from_samples", &plan_ranges_from_samples_py, "prefixes"_a, "weights"_a, "records"_a,
          "kmer_size"_a, "l_prefix"_a, "n_ranges"_a,
          "Prefix boundaries [0, ..., 4**l_prefix] that split weighted samples (each a prefix and the\n"
          "weight it stands for, out of records in all; e.g. sample_index_ranges of several indexes,\n"
          "concatenated, totals summed) into about n_ranges ranges of similar weight.");
    m.def("merge_chunk_range", &merge_chunk_range_py, "chunk_paths"_a, "part_dir"_a, "kmer_size"_a,
          "l_prefix"_a, "lo"_a, "hi"_a, nb::kw_only(), "cell_list_step"_a = 0,
          "Merge the pairs of prefixes lo <= prefix < hi of sorted chunks into the index part part_dir\n"
          "(for join_index_parts); returns the part's number of k-mers. cell_list_step > 0 also writes\n"
          "the part's slice of cell list offsets, which the join turns into \"cell_list_offsets.bin\".");
    m.def("join_index_parts", &join_index_parts_py, "part_dirs"_a, "output_dir"_a, "kmer_size"_a,
          "l_prefix"_a, "n_cells"_a = 0,
          "Join index parts, in prefix order and covering every prefix, into the index that one merge\n"
          "writes, \"meta.json\" last; returns its number of k-mers. The parts are left in place. When\n"
          "every part has its slice of cell list offsets, \"cell_list_offsets.bin\" is joined from them.");
}

}  // namespace tesko::py
