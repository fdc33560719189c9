// Bindings of the index writers that need no pair input: the empty index.
#include <nanobind/nanobind.h>

#include "common/bind/convert.hpp"
#include "common/bind/typed_args.hpp"
#include "indexes/write/index_writer.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

void register_index_writers(nb::module_& m) {
    m.def(
        "_write_empty_index",
        [](Str<"od"> od, Int<int32_t> ks, Int<int32_t> lp, Int<int32_t> ls, Int<uint64_t> nc) {
            tesko::write_empty_index(od, ks, lp, ls, nc);
        },
        "od"_a, "ks"_a, "lp"_a, "ls"_a, "nc"_a, "Write a valid index that holds no k-mers into an existing directory.");
}

}  // namespace tesko::py
