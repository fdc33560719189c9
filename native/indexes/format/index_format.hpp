// The prefix index directory: "meta.json", "pi.bin" (bucket table), "suffixes.bin", "data.bin".
// A k-mer code splits into a prefix (its bucket) and a suffix stored as uint32.
#pragma once
#include <cstdint>
#include <string>

namespace tesko {

constexpr uint32_t kIndexMagic = 1364482114;  // 0x51545842
constexpr int kIndexVersion = 2;
constexpr int kMaxPrefixLen = 15;  // the bucket count must fit a signed 32-bit integer
constexpr int kMaxSuffixLen = 15;  // 0xFFFFFFFF stays free as the writer's "no suffix" marker
constexpr uint32_t kNoCell = 0xFFFFFFFFu;  // reserved cell identifier, never stored

inline constexpr const char* kMetaFile = "meta.json";
// The checksum manifest: {"algorithm": "crc32c", "files": {name: {"size": n, "crc32c": "8 hex digits"}}}.
inline constexpr const char* kChecksumFile = "checksums.json";
inline constexpr const char* kPiFile = "pi.bin";
inline constexpr const char* kSuffixFile = "suffixes.bin";
inline constexpr const char* kDataFile = "data.bin";

struct IndexGeometry {
    int kmer_size = 0;
    int l_prefix = 0;
    int l_suffix = 0;

    uint64_t n_prefixes() const { return uint64_t{1} << (2 * l_prefix); }
    int suffix_bits() const { return 2 * l_suffix; }
    uint64_t suffix_mask() const { return (uint64_t{1} << (2 * l_suffix)) - 1; }
    uint64_t prefix_of(uint64_t code) const { return suffix_bits() >= 64 ? 0 : code >> suffix_bits(); }
    uint32_t suffix_of(uint64_t code) const { return static_cast<uint32_t>(code & suffix_mask()); }
    uint64_t pi_bytes() const { return 20 * n_prefixes(); }
};

// Throws ValueError unless 0 <= l_prefix, l_suffix <= 15 (and kmer_size, when checked, is their sum).
void check_geometry(int kmer_size, int l_prefix, int l_suffix, bool require_sum);

struct IndexCounts {
    uint64_t n_kmers = 0;
    uint64_t n_cells = 0;
    uint64_t n_buckets_written = 0;
};

}  // namespace tesko
