#include "barcodes/bind/registry.hpp"

namespace tesko::py {

void register_barcodes_all(nanobind::module_& m) {
    (void)m;
}

}  // namespace tesko::py
