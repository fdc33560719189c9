#include "indexes/format/index_format.hpp"

#include "common/errors.hpp"

namespace tesko {

void check_geometry(int kmer_size, int l_prefix, int l_suffix, bool require_sum) {
    if (l_prefix < 0 || l_prefix > kMaxPrefixLen)
        throw ValueError("l_prefix must be between 0 and 15, got " + std::to_string(l_prefix));
    if (l_suffix < 0 || l_suffix > kMaxSuffixLen)
        throw ValueError("l_suffix must be between 0 and 15 (kmer_size - l_prefix), got " +
                         std::to_string(l_suffix));
    if (require_sum && kmer_size != l_prefix + l_suffix)
        throw ValueError("kmer_size must equal l_prefix + l_suffix");
}

JsonObjectText& JsonObjectText::add(const char* key, const std::string& raw_value) {
    if (!text_.empty()) text_ += ",\n";
    text_ += std::string("  \"") + key + "\": " + raw_value;
    return *this;
}

JsonObjectText meta_json_common(const IndexGeometry& g, uint64_t n_kmers, uint64_t n_cells) {
    JsonObjectText j;
    j.add("magic", uint64_t{kIndexMagic})
        .add("version", uint64_t{kIndexVersion})
        .add("kmer_size", std::to_string(g.kmer_size))
        .add("l_prefix", std::to_string(g.l_prefix))
        .add("l_suffix", std::to_string(g.l_suffix))
        .add("n_kmers", n_kmers)
        .add("n_cells", n_cells)
        .add("n_prefixes", g.n_prefixes());
    return j;
}

std::string meta_json_text(const IndexGeometry& g, const IndexCounts& c) {
    return meta_json_common(g, c.n_kmers, c.n_cells).add("n_buckets_written", c.n_buckets_written).str();
}

}  // namespace tesko
