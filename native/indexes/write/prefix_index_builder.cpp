/*
 * Buffers (k-mer, cell) pairs in memory and flushes them as sorted chunk files in an output
 * directory. The constructor creates that directory and derives the prefix and suffix sizes from
 * kmer_size and l_prefix. add_pairs appends to the buffer; write_chunk sorts it, writes it to a
 * given or freshly claimed path and empties it, so each chunk holds only the pairs added since the
 * previous one.
 */
#include "indexes/write/prefix_index_builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/errors.hpp"
#include "common/file_io.hpp"

namespace tesko {

namespace {
// Shift results for lengths outside the index limits are recorded as 0 instead of overflowing.
int64_t shifted_one(int64_t bits) { return bits >= 0 && bits < 63 ? int64_t{1} << bits : 0; }
}  // namespace

// A jump_amount of 0 means kmer_size. Example: kmer_size 31 and l_prefix 15 give n_prefixes 2^30,
// suffix_bits 32 and suffix_mask 2^32 - 1.
PrefixIndexBuilder::PrefixIndexBuilder(std::string output_dir, int32_t kmer_size, int32_t l_prefix,
                                       int32_t jump_amount, bool verbose)
    : l_prefix_(l_prefix),
      l_suffix_(kmer_size - l_prefix),
      kmer_size_(kmer_size),
      jump_amount_(jump_amount == 0 ? kmer_size : jump_amount),
      n_prefixes_(shifted_one(2 * int64_t{l_prefix})),
      suffix_bits_(2 * int64_t{kmer_size - l_prefix}),
      suffix_mask_(shifted_one(2 * int64_t{kmer_size - l_prefix}) - 1),
      verbose_(verbose),
      output_dir_(std::move(output_dir)) {
    make_dirs(output_dir_);
}

// Strides count elements, not bytes, so one column of a wider array can be passed directly.
void PrefixIndexBuilder::add_pairs(const uint64_t* kmers, ptrdiff_t kmer_stride, const uint32_t* cells,
                                   ptrdiff_t cell_stride, size_t n) {
    pairs_.reserve(pairs_.size() + n);  // one growth step per batch; vector keeps it amortised
    for (size_t j = 0; j < n; ++j)
        pairs_.push_back(PairRecord{kmers[static_cast<ptrdiff_t>(j) * kmer_stride],
                                    cells[static_cast<ptrdiff_t>(j) * cell_stride]});
}

void PrefixIndexBuilder::sort_buffer() { sort_pairs(pairs_.data(), pairs_.size()); }

void PrefixIndexBuilder::write_buffer_to_chunk(const std::string& path) const {
    write_chunk_records(pairs_.data(), pairs_.size(), path);
}

// Named after the buffer size: 1000 pairs try chunk_1000.bin, then chunk_1000_1.bin,
// chunk_1000_2.bin and so on.
std::string PrefixIndexBuilder::default_chunk_path() const {
    const std::string stem = "chunk_" + std::to_string(pairs_.size());
    std::string path = path_join(output_dir_, stem + ".bin");
    for (uint64_t k = 1; path_exists(path); ++k) path = path_join(output_dir_, stem + "_" + std::to_string(k) + ".bin");
    return path;
}

std::optional<std::string> PrefixIndexBuilder::write_chunk(const std::optional<std::string>& path) {
    // An empty buffer writes no file.
    if (pairs_.empty()) return std::nullopt;
    std::string target;
    if (path) {
        target = *path;
    } else {
        // Claim the name exclusively so that a chunk appearing between the check and the write is
        // never overwritten either.
        for (;;) {
            target = default_chunk_path();
            checked_path(target);
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            // EEXIST means another writer took the name first, so the loop tries the next free
            // one.
            if (errno != EEXIST) throw OSError("Cannot open " + target);
        }
    }
    sort_buffer();
    write_buffer_to_chunk(target);
    // Cleared only after a successful write, so a failed write keeps the pairs buffered.
    pairs_.clear();
    return target;
}

}  // namespace tesko
