// Registration hooks of tesko.fastq_processing, one per binding source.
#pragma once
#include <nanobind/nanobind.h>

namespace tesko::py {

void register_companion_all(nanobind::module_& m);
void register_fastq_parsers(nanobind::module_& m);

}  // namespace tesko::py
