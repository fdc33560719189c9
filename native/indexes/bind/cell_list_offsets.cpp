// Binding of the sidecar post pass: tesko.indexes._write_cell_list_offsets(index, path, step).
#include <nanobind/nanobind.h>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/py_host.hpp"
#include "indexes/bind/py_prefix_index.hpp"
#include "indexes/write/cell_list_offsets_writer.hpp"

namespace tesko::py {

using namespace nb::literals;

namespace {

uint64_t write_offsets(nb::handle index, nb::handle path, nb::handle step) {
    check_type(index, nb::type<PyPrefixIndex>(), "tesko.indexes.PrefixIndex", "index");
    PyPrefixIndex& self = nb::cast<PyPrefixIndex&>(index);
    const std::string out = str_arg(path, "path");
    const uint32_t n = int_arg<uint32_t>(step);
    require_open(self);
    PyHost host;
    return write_cell_list_offsets(self, out, n, host);
}

}  // namespace

void register_cell_list_offsets(nb::module_& m) {
    m.def("_write_cell_list_offsets", &write_offsets, "index"_a, "path"_a.none(),
          "step"_a.none() = kDefaultCellListStep,
          nb::sig("def _write_cell_list_offsets(index: PrefixIndex, path: str, step: int = 4) -> int"),
          "Writes the cell list offsets of an open index (every step-th list of each bucket) to path.\n"
          "Returns the bytes written.");
}

}  // namespace tesko::py
