/*
 * Registers all tesko.indexes bindings on one module; register_prefix_index precedes
 * register_queries, which looks up PyPrefixIndex.
 */
#include "indexes/bind/registry.hpp"

namespace tesko::py {

void register_indexes_all(nanobind::module_& m) {
    register_prefix_index(m);
    register_index_writers(m);
    register_index_merge(m);
    register_csr_conversion(m);
    register_radix_build(m);
    register_index_builders(m);
    register_queries(m);
    register_quantify(m);
}

}  // namespace tesko::py
