// Bindings of the chunk writers: write_sorted_chunk_py and PrefixIndexBuilder.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/py_host.hpp"
#include "common/errors.hpp"
#include "indexes/write/chunk_file.hpp"
#include "indexes/write/prefix_index_builder.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

void write_sorted_chunk_py(nb::handle ak_arr, nb::handle ac_arr, nb::handle tp, nb::handle chunk_path) {
    ArrayArg<uint64_t> kmers = array_arg<uint64_t>(ak_arr, "ak_arr");
    ArrayArg<uint32_t> cells = array_arg<uint32_t>(ac_arr, "ac_arr");
    const uint64_t n = int_arg<uint64_t>(tp);
    const std::string path = str_arg(chunk_path, "chunk_path");
    if (n > kmers.size() || n > cells.size())
        throw tesko::ValueError("tp (" + std::to_string(n) + ") exceeds the array lengths (ak_arr " +
                                std::to_string(kmers.size()) + ", ac_arr " + std::to_string(cells.size()) + ")");
    PyHost host;
    nb::gil_scoped_release unlocked;
    write_sorted_chunk(kmers.data(), cells.data(), static_cast<size_t>(n), path, host);
}

void builder_init(PrefixIndexBuilder* self, nb::handle output_dir, nb::handle kmer_size, nb::handle l_prefix,
                  nb::handle jump_amount, nb::handle verbose) {
    const std::string dir = str_arg(output_dir, "output_dir");
    const int32_t k = int_arg<int32_t>(kmer_size);
    const int32_t p = int_arg<int32_t>(l_prefix);
    const int32_t j = int_arg<int32_t>(jump_amount);
    const bool v = bool_arg(verbose);
    new (self) PrefixIndexBuilder(dir, k, p, j, v);
}

void builder_add_pairs(PrefixIndexBuilder& self, nb::handle kmers_obj, nb::handle cells_obj) {
    ArrayArg<uint64_t> kmers = array_arg<uint64_t>(kmers_obj, "kmers");
    ArrayArg<uint32_t> cells = array_arg<uint32_t>(cells_obj, "cell_ids");
    if (cells.size() < kmers.size())
        throw tesko::ValueError("cell_ids has " + std::to_string(cells.size()) + " elements, fewer than the " +
                                std::to_string(kmers.size()) + " k-mers");
    self.add_pairs(kmers.data(), 1, cells.data(), 1, kmers.size());
}

nb::object builder_write_chunk(PrefixIndexBuilder& self, nb::handle chunk_path) {
    const std::optional<std::string> path = opt_str(chunk_path, "chunk_path");
    std::optional<std::string> written;
    {
        nb::gil_scoped_release unlocked;
        written = self.write_chunk(path);
    }
    if (!written) return nb::none();
    return fs_str(*written);
}

}  // namespace

void register_chunk_file(nb::module_& m) {
    m.def("write_sorted_chunk_py", &write_sorted_chunk_py, "ak_arr"_a.none(), "ac_arr"_a.none(), "tp"_a.none(),
          "chunk_path"_a.none(),
          nb::sig("def write_sorted_chunk_py(ak_arr: numpy.typing.NDArray[numpy.uint64], "
                  "ac_arr: numpy.typing.NDArray[numpy.uint32], tp: int, chunk_path: str) -> None"),
          "Sort the first tp (k-mer, cell) pairs of two parallel arrays and write them as a chunk file.");

    auto cls = nb::class_<PrefixIndexBuilder>(
        m, "PrefixIndexBuilder", "Collects (k-mer, cell) pairs and writes them as sorted chunk files.");
    cls.def("__init__", &builder_init, "output_dir"_a.none(), "kmer_size"_a.none() = 24, "l_prefix"_a.none() = 12,
            "jump_amount"_a.none() = 0, "verbose"_a.none() = false,
            nb::sig("def __init__(self, output_dir: str, kmer_size: int = 24, l_prefix: int = 12, jump_amount: int = 0, "
                    "verbose: bool = False) -> None"));
    cls.def("add_pairs", &builder_add_pairs, "kmers"_a.none(), "cell_ids"_a.none(),
            nb::sig("def add_pairs(self, kmers: numpy.typing.NDArray[numpy.uint64], "
                    "cell_ids: numpy.typing.NDArray[numpy.uint32]) -> None"),
            "Append (kmers[j], cell_ids[j]) for every j < len(kmers).");
    cls.def("write_chunk", &builder_write_chunk, "chunk_path"_a.none() = nb::none(),
            nb::sig("def write_chunk(self, chunk_path: str | None = None) -> str | None"),
            "Sort the buffered pairs and write them as one chunk; returns its path, or None when empty.");
    cls.def_prop_ro("n_pairs", [](const PrefixIndexBuilder& self) { return self.n_pairs(); },
                    "Number of pairs buffered since the last chunk.");
    no_pickle(cls);
}

}  // namespace tesko::py
