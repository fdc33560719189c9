// Definition of the extension module tesko.barcodes: each concept registers its own bindings.
#include <nanobind/nanobind.h>

#include "common/bind/module_support.hpp"
#include "barcodes/bind/registry.hpp"

NB_MODULE(barcodes, m) {
    TESKO_INIT_MODULE(m);
    tesko::py::register_barcodes_all(m);
    m.attr("FastMapOfMap") = nanobind::module_::import_("tesko.fast_map").attr("FastMapOfMap");
}
