#include "reader/bind/registry.hpp"

namespace tesko::py {

void register_reader_all(nanobind::module_& m) {
    (void)m;
}

}  // namespace tesko::py
