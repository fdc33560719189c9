// Definition of the extension module tesko.fastq_processing: each concept registers its own bindings.
#include <nanobind/nanobind.h>

#include "common/bind/module_support.hpp"

namespace tesko::py {

void register_fastq_parsers(nanobind::module_& m);

}  // namespace tesko::py

NB_MODULE(fastq_processing, m) {
    TESKO_INIT_MODULE(m);
    tesko::py::register_fastq_parsers(m);
}
