// Definition of the extension module tesko.barcodes: each concept registers its own bindings.
#include <nanobind/nanobind.h>

#include "barcodes/bind/companions.hpp"
#include "common/bind/module_support.hpp"

namespace tesko::py {

void register_spatial_index(nanobind::module_& m);
void register_barcode_tables(nanobind::module_& m);
void register_background_model(nanobind::module_& m);

}  // namespace tesko::py

NB_MODULE(barcodes, m) {
    TESKO_INIT_MODULE(m);
    using namespace tesko::py;
    register_spatial_index(m);
    register_barcode_tables(m);
    register_background_model(m);
    import_companions(m);
    m.attr("FastMapOfMap") = nanobind::module_::import_("tesko.fast_map").attr("FastMapOfMap");
}
