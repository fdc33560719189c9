#include "indexes/bind/registry.hpp"

namespace tesko::py {

void register_indexes_all(nanobind::module_& m) {
    (void)m;
}

}  // namespace tesko::py
