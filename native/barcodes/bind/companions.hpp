// The companion functions tesko.barcodes calls. They are bound as globals of the module when it
// loads (so they can be replaced there) and looked up there at each call; a companion module that
// was missing at load time is imported on first use instead.
#pragma once
#include <nanobind/nanobind.h>

namespace tesko::py {

namespace nb = nanobind;

void import_companions(nb::module_& m);

// encode_kmer / get_sliding_kmers_numeric as currently bound in tesko.barcodes.
nb::object companion_global(const char* name);

}  // namespace tesko::py
