#include "indexes/quantify/molecule_counting.hpp"

#include <tsl/robin_map.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/code_sort.hpp"
#include "common/errors.hpp"
#include "common/ordered_map.hpp"
#include "common/raw_vector.hpp"
#include "common/text_format.hpp"
#include "indexes/read/csr_query.hpp"
#include "indexes/read/prefix_index.hpp"

namespace tesko {

namespace {

void check(const TargetKmers& t, const MoleculeCountOptions& o) {
    if (!(o.min_share > 0.0 && o.min_share <= 1.0))
        throw ValueError("min_share must lie in (0, 1], got " + std::to_string(o.min_share));
    if (o.min_kmers < 1) throw ValueError("min_kmers must be at least 1");
    if (o.collapse_umis && (o.umi_length < 1 || o.umi_length > 16))
        throw ValueError("umi_length must lie in 1..16 to collapse UMIs, got " + std::to_string(o.umi_length));
    if (t.n_groups >= UINT32_MAX) throw ValueError("too many target groups");
    if (t.group_indptr[0] != 0) throw ValueError("group_indptr must start at 0");
    for (uint64_t g = 0; g < t.n_groups; ++g)
        if (t.group_indptr[g + 1] < t.group_indptr[g]) throw ValueError("group_indptr must not decrease");
}

// The units (distinct cell, UMI) of the molecules a query reached, in (cell, UMI) order.
struct Units {
    std::vector<uint32_t> cell, umi, reads;
    std::vector<uint32_t> of_compact;  // unit of each compact id of the query
    std::vector<uint32_t> first_id;    // a compact id of each unit
    std::vector<uint8_t> several;      // per unit: 1 when more than one compact id is of it
    uint64_t size() const { return cell.size(); }
};

Units units_of(const CsrQueryResult& r, const MoleculeColumns& m) {
    const size_t n = r.orig_cell_ids.size();
    std::vector<std::pair<uint64_t, uint32_t>> keyed(n);  // (cell, UMI) key, compact id
    for (size_t c = 0; c < n; ++c) {
        const uint32_t id = r.orig_cell_ids[c];
        if (id >= m.n_molecules)
            throw ValueError("the index stores molecule id " + std::to_string(id) + " but the molecule table holds " +
                             std::to_string(m.n_molecules) + " molecules");
        keyed[c] = {(uint64_t{m.cell[id]} << 32) | m.umi[id], static_cast<uint32_t>(c)};
    }
    std::sort(keyed.begin(), keyed.end());
    Units u;
    u.of_compact.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || keyed[i].first != keyed[i - 1].first) {
            u.cell.push_back(static_cast<uint32_t>(keyed[i].first >> 32));
            u.umi.push_back(static_cast<uint32_t>(keyed[i].first));
            u.reads.push_back(0);
            u.first_id.push_back(keyed[i].second);
            u.several.push_back(0);
        } else {
            u.several.back() = 1;
        }
        const uint64_t reads = uint64_t{u.reads.back()} + m.reads[r.orig_cell_ids[keyed[i].second]];
        u.reads.back() = reads > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(reads);
        u.of_compact[keyed[i].second] = static_cast<uint32_t>(u.size() - 1);
    }
    return u;
}

// Distinct target k-mers and, for each, the groups holding it (CSR).
struct KmerGroups {
    std::vector<uint64_t> codes;
    std::vector<uint64_t> indptr;
    std::vector<uint64_t> groups;
};

KmerGroups kmer_groups(const TargetKmers& t) {
    const uint64_t n = t.group_indptr[t.n_groups];
    KmerGroups out;
    // (code, group) pairs in one 64-bit word when both fit, sorted by the radix sort of codes, and
    // the result written over the sort's own buffers: on a large target set fresh pages cost more
    // than the sort. Otherwise as pairs.
    uint64_t max_code = 0;
    for (uint64_t i = 0; i < n; ++i) max_code = std::max(max_code, t.codes[i]);
    const unsigned group_bits = static_cast<unsigned>(std::max<int>(1, std::bit_width(t.n_groups - 1)));
    if (n > 0 && std::bit_width(max_code) + group_bits <= 64) {
        std::vector<uint64_t> packed(n), sorted(n), tmp;
        for (uint64_t g = 0; g < t.n_groups; ++g)
            for (uint64_t i = t.group_indptr[g]; i < t.group_indptr[g + 1]; ++i)
                packed[i] = (t.codes[i] << group_bits) | g;
        sort_into(packed.data(), n, sorted.data(), [&] {
            tmp.resize(n);
            return tmp.data();
        });
        tmp.resize(n + 1);
        // In place: codes into sorted, groups into packed, offsets into tmp, each written at or
        // before where the pass reads.
        const uint64_t group_mask = (uint64_t{1} << group_bits) - 1;
        uint64_t n_codes = 0, n_pairs = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t pair = sorted[i];  // read before anything is written at i
            if (n_pairs > 0 && pair == ((sorted[n_codes - 1] << group_bits) | packed[n_pairs - 1])) continue;
            const uint64_t code = pair >> group_bits;
            if (n_codes == 0 || code != sorted[n_codes - 1]) {
                tmp[n_codes] = n_pairs;
                sorted[n_codes++] = code;
            }
            packed[n_pairs++] = pair & group_mask;
        }
        tmp[n_codes] = n_pairs;
        sorted.resize(n_codes);
        packed.resize(n_pairs);
        tmp.resize(n_codes + 1);
        out.codes = std::move(sorted);
        out.groups = std::move(packed);
        out.indptr = std::move(tmp);
        return out;
    }
    out.indptr.push_back(0);
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    pairs.reserve(n);
    for (uint64_t g = 0; g < t.n_groups; ++g)
        for (uint64_t i = t.group_indptr[g]; i < t.group_indptr[g + 1]; ++i)
            pairs.emplace_back(t.codes[i], static_cast<uint32_t>(g));
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].first != pairs[i - 1].first) {
            if (i) out.indptr.push_back(out.groups.size());
            out.codes.push_back(pairs[i].first);
        }
        out.groups.push_back(pairs[i].second);
    }
    if (!pairs.empty()) out.indptr.push_back(out.groups.size());
    return out;
}

// Compatible sets of the units that hit a target: units ascending, sets as sorted groups (CSR).
struct UnitSets {
    std::vector<uint32_t> units;
    std::vector<uint64_t> indptr{0};
    std::vector<uint32_t> groups;
};

// Replaces each found key of r by its row in kg (both ascending, found keys a subset of kg's
// codes), in place: a fresh array as large would cost its pages.
void keys_to_rows(const KmerGroups& kg, CsrQueryResult& r) {
    const uint64_t n_found = r.kmer_keys.size();
    uint64_t* keys = r.kmer_keys.data();
    for (uint64_t f = 0, q = 0; f < n_found; ++f) {
        while (q < kg.codes.size() && kg.codes[q] < keys[f]) ++q;
        if (q == kg.codes.size() || kg.codes[q] != keys[f]) throw RuntimeError("query returned a k-mer not asked");
        keys[f] = q;
    }
}

// Per compact id, what its entries say while they all fall in one group: that group and how many
// distinct k-mers (rows) led there. kUnseen before any entry, kMixed once entries disagree (or a
// k-mer lies in several groups, or the id shares its unit with other ids): such ids go the full
// way. The query's cell lists are strictly ascending, so a row lists an id once.
struct IdGroup {
    uint32_t group;
    uint32_t hits;
};
constexpr uint32_t kUnseen = 0xFFFFFFFFu;
constexpr uint32_t kMixed = 0xFFFFFFFEu;
constexpr uint32_t kSeveralGroups = 0xFFFFFFFDu;

// r's keys replaced by their rows in kg (keys_to_rows).
UnitSets compatible_sets(const KmerGroups& kg, const CsrQueryResult& r, const Units& u, const MoleculeCountOptions& o,
                         uint64_t n_groups, Host& host) {
    const uint64_t n_found = r.kmer_keys.size();
    const uint64_t* row_of = r.kmer_keys.data();
    const uint64_t n_units = u.size();
    const std::vector<uint32_t>& unit_of_compact = u.of_compact;
    auto need_of = [&](uint64_t h_any) {
        return std::max<uint64_t>(o.min_kmers,
                                  static_cast<uint64_t>(std::ceil(o.min_share * static_cast<double>(h_any) - 1e-9)));
    };

    // Most units reach one group only, through k-mers of that group alone: one pass over the
    // answer in its own order settles them, without gathering their k-mers by unit.
    RawVector<IdGroup> by_id(u.of_compact.size());
    for (size_t c = 0; c < by_id.size(); ++c)
        by_id[c] = IdGroup{u.several[unit_of_compact[c]] ? kMixed : kUnseen, 0};
    const bool few_groups = n_groups < kSeveralGroups;
    for (uint64_t f = 0; f < n_found; ++f) {
        const uint64_t q = row_of[f];
        const uint32_t g = few_groups && kg.indptr[q + 1] - kg.indptr[q] == 1 ? static_cast<uint32_t>(kg.groups[kg.indptr[q]])
                                                                              : kSeveralGroups;
        for (uint64_t i = r.cell_indptr[f]; i < r.cell_indptr[f + 1]; ++i) {
            IdGroup& s = by_id[r.cell_data[i]];
            if (s.group == g) {
                ++s.hits;
            } else if (s.group == kUnseen && g != kSeveralGroups) {
                s = IdGroup{g, 1};
            } else {
                s.group = kMixed;
            }
        }
    }
    std::vector<uint8_t> mixed(n_units, 0);
    std::vector<uint8_t> mixed_id(by_id.size(), 0);  // per compact id: its unit is mixed (small: stays cached)
    uint64_t n_mixed = 0;
    for (size_t c = 0; c < by_id.size(); ++c)
        if (by_id[c].group == kMixed) {
            uint8_t& m = mixed[unit_of_compact[c]];
            n_mixed += m == 0;
            m = 1;
        }
    for (size_t c = 0; c < by_id.size(); ++c) mixed_id[c] = mixed[unit_of_compact[c]];

    // The mixed units' k-mer rows gathered by unit (counting sort).
    std::vector<uint64_t> start(n_units + 1, 0);
    RawVector<uint32_t> rows;
    if (n_mixed > 0) {
        for (uint64_t i = 0; i < r.cell_data.size(); ++i)
            if (mixed_id[r.cell_data[i]]) [[unlikely]]
                ++start[unit_of_compact[r.cell_data[i]] + 1];
        for (uint64_t i = 0; i < n_units; ++i) start[i + 1] += start[i];
        rows.resize(start[n_units]);
        std::vector<uint64_t> fill(start.begin(), start.end() - 1);
        for (uint64_t f = 0; f < n_found; ++f)
            for (uint64_t i = r.cell_indptr[f]; i < r.cell_indptr[f + 1]; ++i)
                if (mixed_id[r.cell_data[i]]) [[unlikely]]
                    rows[fill[unit_of_compact[r.cell_data[i]]]++] = static_cast<uint32_t>(row_of[f]);
    }
    UnitSets out;
    std::vector<uint32_t> count(n_groups, 0);
    std::vector<uint32_t> touched;
    for (uint64_t unit = 0; unit < n_units; ++unit) {
        if ((unit & 0xFFFF) == 0xFFFF) host.check_interrupt();
        if (!mixed[unit]) {
            const IdGroup s = by_id[u.first_id[unit]];
            if (s.group == kUnseen || s.hits < need_of(s.hits)) continue;
            out.groups.push_back(s.group);
            out.units.push_back(static_cast<uint32_t>(unit));
            out.indptr.push_back(out.groups.size());
            continue;
        }
        uint32_t* a = rows.data() + start[unit];
        uint32_t* b = rows.data() + start[unit + 1];
        if (a == b) continue;
        std::sort(a, b);
        b = std::unique(a, b);  // k-mers shared by ids of one unit count once
        const uint64_t h_any = static_cast<uint64_t>(b - a);
        touched.clear();
        for (uint32_t* p = a; p != b; ++p)
            for (uint64_t i = kg.indptr[*p]; i < kg.indptr[*p + 1]; ++i) {
                const uint32_t g = static_cast<uint32_t>(kg.groups[i]);
                if (count[g]++ == 0) touched.push_back(g);
            }
        const uint64_t need = need_of(h_any);
        std::sort(touched.begin(), touched.end());
        const size_t before = out.groups.size();
        for (uint32_t g : touched) {
            if (count[g] >= need) out.groups.push_back(g);
            count[g] = 0;
        }
        if (out.groups.size() > before) {
            out.units.push_back(static_cast<uint32_t>(unit));
            out.indptr.push_back(out.groups.size());
        }
    }
    return out;
}

bool sets_meet(const uint32_t* a, const uint32_t* ae, const uint32_t* b, const uint32_t* be) {
    while (a != ae && b != be) {
        if (*a == *b) return true;
        if (*a < *b)
            ++a;
        else
            ++b;
    }
    return false;
}

// Counting of one cell's molecules into dense per-group scratch, emitted sorted by group.
class CellCounter {
public:
    CellCounter(uint64_t n_groups, const MoleculeCountOptions& o, MoleculeCounts& out)
        : o_(o), out_(out), unique_(n_groups, 0.0), alpha_(n_groups, 0.0), next_(n_groups, 0.0) {}

    void add(const uint32_t* s, const uint32_t* se) {
        const size_t n = static_cast<size_t>(se - s);
        if (n == 1) {
            ++out_.n_unique[*s];
            touch(*s);
            unique_[*s] += 1.0;
            return;
        }
        for (const uint32_t* p = s; p != se; ++p) {
            ++out_.n_ambiguous[*p];
            if (o_.mode != Multimapping::unique) touch(*p);
            if (o_.mode == Multimapping::all) unique_[*p] += 1.0;
        }
        if (o_.mode == Multimapping::em) {
            ambiguous_.insert(ambiguous_.end(), s, se);
            ambiguous_indptr_.push_back(ambiguous_.size());
        }
    }

    // Every cell starts with no group touched.
    void next_cell() { ++stamp_; }

    void finish(uint32_t cell) {
        if (o_.mode == Multimapping::em && ambiguous_indptr_.size() > 1) expectation_maximisation();
        std::sort(touched_.begin(), touched_.end());
        for (uint32_t g : touched_) {
            if (unique_[g] > 1e-9) {
                out_.cells.push_back(cell);
                out_.groups.push_back(g);
                out_.values.push_back(unique_[g]);
            }
            unique_[g] = alpha_[g] = next_[g] = 0.0;
        }
        touched_.clear();
        ambiguous_.clear();
        ambiguous_indptr_.assign(1, 0);
    }

private:
    // Lists a group once per cell (marked with the cell's stamp).
    void touch(uint32_t g) {
        if (mark_.size() <= g) mark_.resize(unique_.size(), 0);
        if (mark_[g] == stamp_) return;
        mark_[g] = stamp_;
        touched_.push_back(g);
    }

    // Leaves the split counts in unique_ (the unique counts plus each ambiguous molecule's shares).
    void expectation_maximisation() {
        const size_t n_amb = ambiguous_indptr_.size() - 1;
        for (uint32_t g : touched_) alpha_[g] = unique_[g];
        for (size_t k = 0; k < n_amb; ++k) {
            const double share = 1.0 / static_cast<double>(ambiguous_indptr_[k + 1] - ambiguous_indptr_[k]);
            for (size_t i = ambiguous_indptr_[k]; i < ambiguous_indptr_[k + 1]; ++i) alpha_[ambiguous_[i]] += share;
        }
        for (uint32_t it = 0; it < o_.em_max_iterations; ++it) {
            for (uint32_t g : touched_) next_[g] = unique_[g];
            for (size_t k = 0; k < n_amb; ++k) {
                double total = 0.0;
                for (size_t i = ambiguous_indptr_[k]; i < ambiguous_indptr_[k + 1]; ++i) total += alpha_[ambiguous_[i]];
                const size_t n = ambiguous_indptr_[k + 1] - ambiguous_indptr_[k];
                for (size_t i = ambiguous_indptr_[k]; i < ambiguous_indptr_[k + 1]; ++i)
                    next_[ambiguous_[i]] += total > 0 ? alpha_[ambiguous_[i]] / total : 1.0 / static_cast<double>(n);
            }
            double moved = 0.0;
            for (uint32_t g : touched_) {
                moved = std::max(moved, std::fabs(next_[g] - alpha_[g]));
                alpha_[g] = next_[g];
            }
            if (moved < o_.em_tolerance) break;
        }
        for (uint32_t g : touched_) unique_[g] = alpha_[g];
    }

    const MoleculeCountOptions& o_;
    MoleculeCounts& out_;
    std::vector<double> unique_, alpha_, next_;
    std::vector<uint32_t> touched_;
    std::vector<uint32_t> ambiguous_;
    std::vector<size_t> ambiguous_indptr_{0};
    std::vector<uint32_t> mark_;
    uint32_t stamp_ = 1;
};

}  // namespace

MoleculeCounts count_molecules(const PrefixIndex& index, const TargetKmers& targets, const MoleculeColumns& molecules,
                               const MoleculeCountOptions& o, Host& host, const NativeSection* section) {
    check(targets, o);
    const double t0 = wall_seconds();
    MoleculeCounts out;
    out.n_unique.assign(targets.n_groups, 0);
    out.n_ambiguous.assign(targets.n_groups, 0);
    out.n_found.assign(targets.n_groups, 0);
    KmerGroups kg;
    auto prepare = [&] { kg = kmer_groups(targets); };
    section ? section->run(prepare) : prepare();
    if (kg.codes.empty()) return out;
    CsrQueryResult r = query_batch_csr(index, kg.codes.data(), kg.codes.size(), UINT32_MAX, 0, host, nullptr,
                                       nullptr, section);
    UnitSets sets;
    auto count = [&] {
        const Units units = units_of(r, molecules);
        keys_to_rows(kg, r);
        // Per group: its distinct k-mers the index holds, from the same answer.
        for (const uint64_t q : r.kmer_keys)
            for (uint64_t i = kg.indptr[q]; i < kg.indptr[q + 1]; ++i) ++out.n_found[kg.groups[i]];
        sets = compatible_sets(kg, r, units, o, targets.n_groups, host);
        r = CsrQueryResult{};
        out.n_units_hit = sets.units.size();
        CellCounter counter(targets.n_groups, o, out);
        tsl::robin_map<uint32_t, uint32_t> by_umi;
        std::vector<uint32_t> order, head;
        std::vector<uint32_t> queue;
        const uint64_t n_hit = sets.units.size();
        uint64_t cells_seen = 0;
        for (uint64_t a = 0; a < n_hit;) {
            if ((++cells_seen & 1023) == 0) host.check_interrupt();
            const uint32_t cell = units.cell[sets.units[a]];
            uint64_t b = a;
            while (b < n_hit && units.cell[sets.units[b]] == cell) ++b;
            const uint32_t n = static_cast<uint32_t>(b - a);
            auto set_begin = [&](uint32_t i) { return sets.groups.data() + sets.indptr[a + i]; };
            auto set_end = [&](uint32_t i) { return sets.groups.data() + sets.indptr[a + i + 1]; };
            auto reads = [&](uint32_t i) { return units.reads[sets.units[a + i]]; };
            auto umi = [&](uint32_t i) { return units.umi[sets.units[a + i]]; };
            counter.next_cell();
            if (o.collapse_umis && n > 1) {
                by_umi.clear();
                for (uint32_t i = 0; i < n; ++i) by_umi.emplace(umi(i), i);
                order.resize(n);
                std::iota(order.begin(), order.end(), 0u);
                std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
                    return reads(x) != reads(y) ? reads(x) > reads(y) : umi(x) < umi(y);
                });
                head.assign(n, UINT32_MAX);
                for (uint32_t top : order) {
                    if (head[top] != UINT32_MAX) continue;
                    head[top] = top;
                    queue.assign(1, top);
                    for (size_t qi = 0; qi < queue.size(); ++qi) {
                        const uint32_t x = queue[qi];
                        const uint64_t rx = reads(x);
                        for (int pos = 0; pos < o.umi_length; ++pos)
                            for (uint32_t d = 1; d < 4; ++d) {
                                auto it = by_umi.find(umi(x) ^ (d << (2 * pos)));
                                if (it == by_umi.end()) continue;
                                const uint32_t y = it->second;
                                if (head[y] != UINT32_MAX || rx + 1 < 2 * uint64_t{reads(y)}) continue;
                                if (!sets_meet(set_begin(x), set_end(x), set_begin(y), set_end(y))) continue;
                                head[y] = top;
                                ++out.n_collapsed;
                                queue.push_back(y);
                            }
                    }
                    ++out.n_molecules;
                    counter.add(set_begin(top), set_end(top));
                }
            } else {
                for (uint32_t i = 0; i < n; ++i) {
                    ++out.n_molecules;
                    counter.add(set_begin(i), set_end(i));
                }
            }
            counter.finish(cell);
            a = b;
        }
    };
    section ? section->run(count) : count();
    host.info("Counted " + grouped(out.n_molecules) + " molecules (" + grouped(out.n_units_hit) + " cell-UMI pairs, " +
              grouped(out.n_collapsed) + " joined by UMI collapsing) in " + fixed(wall_seconds() - t0, 2) + "s");
    return out;
}

}  // namespace tesko
