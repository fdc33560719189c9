/*
 * Validates index geometry and renders the index metadata as a small JSON object.
 */
#include "indexes/index_format.hpp"

#include "common/errors.hpp"

namespace tesko {

void check_geometry(int kmer_size, int l_prefix, int l_suffix, bool require_sum) {
    if (l_prefix < 0 || l_prefix > kMaxPrefixLen)
        throw ValueError("l_prefix must be between 0 and 15, got " + std::to_string(l_prefix));
    if (l_suffix < 0 || l_suffix > kMaxSuffixLen)
        throw ValueError("l_suffix must be between 0 and 15 (kmer_size - l_prefix), got " +
                         std::to_string(l_suffix));
    // The sum check is optional; with require_sum false any kmer_size is accepted once both part
    // lengths are in range.
    if (require_sum && kmer_size != l_prefix + l_suffix)
        throw ValueError("kmer_size must equal l_prefix + l_suffix");
}

std::string meta_json_text(const IndexGeometry& g, const IndexCounts& c) {
    // Values are integers from std::to_string, so they are written unquoted and need no escaping;
    // every line but the last ends with a comma, which keeps the JSON valid.
    auto line = [](const char* key, const std::string& v, bool last) {
        return std::string("  \"") + key + "\": " + v + (last ? "\n" : ",\n");
    };
    std::string s = "{\n";
    s += line("magic", std::to_string(kIndexMagic), false);
    s += line("version", std::to_string(kIndexVersion), false);
    s += line("kmer_size", std::to_string(g.kmer_size), false);
    s += line("l_prefix", std::to_string(g.l_prefix), false);
    s += line("l_suffix", std::to_string(g.l_suffix), false);
    s += line("n_kmers", std::to_string(c.n_kmers), false);
    s += line("n_cells", std::to_string(c.n_cells), false);
    // n_prefixes is derived from the geometry, not taken from the counts.
    s += line("n_prefixes", std::to_string(g.n_prefixes()), false);
    s += line("n_buckets_written", std::to_string(c.n_buckets_written), true);
    s += "}";
    return s;
}

}  // namespace tesko
