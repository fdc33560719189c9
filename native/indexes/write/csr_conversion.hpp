// Conversion of a k-mer-by-cell matrix in CSR form (k-mer code per row, row offsets, cell
// identifiers) into a prefix index directory, reading the rows chunk by chunk under a cell cap.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "common/host.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

// The three CSR arrays as the conversion reads them: lengths, and contiguous copies of ranges.
// A returned span stays valid until the next call of the same function.
class CsrSource {
public:
    virtual ~CsrSource() = default;
    virtual uint64_t n_rows() = 0;     // entries of the k-mer code array
    virtual uint64_t n_indptr() = 0;   // entries of the row offset array (n_rows or n_rows + 1)
    virtual uint64_t n_data() = 0;     // entries of the cell array
    virtual std::span<const uint64_t> keys(uint64_t begin, uint64_t end) = 0;
    virtual std::span<const uint64_t> indptr(uint64_t begin, uint64_t end) = 0;
    virtual std::span<const uint32_t> data(uint64_t begin, uint64_t end) = 0;
};

// In-memory arrays, for native callers and tests.
class SpanCsrSource final : public CsrSource {
public:
    SpanCsrSource(std::span<const uint64_t> keys, std::span<const uint64_t> indptr, std::span<const uint32_t> data)
        : keys_(keys), indptr_(indptr), data_(data) {}
    uint64_t n_rows() override { return keys_.size(); }
    uint64_t n_indptr() override { return indptr_.size(); }
    uint64_t n_data() override { return data_.size(); }
    std::span<const uint64_t> keys(uint64_t b, uint64_t e) override { return keys_.subspan(b, e - b); }
    std::span<const uint64_t> indptr(uint64_t b, uint64_t e) override { return indptr_.subspan(b, e - b); }
    std::span<const uint32_t> data(uint64_t b, uint64_t e) override { return data_.subspan(b, e - b); }

private:
    std::span<const uint64_t> keys_, indptr_;
    std::span<const uint32_t> data_;
};

constexpr uint64_t kConversionCellCap = 250000000;

struct ConversionOptions {
    int32_t kmer_size = 24;
    int32_t l_prefix = 12;
    uint64_t n_cells = 0;       // recorded as "n_cells"
    int32_t chunk_size = 5000000;  // rows per chunk before the cell cap applies
    bool verbose = true;
    // Cells per loaded data window, and pairs one bucket may hold when a single k-mer exceeds it.
    uint64_t cell_cap = kConversionCellCap;
};

struct ConversionResult {
    uint64_t n_kmers = 0;
    uint64_t n_buckets = 0;
};

// Throws ValueError for chunk_size < 1, a zero cell cap, or kmer_size / l_prefix outside the format's
// limits (l_prefix and kmer_size - l_prefix each within 0..15).
void check_conversion_options(const ConversionOptions& options);

// Writes the index into output_dir (created when missing); "meta.json" last, and none from this run
// when it fails. Rows must come in ascending k-mer order (ValueError otherwise); cells within a row
// may come in any order. Logs to `host` (progress, reduction and streaming lines only when verbose).
ConversionResult convert_csr_to_prefix(CsrSource& source, const std::string& output_dir,
                                       const ConversionOptions& options, Host& host);

}  // namespace tesko
