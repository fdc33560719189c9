#include "indexes/quantify/quantify.hpp"

#include "common/errors.hpp"
#include "common/text_format.hpp"

namespace tesko {

void check_quantify_options(const QuantifyOptions& o) {
    if (o.kmer_size < 1 || o.kmer_size > kMaxQuantifyKmerSize)
        throw ValueError("kmer_size must be between 1 and 32, got " + std::to_string(o.kmer_size));
}

std::string parsed_message(uint64_t n_kmers, uint64_t n_groups, double seconds) {
    return "  Parsed " + grouped(n_kmers) + " unique kmers from " + std::to_string(n_groups) + " groups in " +
           fixed(seconds, 2) + "s";
}

std::string queried_message(uint64_t n_found, uint64_t n_kmers, const QuantifyOptions& o, double seconds) {
    return "  Queried index: " + grouped(n_found) + "/" + grouped(n_kmers) +
           " kmers found (count_at_least=" + std::to_string(o.count_at_least) +
           ", count_at_most=" + std::to_string(o.count_at_most) + ") in " + fixed(seconds, 2) + "s";
}

std::string remapped_message(uint64_t n_unique, const QuantifyOptions& o) {
    return "  Remapped " + grouped(n_unique) + " unique cells (max_cell_id=" + grouped(o.max_cell_id) + ")";
}

std::string counted_message(uint64_t n_groups, double seconds, double total_seconds) {
    return "  Cell counting for " + std::to_string(n_groups) + " groups completed in " + fixed(seconds, 2) +
           "s (total " + fixed(total_seconds, 2) + "s)";
}

}  // namespace tesko
