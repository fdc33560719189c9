// Definition of the extension module tesko.fastq_processing: each concept registers its own bindings.
#include <nanobind/nanobind.h>

#include "common/bind/module_support.hpp"
#include "fastq/bind/registry.hpp"

NB_MODULE(fastq_processing, m) {
    TESKO_INIT_MODULE(m);
    tesko::py::register_companion_all(m);
}
