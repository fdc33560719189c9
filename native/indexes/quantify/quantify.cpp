#include "indexes/quantify/quantify.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text_format.hpp"
#include "fastq/kmer_code.hpp"
#include "indexes/quantify/kmer_collection.hpp"

namespace tesko {

namespace {

// Windows are tiled with the lock held and counted without it, this many tiles at a time, so that
// a filter that needs the interpreter costs a few lock changes per group rather than one per window.
constexpr size_t kTilesPerBatch = 1 << 13;
// Groups that need no interpreter are counted this many per native stretch.
constexpr size_t kGroupsPerStretch = 64;
// With queries run ahead, the first batch takes this share of the k-mer budget.
constexpr uint64_t kFirstBatchShare = 4;

// The sequences of every group of the call, flat.
struct Groups {
    std::vector<SequenceBytes> seqs;
    std::vector<size_t> first{0};

    size_t size() const { return first.size() - 1; }
    std::span<const SequenceBytes> operator[](size_t g) const {
        return std::span<const SequenceBytes>(seqs).subspan(first[g], first[g + 1] - first[g]);
    }
};

// The engine's tile codes that differ from the collection's code at the same position (irregular
// bytes: lower case, other non-bases) and that the collection of the whole call holds. One batch
// finds such a code when any group brings it into the query; with several batches it is added to
// the batch of every group that tiles it, so that the number of batches changes no result.
std::vector<uint64_t> irregular_codes_collected(const Groups& groups, int k) {
    std::vector<uint64_t> irregular;
    RawVector<uint64_t> scratch;
    for (const SequenceBytes& s : groups.seqs) append_irregular_tile_codes(s, k, irregular);
    if (irregular.empty()) return irregular;
    sort_unique_codes(irregular, scratch);
    const std::unordered_set<uint64_t> wanted(irregular.begin(), irregular.end());
    std::vector<uint64_t> found, codes;
    for (const SequenceBytes& s : groups.seqs) {
        codes.clear();
        append_window_codes(s.data, s.n, k, 1, false, codes);
        for (const uint64_t c : codes)
            if (wanted.count(c)) found.push_back(c);
    }
    sort_unique_codes(found, scratch);
    return found;
}

// The irregular codes of groups [g0, g1) that are among `collected` (sorted).
std::vector<uint64_t> batch_irregular_codes(const Groups& groups, size_t g0, size_t g1, int k,
                                            const std::vector<uint64_t>& collected) {
    std::vector<uint64_t> codes, out;
    RawVector<uint64_t> scratch;
    for (size_t g = g0; g < g1; ++g)
        for (const SequenceBytes& s : groups[g]) append_irregular_tile_codes(s, k, codes);
    sort_unique_codes(codes, scratch);
    std::set_intersection(codes.begin(), codes.end(), collected.begin(), collected.end(), std::back_inserter(out));
    return out;
}

// The counting of one batch: the engine's state and the per-group scratch, reused group to group.
class BatchCounting {
public:
    // `stats`: each group's k-mer statistics are appended there, from the counting's own look-ups
    // (an answer with no cell-count bound, no filter).
    // The engine's tables and the scratch are kept from batch to batch (bind), so that a batch
    // rebuilds them in place instead of faulting in fresh pages.
    BatchCounting(const QuantifyOptions& o, CodeFilter* filter, std::vector<GroupKmerCounts>* stats = nullptr)
        : o_(o),
          filter_(filter),
          stats_(stats),
          counter_(pass_threshold(o.sliding_size, o.kmer_size, o.pct_threshold), o.single_count),
          positions_(o.kmer_size),
          shapes_(o.kmer_size, o.sliding_size),
          tiles_(o.kmer_size) {}

    // Counts the next groups on `answer` (checked by check_csr, alive until the next bind), the
    // query of n_queried codes; `repeats`: whether some list of it holds a cell more than once.
    void bind(const CsrAnswer& answer, uint64_t n_queried, bool repeats) {
        answer_ = &answer;
        counter_.rebind(answer.csr, n_queried, repeats);
    }

    // Counts groups [g0, g1) of `groups` and hands their results to the sink.
    void run(const Groups& groups, size_t g0, size_t g1, GroupSource& source, QuantifySink& sink, Host& host,
             const NativeSection& section) {
        const bool pure = !filter_ || filter_->pure();
        for (size_t g = g0; g < g1;) {
            host.check_interrupt();
            size_t end = g;
            while (pure && end < g1 && end - g < kGroupsPerStretch && !has_checked(groups[end])) ++end;
            if (end > g) {
                // Groups that need nothing from the interpreter: one native stretch for all.
                section.run([&] {
                    for (size_t j = g; j < end; ++j) {
                        count_positions(groups[j]);
                        keep_result();
                    }
                });
                deliver(sink);
                g = end;
                continue;
            }
            auto check = [&](uint32_t s, size_t start, size_t n) { source.check_window(g, s, start, n); };
            if (pure) {
                // The checks need the interpreter: every window is checked before any is counted.
                for (uint32_t s = 0; s < groups[g].size(); ++s)
                    if (groups[g][s].checked)
                        GroupWindows::for_each_slice(groups[g][s].n, o_.kmer_size, o_.sliding_size,
                                                     [&](size_t start, size_t n) { check(s, start, n); });
                section.run([&] { count_positions(groups[g]); });
            } else {
                windows_.build(groups[g], o_.kmer_size, o_.sliding_size, check);
                count_tiles(groups[g], section);
            }
            section.run([&] { keep_result(); });
            deliver(sink);
            ++g;
        }
    }

private:
    static bool has_checked(std::span<const SequenceBytes> seqs) {
        return std::any_of(seqs.begin(), seqs.end(), [](const SequenceBytes& s) { return s.checked; });
    }

    // Tiles from the codes at every position (filtered once per position, so that a window's
    // codes depend on its bytes only), then the distinct windows in which some cell may pass.
    void count_positions(std::span<const SequenceBytes> seqs) {
        counter_.begin_group();
        positions_.build(seqs);
        if (filter_)
            for (uint64_t& code : positions_.codes())
                if (code != 0 && filter_->discard(code)) code = 0;
        if (!stats_) {
            counter_.resolve_positions(positions_);
        } else if (positions_.regular()) {
            GroupKmerCounts counts;
            counter_.resolve_positions(positions_, &counts, o_.count_at_most, o_.count_at_least);
            stats_->push_back(counts);
        } else {
            // Tile codes that differ from the k-mer codes: the group's own codes are looked up.
            counter_.resolve_positions(positions_);
            stats_->push_back(counter_.collection_stats(seqs, o_.kmer_size, o_.count_at_most, o_.count_at_least));
        }
        const int k = o_.kmer_size;
        const int32_t sliding = o_.sliding_size;
        windows_.build(seqs, k, sliding, [](uint32_t, size_t, size_t) {}, [&](uint32_t s, size_t start) {
            const size_t n = static_cast<size_t>(window_length(sliding, static_cast<int64_t>(seqs[s].n), k));
            return counter_.may_pass(positions_, s, start, shapes_.of(n));
        });
        counter_.count_windows(positions_, windows_.windows(), o_.sliding_size);
    }

    // Tiles window by window, each offered to the filter (with the lock held), counted in batches.
    void count_tiles(std::span<const SequenceBytes> seqs, const NativeSection& section) {
        counter_.begin_group();
        auto flush = [&] {
            if (tiles_.empty()) return;
            section.run([&] { counter_.count_batch(tiles_); });
            tiles_.clear();
        };
        for (const GroupWindows::Window& w : windows_.windows()) {
            std::span<uint64_t> codes = tiles_.add_window(seqs[w.seq].data + w.start, w.n,
                                                          window_cap(o_.sliding_size, w.n, o_.kmer_size));
            for (uint64_t& code : codes)
                if (code != 0 && filter_->discard(code)) code = 0;
            if (tiles_.n_tiles() >= kTilesPerBatch) flush();
        }
        flush();
    }

    // Appends the group's result (identifiers and counts) and clears its match counts.
    void keep_result() {
        std::span<const uint32_t> matched = counter_.matched();
        for (const uint32_t c : matched) {
            ids_.push_back(answer_->orig_cell_ids[c]);
            counts_.push_back(counter_.match_count(c));
        }
        ends_.push_back(ids_.size());
        counter_.clear_matches();
    }

    void deliver(QuantifySink& sink) {
        size_t begin = 0;
        for (const size_t end : ends_) {
            sink.add_group(std::span<const uint32_t>(ids_).subspan(begin, end - begin),
                           std::span<const uint32_t>(counts_).subspan(begin, end - begin));
            begin = end;
        }
        ids_.clear();
        counts_.clear();
        ends_.clear();
    }

    const CsrAnswer* answer_ = nullptr;
    const QuantifyOptions& o_;
    CodeFilter* filter_;
    std::vector<GroupKmerCounts>* stats_;
    HitCounter counter_;
    GroupWindows windows_;
    PositionTiles positions_;
    WindowShapes shapes_;
    TileBatch tiles_;
    std::vector<uint32_t> ids_, counts_;
    std::vector<size_t> ends_;
};

constexpr uint32_t kNoCountBound = 0xFFFFFFFFu;

// Appends the statistics of groups [g0, g1) from an unbounded answer for their batch's codes
// (checked by check_csr).
void add_kmer_stats(const CsrAnswer& answer, const std::vector<uint64_t>& codes, const Groups& groups, size_t g0,
                    size_t g1, const QuantifyOptions& o, std::vector<GroupKmerCounts>& out,
                    const NativeSection& section) {
    section.run([&] {
        BatchKmerStats stats(codes, answer.csr, o.count_at_most, o.count_at_least, o.kmer_size);
        for (size_t j = g0; j < g1; ++j) out.push_back(stats.count(groups[j]));
    });
}

// Statistics of a group none of whose k-mers the index holds: its distinct codes.
GroupKmerCounts nothing_found_stats(std::span<const SequenceBytes> seqs, int k, std::vector<uint64_t>& codes,
                                    RawVector<uint64_t>& scratch) {
    codes.clear();
    for (const SequenceBytes& s : seqs) append_window_codes(s.data, s.n, k, 1, false, codes);
    sort_unique_codes(codes, scratch);
    GroupKmerCounts out;
    out.n_kmers = codes.size();
    return out;
}

}  // namespace

void check_quantify_options(const QuantifyOptions& o) {
    if (o.kmer_size < 1 || o.kmer_size > kMaxQuantifyKmerSize)
        throw ValueError("kmer_size must be between 1 and 32, got " + std::to_string(o.kmer_size));
}

bool quantify_groups(GroupSource& source, KmerQuery& index, CodeFilter* filter, QuantifySink& sink,
                     const QuantifyOptions& o, Host& host, const NativeSection& section,
                     std::vector<GroupKmerCounts>* kmer_stats) {
    check_quantify_options(o);
    const int k = o.kmer_size;
    const double t0 = wall_seconds();
    Groups groups;
    for (std::vector<SequenceBytes> group; source.next_group(group);) {
        groups.seqs.insert(groups.seqs.end(), group.begin(), group.end());
        groups.first.push_back(groups.seqs.size());
    }
    const size_t n_groups = groups.size();
    const bool bounded = o.count_at_most != kNoCountBound || o.count_at_least != 0;
    // Without bounds or a filter the counting's own look-ups give the statistics; otherwise
    // they come from the batch's codes against an unbounded answer.
    const bool stats_in_counting = kmer_stats && !bounded && !filter;
    // Bounded statistics take two queries per batch: those batches are queried in turn.
    const bool ahead = !(kmer_stats && bounded) && index.prepare_ahead();

    KmerBatch batch(k, o.kmer_budget);
    uint64_t positions_left = kmer_positions(groups.seqs, k);
    std::vector<uint64_t> irregular;
    bool irregular_known = false;
    size_t g = 0;

    // The groups of one query and their distinct codes.
    struct Batch {
        size_t g0 = 0, g1 = 0;
        uint64_t n_kmers = 0;
        std::vector<uint64_t> codes, stat_codes;
        double collect_seconds = 0, query_seconds = 0;
    };
    // Takes the next batch of groups from g on (native work only: it may run on a second thread).
    auto collect = [&](Batch& b) {
        const double tb = g == 0 ? t0 : wall_seconds();
        b.g0 = g;
        batch.expect(positions_left);
        // Only the first query is waited for; the others run while a batch is counted. A
        // quarter-size first batch starts the counting sooner.
        if (g == 0 && ahead) batch.limit(o.kmer_budget / kFirstBatchShare);
        for (; g < n_groups; ++g) {
            const uint64_t positions = kmer_positions(groups[g], k);
            if (g > b.g0 && !batch.fits(positions)) break;
            batch.add(groups[g]);
            positions_left -= positions;
        }
        b.g1 = g;
        if (b.g0 > 0 || g < n_groups) {
            if (!irregular_known) irregular = irregular_codes_collected(groups, k);
            irregular_known = true;
            if (!irregular.empty()) batch.add_codes(batch_irregular_codes(groups, b.g0, g, k, irregular));
        }
        b.codes = batch.take();
        b.n_kmers = b.codes.size();
        if (kmer_stats && !stats_in_counting) b.stat_codes = b.codes;
        b.collect_seconds = wall_seconds() - tb;
    };
    auto query_ahead = [&](Batch& b) {
        if (b.n_kmers == 0) return;
        const double t = wall_seconds();
        index.run_ahead(std::move(b.codes), o.count_at_most, o.count_at_least);
        b.query_seconds = wall_seconds() - t;
    };

    bool found_any = false;
    double counting_seconds = 0;
    std::vector<uint32_t> stamps;  // check_csr's scratch, kept from batch to batch
    std::optional<BatchCounting> counting;
    Batch cur;
    section.run([&] {
        collect(cur);
        if (ahead) query_ahead(cur);
    });
    for (;;) {
        const size_t g0 = cur.g0, g1 = cur.g1;
        const uint64_t n_kmers = cur.n_kmers;
        if (o.verbose) host.info(parsed_message(n_kmers, g1 - g0, cur.collect_seconds));
        CsrAnswer taken;
        if (ahead && n_kmers > 0) taken = index.take_ahead();
        // The next batch is collected and queried on a second thread while this one is counted.
        const bool more = g < n_groups;
        Batch next;
        std::exception_ptr next_error;
        std::thread worker;
        struct Joiner {
            std::thread& t;
            ~Joiner() {
                if (t.joinable()) t.join();
            }
        } joiner{worker};
        if (ahead && more)
            worker = std::thread([&] {
                try {
                    collect(next);
                    query_ahead(next);
                } catch (...) {
                    next_error = std::current_exception();
                }
            });

        auto nothing_found = [&] {
            for (size_t j = g0; j < g1; ++j) sink.add_group({}, {});
        };
        if (n_kmers == 0) {
            if (kmer_stats) kmer_stats->resize(kmer_stats->size() + (g1 - g0));
            nothing_found();
        } else {
            const double t1 = wall_seconds();
            if (kmer_stats && bounded) {
                // The statistics count the k-mers outside the bounds too: an unbounded query first,
                // whose answer is dropped before the bounded one that the counting reads.
                std::vector<uint64_t> copy;
                section.run([&] { copy = cur.stat_codes; });
                const CsrAnswer unbounded = index.query(std::move(copy), kNoCountBound, 0);
                check_csr(unbounded.csr);
                add_kmer_stats(unbounded, cur.stat_codes, groups, g0, g1, o, *kmer_stats, section);
                index.release();
            }
            const CsrAnswer answer =
                ahead ? taken : index.query(std::move(cur.codes), o.count_at_most, o.count_at_least);
            // The statistics of an unbounded call read the counting's answer, checked once for both.
            const bool checked = kmer_stats && !bounded;
            // Whether some list repeats a cell: learnt by the check, in the same pass over the lists.
            bool repeats = false;
            auto check = [&] { section.run([&] { repeats = check_csr(answer.csr, stamps); }); };
            if (checked) check();
            if (checked && !stats_in_counting)
                add_kmer_stats(answer, cur.stat_codes, groups, g0, g1, o, *kmer_stats, section);
            std::vector<uint64_t>().swap(cur.stat_codes);
            if (o.verbose) {
                host.info(queried_message(answer.csr.n_found, n_kmers, o,
                                          ahead ? cur.query_seconds : wall_seconds() - t1));
                host.info(remapped_message(answer.csr.n_unique, o));
            }
            if (answer.csr.n_found == 0) {
                if (stats_in_counting)
                    section.run([&] {
                        std::vector<uint64_t> scratch_codes;
                        RawVector<uint64_t> scratch;
                        for (size_t j = g0; j < g1; ++j)
                            kmer_stats->push_back(nothing_found_stats(groups[j], k, scratch_codes, scratch));
                    });
                nothing_found();
            } else {
                found_any = true;
                const double t2 = wall_seconds();
                if (!checked) check();
                if (answer.n_orig < answer.csr.n_unique)
                    throw ValueError("inconsistent query result: orig_cell_ids has " + std::to_string(answer.n_orig) +
                                     " entries for N_unique " + std::to_string(answer.csr.n_unique));
                if (!counting) counting.emplace(o, filter, stats_in_counting ? kmer_stats : nullptr);
                // The answer lives until the next query; the counting is bound anew before it reads again.
                section.run([&] { counting->bind(answer, n_kmers, repeats); });
                counting->run(groups, g0, g1, source, sink, host, section);
                index.release();
                counting_seconds += wall_seconds() - t2;
            }
        }
        if (worker.joinable()) section.run([&] { worker.join(); });
        if (next_error) std::rethrow_exception(next_error);
        if (!more) break;
        if (!ahead) section.run([&] { collect(next); });
        cur = std::move(next);
    }
    if (found_any && o.verbose) host.info(counted_message(n_groups, counting_seconds, wall_seconds() - t0));
    return found_any;
}

std::string parsed_message(uint64_t n_kmers, uint64_t n_groups, double seconds) {
    return "  Parsed " + grouped(n_kmers) + " unique kmers from " + std::to_string(n_groups) + " groups in " +
           fixed(seconds, 2) + "s";
}

std::string queried_message(uint64_t n_found, uint64_t n_kmers, const QuantifyOptions& o, double seconds) {
    return "  Queried index: " + grouped(n_found) + "/" + grouped(n_kmers) +
           " kmers found (count_at_least=" + std::to_string(o.count_at_least) +
           ", count_at_most=" + std::to_string(o.count_at_most) + ") in " + fixed(seconds, 2) + "s";
}

std::string remapped_message(uint64_t n_unique, const QuantifyOptions& o) {
    return "  Remapped " + grouped(n_unique) + " unique cells (max_cell_id=" + grouped(o.max_cell_id) + ")";
}

std::string counted_message(uint64_t n_groups, double seconds, double total_seconds) {
    return "  Cell counting for " + std::to_string(n_groups) + " groups completed in " + fixed(seconds, 2) +
           "s (total " + fixed(total_seconds, 2) + "s)";
}

}  // namespace tesko
