// PrefixIndexBuilder: collects (k-mer, cell) pairs in memory and writes them out as sorted chunk files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "indexes/write/chunk_file.hpp"

namespace tesko {

class PrefixIndexBuilder {
public:
    // Creates output_dir (with parents) when missing. The geometry is recorded as given.
    PrefixIndexBuilder(std::string output_dir, int32_t kmer_size, int32_t l_prefix, int32_t jump_amount,
                       bool verbose);

    // Appends (kmers[j * kmer_stride], cells[j * cell_stride]) for j < n; strides in elements.
    void add_pairs(const uint64_t* kmers, ptrdiff_t kmer_stride, const uint32_t* cells, ptrdiff_t cell_stride,
                   size_t n);

    void sort_buffer();
    // Writes the buffer in its current order; the buffer is left as it is.
    void write_buffer_to_chunk(const std::string& path) const;
    // Sorts and writes the buffer, then empties it (capacity kept). Returns the path written, or
    // nothing when the buffer is empty. Without a path, picks "chunk_<n_pairs>.bin" in the output
    // directory, or a free variant of it when that file already exists.
    std::optional<std::string> write_chunk(const std::optional<std::string>& path);

    // The default chunk path for the current buffer: never names an existing file.
    std::string default_chunk_path() const;

    size_t n_pairs() const { return pairs_.size(); }
    const std::string& output_dir() const { return output_dir_; }
    int32_t kmer_size() const { return kmer_size_; }
    int32_t l_prefix() const { return l_prefix_; }
    int32_t l_suffix() const { return l_suffix_; }
    int32_t jump_amount() const { return jump_amount_; }
    bool verbose() const { return verbose_; }

private:
    int32_t l_prefix_;
    int32_t l_suffix_;
    int32_t kmer_size_;
    int32_t jump_amount_;
    int64_t n_prefixes_;
    int64_t suffix_bits_;
    int64_t suffix_mask_;
    bool verbose_;
    std::vector<PairRecord> pairs_;
    std::string output_dir_;
};

}  // namespace tesko
