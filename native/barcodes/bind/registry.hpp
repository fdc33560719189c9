// Registration hooks of tesko.barcodes, one per binding source.
#pragma once
#include <nanobind/nanobind.h>

namespace tesko::py {

void register_barcodes_all(nanobind::module_& m);
void register_spatial_index(nanobind::module_& m);
void register_barcode_tables(nanobind::module_& m);
void register_background_model(nanobind::module_& m);

}  // namespace tesko::py
