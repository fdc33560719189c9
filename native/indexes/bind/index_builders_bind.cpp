// The builders that go through chunk files register together, so the module registry needs one hook.
#include <nanobind/nanobind.h>

#include "indexes/bind/registry.hpp"

namespace tesko::py {

void register_chunk_file(nanobind::module_& m);
void register_kway_merge(nanobind::module_& m);
void register_fastq_ingestion(nanobind::module_& m);

void register_index_builders(nanobind::module_& m) {
    register_chunk_file(m);
    register_kway_merge(m);
    register_fastq_ingestion(m);
}

}  // namespace tesko::py
