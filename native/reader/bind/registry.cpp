/*
 * Gathers the tesko._reader bindings behind one hook, which registers the read iterators.
 */
#include "reader/bind/registry.hpp"

namespace tesko::py {

void register_reader_all(nanobind::module_& m) {
    register_iterators(m);
}

}  // namespace tesko::py
