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

// Converts the arguments, requires the index to be open, and returns the byte count reported by
// write_cell_list_offsets.
uint64_t write_offsets(IndexArg<> index, Str<"path"> path, Int<uint32_t> step) {
    PyPrefixIndex& self = *index;
    const std::string out = path;
    const uint32_t n = step;
    require_open(self);
    PyHost host;
    return write_cell_list_offsets(self, out, n, host);
}

}  // namespace

// Exposes the writer with the step defaulting to kDefaultCellListStep.
void register_cell_list_offsets(nb::module_& m) {
    m.def("_write_cell_list_offsets", &write_offsets, "index"_a, "path"_a, "step"_a = kDefaultCellListStep,
          "Writes the cell list offsets of an open index (every step-th list of each bucket) to path.\n"
          "Returns the bytes written.");
}

}  // namespace tesko::py
