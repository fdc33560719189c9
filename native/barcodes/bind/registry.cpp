/*
 * Registers all tesko.barcodes bindings, importing the companion functions last.
 */
#include "barcodes/bind/registry.hpp"

#include "barcodes/bind/companions.hpp"

namespace tesko::py {

void register_barcodes_all(nanobind::module_& m) {
    register_spatial_index(m);
    register_barcode_tables(m);
    register_background_model(m);
    import_companions(m);
}

}  // namespace tesko::py
