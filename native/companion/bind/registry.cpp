/*
 * Registers no bindings: the module is accepted and left unchanged.
 */
#include "companion/bind/registry.hpp"

namespace tesko::py {

void register_companion_all(nanobind::module_& m) {
    (void)m;
}

}  // namespace tesko::py
