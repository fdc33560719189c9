// Sequence-group quantification: the parameters of one quantify_where call and its progress lines.
// The driver itself lives in the binding (it walks Python sequence groups); the counting is
// the engine of hit_counting.hpp.
#pragma once
#include <cstdint>
#include <string>

namespace tesko {

struct QuantifyOptions {
    int32_t kmer_size = 0;
    int32_t sliding_size = 128;
    float pct_threshold = 0.65f;
    uint32_t count_at_most = 10000;
    uint32_t count_at_least = 10;
    uint32_t max_cell_id = 0;
    bool single_count = false;
    bool use_background_model = true;
    bool verbose = false;
};

inline constexpr int kMaxQuantifyKmerSize = 32;

// ValueError unless kmer_size lies in 1..32 (codes hold 32 bases; tiling divides by it).
void check_quantify_options(const QuantifyOptions& o);

// Window length L of a sequence of `len` items: sliding_size when positive, else len - kmer_size.
inline int64_t window_length(int32_t sliding_size, int64_t len, int kmer_size) {
    return sliding_size > 0 ? sliding_size : len - kmer_size;
}

// cap = W div k with W = sliding_size when positive, else the window's own length n.
inline uint64_t window_cap(int32_t sliding_size, uint64_t n, int kmer_size) {
    const uint64_t w = sliding_size > 0 ? static_cast<uint64_t>(sliding_size) : n;
    return w / static_cast<uint64_t>(kmer_size);
}

// Progress lines (message B, the query timing line, is built from the index's statistics).
std::string parsed_message(uint64_t n_kmers, uint64_t n_groups, double seconds);                  // A
std::string queried_message(uint64_t n_found, uint64_t n_kmers, const QuantifyOptions& o, double seconds);  // C
std::string remapped_message(uint64_t n_unique, const QuantifyOptions& o);                        // D
std::string counted_message(uint64_t n_groups, double seconds, double total_seconds);            // E

}  // namespace tesko
