// Definition of the extension module tesko.indexes: each concept registers its own bindings.
#include <nanobind/nanobind.h>

#include "common/bind/module_support.hpp"

namespace tesko::py {

void register_prefix_index(nanobind::module_& m);
void register_index_writers(nanobind::module_& m);
void register_index_merge(nanobind::module_& m);
void register_csr_conversion(nanobind::module_& m);
void register_radix_build(nanobind::module_& m);
void register_chunk_file(nanobind::module_& m);
void register_kway_merge(nanobind::module_& m);
void register_fastq_ingestion(nanobind::module_& m);
void register_queries(nanobind::module_& m);
void register_kmer_query(nanobind::module_& m);
void register_quantify(nanobind::module_& m);
void register_verify(nanobind::module_& m);
void register_molecule_counting(nanobind::module_& m);
void register_cell_list_offsets(nanobind::module_& m);
void register_index_header(nanobind::module_& m);

}  // namespace tesko::py

NB_MODULE(indexes, m) {
    TESKO_INIT_MODULE(m);
    using namespace tesko::py;
    register_prefix_index(m);
    register_index_writers(m);
    register_index_merge(m);
    register_csr_conversion(m);
    register_radix_build(m);
    register_chunk_file(m);
    register_kway_merge(m);
    register_fastq_ingestion(m);
    register_queries(m);
    register_kmer_query(m);
    register_quantify(m);
    register_verify(m);
    register_molecule_counting(m);
    register_cell_list_offsets(m);
    register_index_header(m);
    // The package's k-mer helpers travel with the index module, as callers expect to find them here.
    m.attr("get_kmers_numeric") = nanobind::module_::import_("tesko.kmer_processing").attr("get_kmers_numeric");
}
