/*
 * Registers the module's bindings by calling register_fastq_parsers.
 */
#include "fastq/bind/registry.hpp"

namespace tesko::py {

void register_companion_all(nanobind::module_& m) {
    register_fastq_parsers(m);
}

}  // namespace tesko::py
