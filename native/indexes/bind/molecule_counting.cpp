// Binding of molecule counting (indexes/quantify/molecule_counting.hpp): array arguments checked
// here, the counting itself run without the interpreter lock.
#include <nanobind/nanobind.h>

#include <string>

#include "common/bind/convert.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/py_host.hpp"
#include "common/errors.hpp"
#include "indexes/bind/py_prefix_index.hpp"
#include "indexes/bind/query.hpp"
#include "indexes/quantify/molecule_counting.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

Multimapping mode_arg(const std::string& m) {
    if (m == "unique") return Multimapping::unique;
    if (m == "all") return Multimapping::all;
    if (m == "em") return Multimapping::em;
    throw tesko::ValueError("multimapping must be 'unique', 'all' or 'em', got '" + m + "'");
}

Py<"dict[str, typing.Any]"> count_molecules(IndexArg<true> index, Array<uint64_t, "codes"> c,
                                            Array<uint64_t, "group_indptr"> gi, Array<uint32_t, "molecule_cell"> mc,
                                            Array<uint32_t, "molecule_umi"> mu, Array<uint32_t, "molecule_reads"> mr,
                                            Int<int32_t> umi_length, Str<"multimapping"> multimapping,
                                            Float min_share, Int<uint32_t> min_kmers, Bool collapse_umis) {
    // None passes the argument's type check (as for quantify_where, whose None fails later on its
    // own terms); here it is refused up front, as any other type is.
    if (index.obj.is_none()) {
        PyErr_Format(PyExc_TypeError, "Argument 'index' has incorrect type (expected %s, got NoneType)",
                     class_text<PyPrefixIndex>::expected);
        throw nb::python_error();
    }
    PyPrefixIndex& self = *index;
    MoleculeCountOptions o;
    o.umi_length = umi_length;
    o.mode = mode_arg(multimapping);
    o.min_share = min_share;
    o.min_kmers = min_kmers;
    o.collapse_umis = collapse_umis;
    if (gi.size() == 0) throw tesko::ValueError("group_indptr must hold at least one entry");
    if (gi.data()[gi.size() - 1] != c.size())
        throw tesko::ValueError("group_indptr must end at len(codes) = " + std::to_string(c.size()));
    if (mc.size() != mu.size() || mc.size() != mr.size())
        throw tesko::ValueError("molecule_cell, molecule_umi and molecule_reads must have the same length");
    require_open(self);
    TargetKmers t{c.data(), gi.data(), gi.size() - 1};
    MoleculeColumns u{mc.data(), mu.data(), mr.data(), mc.size()};
    const GilReleasingSection unlocked;
    PyHost host("tesko.quantify");
    MoleculeCounts r = tesko::count_molecules(self, t, u, o, host, &unlocked);
    nb::dict d;
    d["cells"] = to_numpy(std::move(r.cells));
    d["groups"] = to_numpy(std::move(r.groups));
    d["values"] = to_numpy(std::move(r.values));
    d["n_unique"] = to_numpy(std::move(r.n_unique));
    d["n_ambiguous"] = to_numpy(std::move(r.n_ambiguous));
    d["n_kmers_found"] = to_numpy(std::move(r.n_found));
    d["n_units_hit"] = r.n_units_hit;
    d["n_molecules"] = r.n_molecules;
    d["n_collapsed"] = r.n_collapsed;
    return Py<"dict[str, typing.Any]">(std::move(d));
}

}  // namespace

void register_molecule_counting(nb::module_& m) {
    m.def("count_molecules", &count_molecules, "index"_a, "codes"_a, "group_indptr"_a, "molecule_cell"_a,
          "molecule_umi"_a, "molecule_reads"_a, nb::kw_only(), "umi_length"_a, "multimapping"_a = "unique",
          "min_share"_a = 1.0, "min_kmers"_a = 1, "collapse_umis"_a = true,
          "Molecules per cell and target group on an open molecule index.\n\n"
          "codes[group_indptr[g]:group_indptr[g + 1]] are the distinct k-mer codes of group g. Molecule id m\n"
          "of the index has cell molecule_cell[m], UMI molecule_umi[m] (2-bit codes of umi_length bases) and\n"
          "molecule_reads[m] reads; ids of one (cell, UMI) are one unit. A unit is compatible with the groups\n"
          "holding at least max(min_kmers, ceil(min_share * H)) of the H distinct k-mers it shares with any\n"
          "group; within a cell, units one UMI mismatch apart with a shared group join the molecule of the\n"
          "one with more reads when reads(a) >= 2 reads(b) - 1 (collapse_umis). multimapping says where a\n"
          "molecule compatible with several groups counts: 'unique' nowhere, 'all' in each, 'em' split by\n"
          "expectation-maximisation over the cell's molecules.\n\n"
          "Returns a dict: cells, groups, values (non-zero counts by cell then group), n_unique and\n"
          "n_ambiguous (molecules per group compatible with it alone / with it and others), n_kmers_found\n"
          "(per group, its distinct codes the index holds), n_units_hit,\n"
          "n_molecules and n_collapsed.");
}

}  // namespace tesko::py
