/*
 * Turns the batch query core's CSR rows into a final CSR answer with compact cell numbering, and
 * also walks every bucket of the index. query_batch_csr runs PrefixIndex::query_batch in CSR mode,
 * lending it the buffers of a recycled result. If the keys already ascend and the cells were
 * numbered during decoding, it passes the rows straight through. Otherwise it restores stored
 * identifiers where needed, stable-sorts the rows by key and renumbers them with renumber_cells
 * inside a NativeSection. renumber_cells numbers cells in order of first appearance, using a
 * direct array when identifiers are small and the CompactTable hash otherwise. iterate_all_kmers
 * decodes buckets in prefix order, appending codes, cumulative offsets and cells.
 */
#include "indexes/read/csr_query.hpp"

#include <algorithm>
#include <numeric>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/host.hpp"
#include "common/text_format.hpp"
#include "indexes/format/bucket_codec.hpp"

namespace tesko {

namespace {

// Caps the reference count that sizes a new CompactTable, so a huge batch still starts with a
// table of at most 16,384 slots.
constexpr uint64_t kInitialRefs = 4096;
constexpr uint32_t kEmpty = 0xFFFFFFFFu;
constexpr uint64_t kProgressBuckets = 1000000;

// Open-addressing table cell identifier -> compact index. A slot is empty while its compact index
// is kEmpty, so every 32-bit identifier (the reserved one included) can be stored.
class CompactTable {
public:
    // Starts small and doubles: cell sets are usually far smaller than the references to them,
    // and a table sized from the references would spend memory and cache on empty slots.
    explicit CompactTable(uint64_t n_refs) {
        // Slots are the next power of two at or above want, so mask_ works as a modulus: 100 refs
        // give want 216 and 256 slots, while 1,000,000 refs give want 8,208 and 16,384 slots.
        const uint64_t want = 2 * std::min(n_refs, kInitialRefs) + 16;
        uint64_t slots = 2;
        while (slots < want) slots <<= 1;
        resize(slots);
    }

    // Linear probing from the hashed slot. A match returns its index. An empty slot means a new
    // cell, but first the table doubles if the load would pass one half. The call then restarts
    // because every slot position moved.
    uint32_t compact(uint32_t cell) {
        for (uint64_t h = slot_of(cell);; h = (h + 1) & mask_) {
            const uint32_t c = compact_[h];
            if (c == kEmpty) {
                if (2 * (next_ + 1) > compact_.size()) {
                    resize(2 * compact_.size());
                    return compact(cell);
                }
                ids_[h] = cell;
                compact_[h] = static_cast<uint32_t>(next_);
                return static_cast<uint32_t>(next_++);
            }
            if (ids_[h] == cell) return c;
        }
    }
    uint64_t size() const { return next_; }
    // Inverts the table by scanning every slot; the indices 0..next_-1 each occur exactly once, so
    // every entry of out is filled.
    std::vector<uint32_t> originals() const {
        std::vector<uint32_t> out(next_);
        for (uint64_t h = 0; h < compact_.size(); ++h)
            if (compact_[h] != kEmpty) out[compact_[h]] = ids_[h];
        return out;
    }

private:
    // Multiplicative hash kept to 32 bits, then masked; this is only valid because the slot count
    // is a power of two.
    uint64_t slot_of(uint32_t cell) const { return static_cast<uint32_t>(cell * 0x9E3779B1u) & mask_; }
    // Swaps in fresh vectors and reinserts the old entries with their compact indices unchanged;
    // on construction the old vectors are empty, so nothing is reinserted.
    void resize(uint64_t slots) {
        std::vector<uint32_t> old_ids(slots), old_compact(slots, kEmpty);
        old_ids.swap(ids_);
        old_compact.swap(compact_);
        mask_ = slots - 1;
        for (uint64_t i = 0; i < old_compact.size(); ++i) {
            if (old_compact[i] == kEmpty) continue;
            uint64_t h = slot_of(old_ids[i]);
            while (compact_[h] != kEmpty) h = (h + 1) & mask_;
            ids_[h] = old_ids[i];
            compact_[h] = old_compact[i];
        }
    }

    std::vector<uint32_t> ids_, compact_;
    uint64_t mask_ = 0;
    uint64_t next_ = 0;
};

}  // namespace

// Finds the largest identifier so the overload below can choose between the direct array and the
// hash table.
std::vector<uint32_t> renumber_cells(uint32_t* cells, uint64_t n) {
    uint32_t max_id = 0;
    for (uint64_t i = 0; i < n; ++i) max_id = std::max(max_id, cells[i]);
    return renumber_cells(cells, n, max_id);
}

std::vector<uint32_t> renumber_cells(uint32_t* cells, uint64_t n, uint32_t max_id) {
    std::vector<uint32_t> originals;
    renumber_cells(cells, n, max_id, originals);
    return originals;
}

// Rewrites cells in place to first-appearance indices and fills originals with the inverse: cells
// [7,3,7,9] become [0,1,0,2] with originals [7,3,9]. With max_id 99 and n 30, 99/4 = 24 < 30, so a
// 100-entry array is used.
void renumber_cells(uint32_t* cells, uint64_t n, uint32_t max_id, std::vector<uint32_t>& originals) {
    originals.clear();
    // Identifiers below 4 x the references: a directly indexed table, no larger than the
    // references themselves by more than 4x, replaces hashing. Same numbering.
    if (n != 0 && max_id / 4 < n) {
        std::vector<uint32_t> compact(uint64_t{max_id} + 1, kEmpty);
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t c = cells[i];
            uint32_t k = compact[c];
            if (k == kEmpty) {
                k = compact[c] = static_cast<uint32_t>(originals.size());
                originals.push_back(c);
            }
            cells[i] = k;
        }
        return;
    }
    CompactTable table(n);
    for (uint64_t i = 0; i < n; ++i) cells[i] = table.compact(cells[i]);
    originals = table.originals();
}

// stats_written is cleared first so the caller can tell whether any statistics exist. Empty input
// returns an empty result before the core runs.
CsrQueryResult query_batch_csr(const PrefixIndex& index, const uint64_t* codes, uint64_t n, uint32_t count_at_most,
                               uint32_t count_at_least, Host& host, QueryStats* stats, bool* stats_written,
                               const NativeSection* section, CsrQueryResult* recycled) {
    CsrQueryResult out;
    if (stats_written) *stats_written = false;
    if (n == 0) return out;
    CsrRows spare;
    // The recycled buffers move into spare, which the core uses as output storage instead of
    // allocating new buffers.
    if (recycled) {
        spare.keys = std::move(recycled->kmer_keys);
        spare.indptr = std::move(recycled->cell_indptr);
        spare.cells = std::move(recycled->cell_data);
        spare.originals = std::move(recycled->orig_cell_ids);
    }
    // The core sorts unsorted codes in its reusable scratch.
    BatchQueryResult r =
        index.query_batch(codes, n, count_at_most, count_at_least, true, section, recycled ? &spare : nullptr);
    if (r.stats_written) {
        if (stats) *stats = r.stats;
        if (stats_written) *stats_written = true;
    }
    CsrRows& rows = r.rows;
    const uint64_t nk = rows.size();
    // No kept rows: the result is empty, but statistics were already passed on above.
    if (nk == 0) return out;

    const double t0 = perf_seconds();
    const uint64_t total_cells = rows.indptr[nk];
    uint32_t max_cell = rows.max_cell;
    if (std::is_sorted(rows.keys.begin(), rows.keys.end())) {
        // Sorted input over an index in bucket order already yields ascending rows, numbered in
        // their final order while they were decoded.
        out.kmer_keys = std::move(rows.keys);
        out.cell_indptr = std::move(rows.indptr);
        out.cell_data = std::move(rows.cells);
        // Without compact numbering, the sorted rows fall through to renumbering below; max_cell
        // already bounds the stored identifiers.
        if (rows.compact) {
            out.orig_cell_ids = std::move(rows.originals);
            out.n_unique = out.orig_cell_ids.size();
            host.info("query_batch_csr: " + grouped(nk) + " kmers, " + grouped(total_cells) + " cell refs, " +
                      grouped(out.n_unique) + " unique cells, csr_build=" + fixed(perf_seconds() - t0, 3) + "s");
            return out;
        }
    } else {
        // Rows out of order: back to stored identifiers, reordered, then numbered below.
        if (rows.compact) {
            // Compact indices go back to stored identifiers, and max_cell is recomputed because
            // renumber_cells sizes its direct array from it.
            max_cell = 0;
            for (uint32_t& c : rows.cells) {
                c = rows.originals[c];
                max_cell = std::max(max_cell, c);
            }
        }
        std::vector<uint64_t> order(nk);
        std::iota(order.begin(), order.end(), uint64_t{0});
        // A stable sort keeps rows with equal keys in their decoded order, so their cells stay in
        // that order too.
        std::stable_sort(order.begin(), order.end(),
                         [&](uint64_t a, uint64_t b) { return rows.keys[a] < rows.keys[b]; });
        out.kmer_keys.resize(nk);
        out.cell_indptr.resize(nk + 1);
        out.cell_data.resize(total_cells);
        uint64_t w = 0;
        for (uint64_t i = 0; i < nk; ++i) {
            const uint64_t row = order[i];
            out.kmer_keys[i] = rows.keys[row];
            const uint64_t lo = rows.indptr[row], hi = rows.indptr[row + 1];
            std::copy(rows.cells.begin() + static_cast<ptrdiff_t>(lo), rows.cells.begin() + static_cast<ptrdiff_t>(hi),
                      out.cell_data.begin() + static_cast<ptrdiff_t>(w));
            w += hi - lo;
            out.cell_indptr[i + 1] = w;
        }
        // Frees the unsorted rows before renumbering allocates its own table.
        rows = CsrRows{};
    }

    // With no section given, the renumbering runs in place through the default run().
    const NativeSection in_place;
    (section ? *section : in_place).run([&] {
        renumber_cells(out.cell_data.data(), out.cell_data.size(), max_cell, out.orig_cell_ids);
    });
    out.n_unique = out.orig_cell_ids.size();
    host.info("query_batch_csr: " + grouped(nk) + " kmers, " + grouped(total_cells) + " cell refs, " +
              grouped(out.n_unique) + " unique cells, csr_build=" + fixed(perf_seconds() - t0, 3) + "s");
    return out;
}

// Holds a pin for the whole walk. Without a pin or a table, it returns out as constructed. The
// suffix, count and offset buffers are reused for every bucket.
AllKmers iterate_all_kmers(const PrefixIndex& index, bool verbose, Host& host) {
    AllKmers out;
    const PrefixIndex::Pin pin(index);  // a progress line's handler may try to close the index
    if (!pin.ok() || !index.has_table()) return out;
    const uint64_t n_prefixes = index.n_prefixes();
    const int sbits = index.suffix_bits();
    std::vector<uint32_t> suffixes(65536), counts(65536);
    std::vector<uint64_t> cell_offsets(65536);
    for (uint64_t p = 0; p < n_prefixes; ++p) {
        // Every millionth bucket, bucket 0 excluded, is a progress point, whether or not the
        // bucket has entries.
        const bool progress_point = p != 0 && p % kProgressBuckets == 0;
        const int64_t n = index.decode_bucket_suffixes(p, suffixes, cell_offsets, counts);
        if (n > 0) {
            const uint64_t total = index.bucket_cells(p, counts.data(), n);
            const uint64_t old = out.cells.size();
            out.cells.resize(old + total);
            index.decode_bucket_cells(p, counts.data(), cell_offsets.data(), n, total, out.cells.data() + old);
            // A full code is the prefix shifted left by the suffix bits, ORed with the suffix:
            // with 8 suffix bits, prefix 3 and suffix 5 give 773.
            const uint64_t base = p << sbits;
            // Continues the cumulative offsets from the last entry, so row j covers cells
            // [offsets[j], offsets[j + 1]).
            uint64_t off = out.offsets.back();
            for (int64_t j = 0; j < n; ++j) {
                out.codes.push_back(base | suffixes[j]);
                off += counts[j];
                out.offsets.push_back(off);
            }
        }
        if (progress_point) {
            if (verbose && n > 0)
                host.info("  Iterated " + grouped(p) + "/" + grouped(n_prefixes) + " prefixes, " +
                          grouped(out.codes.size()) + " kmers, " + grouped(out.cells.size()) + " cells");
            // Interrupts are checked at each progress point even when verbose is off.
            host.check_interrupt();
        }
    }
    if (verbose)
        host.info("  Total: " + grouped(out.codes.size()) + " kmers, " + grouped(out.cells.size()) + " cell entries");
    return out;
}

}  // namespace tesko
