// Bindings of the index writers that need no pair input: the empty index.
#include <nanobind/nanobind.h>

#include "common/bind/convert.hpp"
#include "indexes/write/index_writer.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

void register_index_writers(nb::module_& m) {
    m.def(
        "_write_empty_index",
        [](nb::handle od, nb::handle ks, nb::handle lp, nb::handle ls, nb::handle nc) {
            const std::string dir = str_arg(od, "od");
            const int32_t k = int_arg<int32_t>(ks);
            const int32_t p = int_arg<int32_t>(lp);
            const int32_t s = int_arg<int32_t>(ls);
            const uint64_t n = int_arg<uint64_t>(nc);
            tesko::write_empty_index(dir, k, p, s, n);
        },
        "od"_a.none(), "ks"_a.none(), "lp"_a.none(), "ls"_a.none(), "nc"_a.none(),
        nb::sig("def _write_empty_index(od: str, ks: int, lp: int, ls: int, nc: int) -> None"), "Write a valid index that holds no k-mers into an existing directory.");
}

}  // namespace tesko::py
