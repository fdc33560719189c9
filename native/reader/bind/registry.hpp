// Registration hooks of tesko._reader, one per binding source.
#pragma once
#include <nanobind/nanobind.h>

namespace tesko::py {

void register_reader_all(nanobind::module_& m);
void register_iterators(nanobind::module_& m);

}  // namespace tesko::py
