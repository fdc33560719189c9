/*
 * Opens the three mapped files of an index directory, keeps them alive while queries read them,
 * and decodes buckets out of them. open() maps and checks every file before taking pin_mutex_, so
 * a failure leaves the current mappings alone; only then does it wait out every pin and swap in
 * the new mappings together with raw pointers into pi.bin's three tables. close() waits the same
 * way and drops them. Each reader takes a Pin, which counts itself under pin_mutex_ and records
 * the index in a thread-local list, so a close from inside a query on that same thread raises
 * instead of waiting for itself. The strict decoders throw CorruptIndex naming the file and
 * bucket; stream_lookup_and_decode and data_block_ptr return 0 or null instead.
 */
#include "indexes/read/prefix_index.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/errors.hpp"
#include "indexes/read/batch_query.hpp"
#include "indexes/format/bucket_codec.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

// The sidecar path is always filled in; open() maps it only when the file exists.
IndexPaths IndexPaths::of(const std::string& dir) {
    return {dir, path_join(dir, kPiFile), path_join(dir, kSuffixFile), path_join(dir, kDataFile),
            path_join(dir, kMetaFile), path_join(dir, kCellListOffsetsFile)};
}

namespace {
// The indexes pinned by the running thread, to refuse a close that would wait for itself.
thread_local std::vector<const PrefixIndex*> pinned_here;

// A thread holding nested pins on one index has one entry per pin, so the index stays listed until
// the last of them ends.
bool pinned_by_this_thread(const PrefixIndex* index) {
    return std::find(pinned_here.begin(), pinned_here.end(), index) != pinned_here.end();
}
}  // namespace

// A closed index gives a pin with ok_ false that counts nothing, so the destructor must not
// decrement pins_ for it; a closing index throws instead.
PrefixIndex::Pin::Pin(const PrefixIndex& index) : index_(index) {
    std::lock_guard<std::mutex> lock(index.pin_mutex_);
    if (index.closing_) throw RuntimeError("Not open");
    if (!index.is_loaded_) return;
    ++index.pins_;
    pinned_here.push_back(&index);
    ok_ = true;
}

PrefixIndex::Pin::~Pin() {
    if (!ok_) return;
    // Erases the most recent matching entry; std::next(it).base() turns the reverse iterator into
    // the forward iterator of the same element.
    auto it = std::find(pinned_here.rbegin(), pinned_here.rend(), &index_);
    if (it != pinned_here.rend()) pinned_here.erase(std::next(it).base());
    std::lock_guard<std::mutex> lock(index_.pin_mutex_);
    // Wakes wait_unpinned, whose predicate rechecks pins_ under the mutex.
    if (--index_.pins_ == 0) index_.unpinned_.notify_all();
}

void PrefixIndex::wait_unpinned(std::unique_lock<std::mutex>& lock, const NativeSection* waiting) {
    if (pins_ == 0) return;
    // This check comes before closing_ is set; throwing after it would leave closing_ true, and
    // every later Pin would then fail with "Not open".
    if (pinned_by_this_thread(this))
        throw RuntimeError("Cannot close or reopen the index from inside a query running on it");
    // Makes new Pin constructors throw, so the count can only fall and the wait cannot be starved
    // by queries that keep starting.
    closing_ = true;
    const auto wait = [&] { unpinned_.wait(lock, [&] { return pins_ == 0; }); };
    if (waiting) {
        // The mutex must not be held while the interpreter lock is taken back: a thread holding
        // the interpreter lock may be waiting for the mutex to start a query. While closing_ is
        // set no new pin is taken, so pins_ stays 0 between the unlock and the lock.
        waiting->run([&] {
            wait();
            lock.unlock();
        });
        lock.lock();
    } else {
        wait();
    }
    // Cleared while the mutex is still held; the caller swaps or drops the mappings under the same
    // lock before any new pin can see them.
    closing_ = false;
}

void PrefixIndex::open(const IndexPaths& paths, const IndexHeader& header, const NativeSection* waiting) {
    check_geometry(header.kmer_size, header.l_prefix, header.l_suffix, false);
    IndexGeometry g{header.kmer_size, header.l_prefix, header.l_suffix};

    // The files are mapped into locals first: if any check below throws, these locals are unmapped
    // and the open index is neither touched nor waited for.
    MappedFile pi(paths.pi_path);
    if (pi.size() != g.pi_bytes())
        throw CorruptIndex::of(paths.pi_path, -1,
                               "pi.bin has " + std::to_string(pi.size()) + " bytes, expected " +
                               std::to_string(g.pi_bytes()) + " for l_prefix=" + std::to_string(g.l_prefix) + " (" +
                               paths.pi_path + ")");
    MappedFile suf(paths.suffixes_path);
    // Every writer starts "suffixes.bin" with 4 zero bytes; an empty one is a damaged index, not
    // one without k-mers.
    if (suf.size() < 4)
        throw CorruptIndex::of(paths.suffixes_path, -1,
                               "suffixes.bin is shorter than its 4-byte start (" + paths.suffixes_path + ")");
    MappedFile dat(paths.data_path);
    CellListOffsets offsets;
    // The sidecar is opened with the three file sizes so that its header can be checked against
    // them.
    if (!paths.cell_list_offsets_path.empty() && path_exists(paths.cell_list_offsets_path))
        offsets.open(paths.cell_list_offsets_path, g.l_prefix, IndexFileSizes{pi.size(), suf.size(), dat.size()});

    std::unique_lock<std::mutex> lock(pin_mutex_);
    wait_unpinned(lock, waiting);
    paths_ = paths;
    header_ = header;
    geometry_ = g;
    n_prefixes_ = g.n_prefixes();
    suffix_mask_ = g.suffix_mask();
    pi_ = std::move(pi);
    suf_ = std::move(suf);
    dat_ = std::move(dat);
    offsets_ = std::move(offsets);
    pi_suf_off_ = pi_.data();
    // pi.bin holds three consecutive tables: an 8-byte suffix offset, then an 8-byte data offset,
    // then a 4-byte data length per prefix. For l_prefix = 2 (16 prefixes) they sit at bytes
    // 0..127, 128..255 and 256..319, 320 bytes in all.
    pi_dat_off_ = pi_.data() + 8 * n_prefixes_;
    pi_dat_len_ = pi_.data() + 16 * n_prefixes_;
    suf_ptr_ = suf_.data();
    dat_ptr_ = dat_.data();
    dat_size_ = dat_.size();
    is_loaded_ = true;
}

void PrefixIndex::close(const NativeSection* waiting) {
    std::unique_lock<std::mutex> lock(pin_mutex_);
    wait_unpinned(lock, waiting);
    release_mappings();
}

void PrefixIndex::release_mappings() {
    pi_.reset();
    suf_.reset();
    dat_.reset();
    offsets_.reset();
    // With these null, has_table() turns false and data_block_ptr() returns null.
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

// A suffix offset of 0 marks an empty bucket. Any other offset must lie past the file's 4 leading
// zero bytes and leave room for the 8-byte count and first suffix. The bounds use subtraction
// after a range test so nothing wraps: an offset of suf_size - 7 is rejected.
void PrefixIndex::check_bucket(uint64_t p) const {
    const uint64_t so = suffix_offset(p);
    if (so != 0 && (so < 4 || so > suf_size() || suf_size() - so < 8))
        throw CorruptIndex::of(paths_.suffixes_path, static_cast<int64_t>(p),
                               "bucket " + std::to_string(p) + " has suffix offset " + std::to_string(so) +
                               " outside suffixes.bin (" + paths_.suffixes_path + ")");
    const uint64_t doff = data_offset(p);
    const uint32_t dl = data_length(p);
    // doff > dat_size_ is tested first so that dat_size_ - doff cannot underflow.
    if (dl != 0 && (doff > dat_size_ || dat_size_ - doff < dl))
        throw CorruptIndex::of(paths_.data_path, static_cast<int64_t>(p),
                               "bucket " + std::to_string(p) + " has data block [" + std::to_string(doff) +
                               ", +" + std::to_string(dl) + ") outside data.bin (" + paths_.data_path + ")");
}

int64_t PrefixIndex::decompress_suffix_bucket(uint64_t suffix_offset, uint32_t* suffixes, uint64_t* cell_offsets,
                                              uint32_t* counts, uint32_t capacity) const {
    // Returns 0, not an error, when the index is closed or the offset lies at or past the end of
    // the file.
    if (!suf_ptr_ || suffix_offset >= suf_size()) return 0;
    const uint64_t avail = suf_size() - suffix_offset;
    if (avail >= 4) {
        // A block of n suffixes holds at least 8 + (n - 1) + n bytes: a count the file cannot hold
        // must not make a caller size buffers for it.
        const uint64_t n = load_u32(suf_ptr_ + suffix_offset);
        // The minimum size for n = 3 is 8 header bytes, 2 one-byte deltas and 3 one-byte counts,
        // 13 = 2 x 3 + 7; n < 2^32 keeps 2n + 7 from overflowing.
        if (n != 0 && avail < 2 * n + 7)
            throw CorruptIndex::of(paths_.suffixes_path, -1,
                                   "the suffix block at offset " + std::to_string(suffix_offset) + " claims " +
                                   std::to_string(n) + " suffixes, more than " + paths_.suffixes_path + " can hold");
    }
    // A negative result is taken by decode_bucket_suffixes as the number of entries the block
    // needs.
    return decompress_suffix_block(suf_ptr_ + suffix_offset, avail, suffixes, cell_offsets, counts, capacity);
}

int64_t PrefixIndex::decode_bucket_suffixes(uint64_t p, std::vector<uint32_t>& suffixes,
                                            std::vector<uint64_t>& cell_offsets, std::vector<uint32_t>& counts) const {
    const uint64_t so = suffix_offset(p);
    // An empty bucket returns before the buffers are touched, so they may be left at any size.
    if (so == 0) return 0;
    if (so < 4 || so > suf_size() || suf_size() - so < 8)
        throw CorruptIndex::of(paths_.suffixes_path, static_cast<int64_t>(p),
                               "bucket " + std::to_string(p) + " has suffix offset " + std::to_string(so) +
                               " outside suffixes.bin (" + paths_.suffixes_path + ")");
    const auto fail = [&](const std::string& what) {
        throw CorruptIndex::of(paths_.suffixes_path, static_cast<int64_t>(p),
                               "bucket " + std::to_string(p) + " " + what + " (" + paths_.suffixes_path + ")");
    };
    int64_t n;
    try {
        n = decompress_suffix_bucket(so, suffixes.data(), cell_offsets.data(), counts.data(),
                                     static_cast<uint32_t>(std::min<size_t>(suffixes.size(), UINT32_MAX)));
        if (n < 0) {
            // The buffers grow to the reported need plus 1,024, and the decode is retried once.
            const size_t need = 1024 + static_cast<size_t>(-n);
            suffixes.resize(need);
            counts.resize(need);
            cell_offsets.resize(need);
            n = decompress_suffix_bucket(so, suffixes.data(), cell_offsets.data(), counts.data(),
                                         static_cast<uint32_t>(std::min<size_t>(need, UINT32_MAX)));
        }
    } catch (const ValueError& e) {
        const std::string what = e.what();
        const std::string prefix = CorruptIndex::kPrefix;
        // A decoder message that already starts with CorruptIndex::kPrefix has the prefix
        // stripped, because fail() adds its own when it rethrows with the bucket named.
        fail(what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what);
    }
    // The offset is non-zero here, so a block claiming zero suffixes is damage, not an empty
    // bucket.
    if (n == 0) fail("has a suffix block of no suffixes");
    const uint64_t mask = suffix_mask_;
    for (int64_t j = 0; j < n; ++j) {
        if (suffixes[j] > mask)
            fail("stores suffix " + std::to_string(suffixes[j]) + ", wider than l_suffix=" +
                 std::to_string(geometry_.l_suffix) + " allows");
        if (j > 0 && suffixes[j] <= suffixes[j - 1]) fail("has suffixes that are not strictly ascending");
        if (counts[j] == 0) fail("has a k-mer without cells");
    }
    return n;
}

uint64_t PrefixIndex::bucket_cells(uint64_t p, const uint32_t* counts, int64_t n) const {
    check_bucket(p);
    uint64_t total = 0;
    // n counts are summed in 64 bits, so the total cannot overflow.
    for (int64_t j = 0; j < n; ++j) total += counts[j];
    const uint32_t dl = data_length(p);
    // Each list takes 4 bytes for its first cell and at least one per further cell: refuse to size
    // an output for counts the block cannot hold.
    if (total + 3 * static_cast<uint64_t>(n) > dl)
        throw CorruptIndex::of(paths_.data_path, static_cast<int64_t>(p),
                               "the counts of bucket " + std::to_string(p) + " promise " +
                               std::to_string(total) + " cells, more than its data block of " + std::to_string(dl) +
                               " bytes can hold (" + paths_.data_path + ")");
    return total;
}

void PrefixIndex::decode_bucket_cells(uint64_t p, const uint32_t* counts, const uint64_t* cell_offsets, int64_t n,
                                      uint64_t total, uint32_t* out) const {
    const auto fail = [&](const std::string& what) {
        throw CorruptIndex::of(paths_.data_path, static_cast<int64_t>(p),
                               what + " (" + paths_.data_path + ")");
    };
    const uint32_t dl = data_length(p);
    uint64_t d = 0;
    bool broken = false;
    // A zero length, or a block data_block_ptr finds outside the file, leaves d at 0, which passes
    // the check below only when total is 0.
    const uint8_t* block = dl ? data_block_ptr(data_offset(p), dl) : nullptr;
    if (block) d = decode_data_block(block, dl, counts, static_cast<uint32_t>(n), out, total, &broken);
    if (broken) fail("a cell list of bucket " + std::to_string(p) + " holds a broken varint");
    if (d != total)
        fail("the data block of bucket " + std::to_string(p) + " holds " + std::to_string(d) + " of the " +
             std::to_string(total) + " cells its counts promise");
    // Repeated or descending cells cannot come from a writer; the queries collapse repeats, so
    // passing them on would make a reader disagree with the queries.
    for (int64_t j = 0; j < n; ++j) {
        // cell_offsets[j] is where list j starts in out, as decode_bucket_suffixes returned it.
        const uint32_t* c = out + cell_offsets[j];
        for (uint32_t k = 1; k < counts[j]; ++k)
            if (c[k] <= c[k - 1]) fail("a cell list of bucket " + std::to_string(p) + " is not strictly ascending");
    }
}

const uint8_t* PrefixIndex::data_block_ptr(uint64_t offset, uint32_t length) const {
    // Null when closed or out of range; the range test is written as a subtraction so that offset
    // + length cannot overflow.
    if (!dat_ptr_ || offset > dat_size_ || dat_size_ - offset < length) return nullptr;
    return dat_ptr_ + offset;
}

uint32_t PrefixIndex::stream_lookup_and_decode(uint64_t suffix_offset, uint32_t suffix, uint32_t count_at_most,
                                               uint32_t count_at_least, const uint8_t* data, int32_t data_len,
                                               uint32_t* out, uint32_t capacity) const {
    // Block layout: a 4-byte count n, the 4-byte first suffix, n - 1 varint deltas, then n varint
    // cell counts. Anything truncated or malformed yields 0.
    if (!suf_ptr_ || suffix_offset >= suf_size() || suf_size() - suffix_offset < 8) return 0;
    const uint8_t* block = suf_ptr_ + suffix_offset;
    const uint8_t* end = suf_ptr_ + suf_size();
    const uint32_t n = load_u32(block);
    if (n == 0) return 0;
    uint32_t s = load_u32(block + 4);
    const uint8_t* p = block + 8;
    uint32_t j = 0;
    if (s != suffix) {
        // Suffixes ascend, so a sought suffix below the current one cannot follow; the scan stops
        // early.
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
    // Steps over the cell lists of the j k-mers before the match, using their counts, to reach the
    // match's list in the data block.
    for (uint32_t k = 0; k < j; ++k) {
        uint32_t c;
        if (!read_varint(p, end, c)) return 0;
        if (c != 0 && len - pos >= 4) pos += cell_list_bytes(data + pos, len - pos, c);
    }
    uint32_t c;
    if (!read_varint(p, end, c)) return 0;
    // Both bounds are exclusive: with count_at_least 1 and count_at_most 10, counts 2 through 9
    // are decoded and counts 1 and 10 give 0.
    if (c >= count_at_most || c <= count_at_least || c == 0 || c > capacity) return 0;
    if (len - pos < 4) return 0;
    return decode_cell_list(data + pos, static_cast<int64_t>(len - pos), c, out);
}

}  // namespace tesko
