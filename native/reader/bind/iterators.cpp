// tesko._reader: the native half of the read iterators. The generators themselves live in the
// Python module tesko.reader (generators cannot be native objects); this side converts their
// arguments strictly, with the same messages as every other extension module, and fixes the
// parsers' buffer size once at load.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"

namespace tesko::py {

namespace {

// Checks the arguments of iterate_flavor at call time; returns (kmer_size, threads) as ints of a
// signed 32-bit range.
nb::tuple flavor_arguments(nb::handle reads_in, nb::handle bam_tags, nb::handle cell, nb::handle kmer_size,
                           nb::handle threads) {
    check_list(reads_in, "reads_in");
    opt_str(bam_tags, "bam_tags");  // accepted, not used
    opt_str(cell, "cell");
    const int32_t k = int_arg<int32_t>(kmer_size);
    const int32_t t = int_arg<int32_t>(threads);
    return nb::make_tuple(k, t);
}

}  // namespace

void register_iterators(nb::module_& m) {
    m.attr("buffer_size") = int_arg<int32_t>(nb::module_::import_("io").attr("DEFAULT_BUFFER_SIZE"));
    m.def("flavor_arguments", &flavor_arguments, nb::arg("reads_in").none(), nb::arg("bam_tags").none(),
          nb::arg("cell").none(), nb::arg("kmer_size").none(), nb::arg("threads").none(),
          nb::sig("def flavor_arguments(reads_in: list[str | os.PathLike[str]], bam_tags: str | None, cell: str | None, "
                  "kmer_size: int, threads: int) -> tuple[int, int]"),
          "Strict conversion of iterate_flavor's arguments; returns (kmer_size, threads).");
}

}  // namespace tesko::py
