// Registration hooks of tesko.indexes, one per binding source.
#pragma once
#include <nanobind/nanobind.h>

namespace tesko::py {

void register_indexes_all(nanobind::module_& m);

void register_prefix_index(nanobind::module_& m);
void register_index_writers(nanobind::module_& m);
void register_index_merge(nanobind::module_& m);
void register_csr_conversion(nanobind::module_& m);
void register_radix_build(nanobind::module_& m);
void register_index_builders(nanobind::module_& m);  // chunk files, k-way merge, FASTQ ingestion
void register_queries(nanobind::module_& m);
void register_quantify(nanobind::module_& m);

}  // namespace tesko::py
