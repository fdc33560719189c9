// Registration hooks of tesko.indexes, one per binding source.
#pragma once
#include <nanobind/nanobind.h>

namespace tesko::py {

void register_indexes_all(nanobind::module_& m);

void register_prefix_index(nanobind::module_& m);
void register_index_writers(nanobind::module_& m);
void register_queries(nanobind::module_& m);

}  // namespace tesko::py
