// Definition of the extension module tesko.indexes: each concept registers its own bindings.
#include <nanobind/nanobind.h>

#include "common/bind/module_support.hpp"
#include "indexes/bind/registry.hpp"

NB_MODULE(indexes, m) {
    TESKO_INIT_MODULE(m);
    tesko::py::register_indexes_all(m);
    // The package's k-mer helpers travel with the index module, as callers expect to find them here.
    m.attr("get_kmers_numeric") = nanobind::module_::import_("tesko.kmer_processing").attr("get_kmers_numeric");
}
