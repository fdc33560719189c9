/*
 * Refuses prefix or suffix lengths outside 0 to 15 and, when `require_sum` is set, a `kmer_size`
 * other than their sum, with a ValueError for the first rule broken.
 */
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

}  // namespace tesko
