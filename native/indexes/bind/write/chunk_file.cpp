// Bindings of the chunk writers: write_sorted_chunk_py and PrefixIndexBuilder.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"
#include "common/errors.hpp"
#include "indexes/write/chunk_file.hpp"
#include "indexes/write/prefix_index_builder.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Exposes two ways to write sorted chunk files. A one-shot function sorts and writes the first tp
// pairs of two parallel arrays. The PrefixIndexBuilder class buffers pairs over repeated add_pairs
// calls and writes them with write_chunk, which returns the chunk path. Both release the
// interpreter lock only around the native write. Argument checks, copies of paths into std::string
// and the building of Python results happen with the lock held. The builder is constructed in
// place by __init__, and pickling is disabled.
void write_sorted_chunk_py(Array<uint64_t, "ak_arr"> kmers, Array<uint32_t, "ac_arr"> cells, Int<uint64_t> tp,
                           Str<"chunk_path"> chunk_path) {
    const uint64_t n = tp;
    const std::string path = chunk_path;
    // tp may be shorter than both arrays, and the extra elements are ignored. Example: with 10
    // k-mers, 8 cells and tp 9, the call raises because 9 exceeds 8.
    if (n > kmers.size() || n > cells.size())
        throw tesko::ValueError("tp (" + std::to_string(n) + ") exceeds the array lengths (ak_arr " +
                                std::to_string(kmers.size()) + ", ac_arr " + std::to_string(cells.size()) + ")");
    PyHost host;
    // The lock stays released until the function returns, after path has already been copied out
    // of the Python string.
    nb::gil_scoped_release unlocked;
    write_sorted_chunk(kmers.data(), cells.data(), static_cast<size_t>(n), path, host);
}

void builder_init(PrefixIndexBuilder* self, Str<"output_dir"> output_dir, Int<int32_t> kmer_size,
                  Int<int32_t> l_prefix, Int<int32_t> jump_amount, Bool verbose) {
    // nanobind's __init__ convention passes uninitialised storage, so the builder is built there
    // with placement new.
    new (self) PrefixIndexBuilder(output_dir, kmer_size, l_prefix, jump_amount, verbose);
}

void builder_add_pairs(PrefixIndexBuilder& self, Array<uint64_t, "kmers"> kmers, Array<uint32_t, "cell_ids"> cells) {
    // cell_ids may be longer than kmers; only the first len(kmers) cells are paired.
    if (cells.size() < kmers.size())
        throw tesko::ValueError("cell_ids has " + std::to_string(cells.size()) + " elements, fewer than the " +
                                std::to_string(kmers.size()) + " k-mers");
    self.add_pairs(kmers.data(), 1, cells.data(), 1, kmers.size());
}

Py<"str | None"> builder_write_chunk(PrefixIndexBuilder& self, OptStr<"chunk_path"> chunk_path) {
    // The path is moved into a plain optional before the lock is released, so write_chunk does not
    // read a Python object.
    const std::optional<std::string> path = std::move(chunk_path.value);
    std::optional<std::string> written;
    {
        nb::gil_scoped_release unlocked;
        written = self.write_chunk(path);
    }
    // A missing result from write_chunk becomes None, which the docstring states happens for an
    // empty buffer.
    if (!written) return nb::none();
    return fs_str(*written);
}

}  // namespace

void register_chunk_file(nb::module_& m) {
    m.def("write_sorted_chunk_py", &write_sorted_chunk_py, "ak_arr"_a, "ac_arr"_a, "tp"_a, "chunk_path"_a,
          "Sort the first tp (k-mer, cell) pairs of two parallel arrays and write them as a chunk file.");

    auto cls = nb::class_<PrefixIndexBuilder>(
        m, "PrefixIndexBuilder", "Collects (k-mer, cell) pairs and writes them as sorted chunk files.");
    cls.def("__init__", &builder_init, "output_dir"_a, "kmer_size"_a = 24, "l_prefix"_a = 12, "jump_amount"_a = 0,
            "verbose"_a = false);
    cls.def("add_pairs", &builder_add_pairs, "kmers"_a, "cell_ids"_a,
            "Append (kmers[j], cell_ids[j]) for every j < len(kmers).");
    cls.def("write_chunk", &builder_write_chunk, "chunk_path"_a = nb::none(),
            "Sort the buffered pairs and write them as one chunk; returns its path, or None when empty.");
    // Exposed as a read-only property, so Python code cannot reset the count.
    cls.def_prop_ro("n_pairs", [](const PrefixIndexBuilder& self) { return self.n_pairs(); },
                    "Number of pairs buffered since the last chunk.");
    no_pickle(cls);
}

}  // namespace tesko::py
