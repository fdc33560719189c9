#include "barcodes/bind/registry.hpp"

namespace tesko::py {

void register_barcodes_all(nanobind::module_& m) {
    register_spatial_index(m);
}

}  // namespace tesko::py
