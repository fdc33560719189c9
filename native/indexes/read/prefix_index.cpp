#include "indexes/read/prefix_index.hpp"

#include <utility>

#include "common/errors.hpp"
#include "indexes/format/bucket_codec.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

IndexPaths IndexPaths::of(const std::string& dir) {
    return {dir, path_join(dir, kPiFile), path_join(dir, kSuffixFile), path_join(dir, kDataFile),
            path_join(dir, kMetaFile)};
}

void PrefixIndex::open(const IndexPaths& paths, const IndexHeader& header) {
    paths_ = paths;
    check_geometry(header.kmer_size, header.l_prefix, header.l_suffix, false);
    IndexGeometry g{header.kmer_size, header.l_prefix, header.l_suffix};

    MappedFile pi(paths.pi_path);
    if (pi.size() != g.pi_bytes())
        throw ValueError("Corrupt index: pi.bin has " + std::to_string(pi.size()) + " bytes, expected " +
                         std::to_string(g.pi_bytes()) + " for l_prefix=" + std::to_string(g.l_prefix) + " (" +
                         paths.pi_path + ")");
    MappedFile suf(paths.suffixes_path);
    if (suf.size() != 0 && suf.size() < 4)
        throw ValueError("Corrupt index: suffixes.bin is shorter than its 4-byte start (" + paths.suffixes_path + ")");
    MappedFile dat(paths.data_path);

    header_ = header;
    geometry_ = g;
    n_prefixes_ = g.n_prefixes();
    suffix_mask_ = g.suffix_mask();
    pi_ = std::move(pi);
    suf_ = std::move(suf);
    dat_ = std::move(dat);
    pi_suf_off_ = pi_.data();
    pi_dat_off_ = pi_.data() + 8 * n_prefixes_;
    pi_dat_len_ = pi_.data() + 16 * n_prefixes_;
    suf_ptr_ = suf_.data();
    dat_ptr_ = dat_.data();
    dat_size_ = dat_.size();
    is_loaded_ = true;
}

void PrefixIndex::close() {
    pi_.reset();
    suf_.reset();
    dat_.reset();
    pi_suf_off_ = pi_dat_off_ = pi_dat_len_ = nullptr;
    suf_ptr_ = dat_ptr_ = nullptr;
    dat_size_ = 0;
    is_loaded_ = false;
    // A query still holding the scratch frees nothing here; its buffers go with the next close.
    if (!scratch_busy_.exchange(true, std::memory_order_acquire)) {
        scratch_.reset();
        scratch_busy_.store(false, std::memory_order_release);
    }
}

void PrefixIndex::check_bucket(uint64_t p) const {
    const uint64_t so = suffix_offset(p);
    if (so != 0 && (so < 4 || so > suf_size() || suf_size() - so < 8))
        throw ValueError("Corrupt index: bucket " + std::to_string(p) + " has suffix offset " + std::to_string(so) +
                         " outside suffixes.bin (" + paths_.suffixes_path + ")");
    const uint64_t doff = data_offset(p);
    const uint32_t dl = data_length(p);
    if (dl != 0 && (doff > dat_size_ || dat_size_ - doff < dl))
        throw ValueError("Corrupt index: bucket " + std::to_string(p) + " has data block [" + std::to_string(doff) +
                         ", +" + std::to_string(dl) + ") outside data.bin (" + paths_.data_path + ")");
}

int64_t PrefixIndex::decompress_suffix_bucket(uint64_t suffix_offset, uint32_t* suffixes, uint64_t* cell_offsets,
                                              uint32_t* counts, uint32_t capacity) const {
    if (!suf_ptr_ || suffix_offset >= suf_size()) return 0;
    return decompress_suffix_block(suf_ptr_ + suffix_offset, suf_size() - suffix_offset, suffixes, cell_offsets,
                                   counts, capacity);
}

const uint8_t* PrefixIndex::data_block_ptr(uint64_t offset, uint32_t length) const {
    if (!dat_ptr_ || offset > dat_size_ || dat_size_ - offset < length) return nullptr;
    return dat_ptr_ + offset;
}

uint32_t PrefixIndex::stream_lookup_and_decode(uint64_t suffix_offset, uint32_t suffix, uint32_t count_at_most,
                                               uint32_t count_at_least, const uint8_t* data, int32_t data_len,
                                               uint32_t* out, uint32_t capacity) const {
    if (!suf_ptr_ || suffix_offset >= suf_size() || suf_size() - suffix_offset < 8) return 0;
    const uint8_t* block = suf_ptr_ + suffix_offset;
    const uint8_t* end = suf_ptr_ + suf_size();
    const uint32_t n = load_u32(block);
    if (n == 0) return 0;
    uint32_t s = load_u32(block + 4);
    const uint8_t* p = block + 8;
    uint32_t j = 0;
    if (s != suffix) {
        if (suffix < s) return 0;
        bool found = false;
        for (j = 1; j < n; ++j) {
            uint32_t d;
            if (!read_varint(p, end, d)) return 0;
            s += d;
            if (s == suffix) {
                found = true;
                break;
            }
            if (suffix < s) return 0;
        }
        if (!found) return 0;
    }
    // Skip the remaining deltas to reach the counts.
    for (uint32_t k = j + 1; k < n; ++k) {
        uint32_t d;
        if (!read_varint(p, end, d)) return 0;
    }
    if (!data || data_len <= 0) return 0;
    uint64_t pos = 0;
    const uint64_t len = static_cast<uint64_t>(data_len);
    for (uint32_t k = 0; k < j; ++k) {
        uint32_t c;
        if (!read_varint(p, end, c)) return 0;
        if (c != 0 && len - pos >= 4) pos += cell_list_bytes(data + pos, len - pos, c);
    }
    uint32_t c;
    if (!read_varint(p, end, c)) return 0;
    if (c >= count_at_most || c <= count_at_least || c == 0 || c > capacity) return 0;
    if (len - pos < 4) return 0;
    return decode_cell_list(data + pos, static_cast<int64_t>(len - pos), c, out);
}

}  // namespace tesko
