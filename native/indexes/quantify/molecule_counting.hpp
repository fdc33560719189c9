// Molecule counting on a molecule index: per cell and target group, the distinct molecules whose
// own reads support the group.
//
// A molecule index stores (k-mer, molecule id); the molecule table gives each id its cell, UMI and
// reads. Ids of one (cell, UMI), which separate lanes or merged inputs give, are one unit (a
// molecule before UMI collapsing). Only the molecules the target k-mers reach are looked at, so
// the cost follows the targets' reads, not the size of the run. Per unit:
//   H      distinct k-mers of the unit found among the target k-mers (any group);
//   h(g)   those that group g holds;
//   compatible set: the groups with h(g) >= max(min_kmers, ceil(min_share * H)).
// k-mers no target holds (sequencing errors, sequence outside the targets) never count against a
// group, so a read with one error still supports its target.
//
// UMI errors: within a cell, a unit b joins the molecule of a unit a when their UMIs differ at one
// base, reads(a) >= 2 * reads(b) - 1 and their compatible sets share a group (the directional rule:
// units taken by descending reads, each unassigned one heads a molecule that takes, breadth first,
// every unassigned neighbour its members reach). The molecule's compatible set is its head's.
//
// Multimapping, per molecule with compatible set S:
//   unique  counted for the one group when |S| = 1, nowhere otherwise;
//   all     counted for every group of S;
//   em      split across S by expectation-maximisation over the cell's molecules: abundances a_g
//           start from the unique counts plus equal shares of the ambiguous ones, and are
//           iterated as a_g = unique_g + sum over ambiguous S holding g of a_g / sum_{s in S} a_s.
// Everything a cell's counts depend on lies in that cell's own units, so counts of a merge of
// indexes with disjoint cells are the stacked counts of the inputs.
#pragma once
#include <cstdint>
#include <vector>

#include "common/host.hpp"
#include "indexes/read/batch_query.hpp"

namespace tesko {

class PrefixIndex;

enum class Multimapping : uint8_t { unique, all, em };

struct MoleculeCountOptions {
    double min_share = 1.0;  // 0 < min_share <= 1
    uint32_t min_kmers = 1;
    int umi_length = 0;      // bases of the UMI codes, for one-mismatch neighbours
    bool collapse_umis = true;
    Multimapping mode = Multimapping::unique;
    uint32_t em_max_iterations = 500;
    double em_tolerance = 1e-7;  // stop when no abundance moves more than this
};

// The molecule table, borrowed: columns by molecule id.
struct MoleculeColumns {
    const uint32_t* cell = nullptr;
    const uint32_t* umi = nullptr;
    const uint32_t* reads = nullptr;
    uint64_t n_molecules = 0;
};

// Target groups: the distinct k-mer codes of group g are codes[group_indptr[g] .. group_indptr[g+1]).
struct TargetKmers {
    const uint64_t* codes = nullptr;
    const uint64_t* group_indptr = nullptr;
    uint64_t n_groups = 0;
};

struct MoleculeCounts {
    // Non-zero counts, by cell then group ascending.
    std::vector<uint32_t> cells, groups;
    std::vector<double> values;
    // Per group: molecules (after UMI collapsing) compatible with it alone, and with it and others.
    std::vector<uint64_t> n_unique, n_ambiguous;
    // Per group: its distinct k-mers that the index holds (in any number of molecules).
    std::vector<uint64_t> n_found;
    uint64_t n_units_hit = 0;   // units with a non-empty compatible set
    uint64_t n_molecules = 0;   // molecules after UMI collapsing
    uint64_t n_collapsed = 0;   // units joined into another unit's molecule
};

// ValueError for options out of range, bad group offsets, or a molecule id the table does not hold.
MoleculeCounts count_molecules(const PrefixIndex& index, const TargetKmers& targets, const MoleculeColumns& molecules,
                               const MoleculeCountOptions& o, Host& host, const NativeSection* section = nullptr);

}  // namespace tesko
