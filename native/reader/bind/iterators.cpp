// tesko._reader: the native half of the read iterators. The generators themselves live in the
// Python module tesko.reader (generators cannot be native objects); this side converts their
// arguments strictly, with the same messages as every other extension module, and fixes the
// parsers' buffer size once at load.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/typed_args.hpp"

namespace tesko::py {

namespace {

// Checks the arguments of iterate_flavor at call time (the casters do it all); returns
// (kmer_size, threads) as ints of a signed 32-bit range.
Py<"tuple[int, int]"> flavor_arguments(List<"reads_in", "list[str | os.PathLike[str]]">, OptStr<"bam_tags">,
                                       OptStr<"cell">, Int<int32_t> kmer_size, Int<int32_t> threads) {
    return nb::make_tuple(kmer_size.value, threads.value);
}

}  // namespace

void register_iterators(nb::module_& m) {
    m.attr("buffer_size") = int_arg<int32_t>(nb::module_::import_("io").attr("DEFAULT_BUFFER_SIZE"));
    m.def("flavor_arguments", &flavor_arguments, nb::arg("reads_in"), nb::arg("bam_tags"), nb::arg("cell"),
          nb::arg("kmer_size"), nb::arg("threads"),
          "Strict conversion of iterate_flavor's arguments; returns (kmer_size, threads).");
}

}  // namespace tesko::py
