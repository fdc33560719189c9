// Binding of molecule counting (indexes/quantify/molecule_counting.hpp): array arguments checked
// here, the counting itself run without the interpreter lock.
#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

#include "common/bind/convert.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/py_host.hpp"
#include "common/errors.hpp"
#include "indexes/bind/py_prefix_index.hpp"
#include "indexes/bind/query.hpp"
#include "fastq/kmer_code.hpp"
#include "indexes/quantify/kmer_collection.hpp"
#include "indexes/quantify/molecule_counting.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Matching is exact and case-sensitive, so "Unique" or " all" raises ValueError, and the message
// quotes the value as given.
Multimapping mode_arg(const std::string& m) {
    if (m == "unique") return Multimapping::unique;
    if (m == "all") return Multimapping::all;
    if (m == "em") return Multimapping::em;
    throw tesko::ValueError("multimapping must be 'unique', 'all' or 'em', got '" + m + "'");
}

// Builds the options and two views into the argument arrays, then hands them to the core counter
// together with the lock-releasing section. The views point into the numpy buffers held by the
// parameters, which stay alive until the function returns. Each result vector becomes one numpy
// array, and the three totals become Python ints.
Py<"dict[str, typing.Any]"> count_molecules(IndexArg<true> index, Array<uint64_t, "codes"> c,
                                            Array<uint64_t, "group_indptr"> gi, Array<uint32_t, "molecule_cell"> mc,
                                            Array<uint32_t, "molecule_umi"> mu, Array<uint32_t, "molecule_reads"> mr,
                                            Int<int32_t> umi_length, Str<"multimapping"> multimapping,
                                            Float min_share, Int<uint32_t> min_kmers, Bool collapse_umis) {
    // None passes the argument's type check (as for quantify_where, whose None fails later on its
    // own terms); here it is refused up front, as any other type is.
    if (index.obj.is_none()) {
        // Raised by hand with the same wording the type check gives for any other wrong type, so
        // None and, for example, an int fail alike.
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
    // group_indptr holds one offset more than there are groups. An empty array would make
    // gi.size() - 1 wrap around, so it is refused first.
    if (gi.size() == 0) throw tesko::ValueError("group_indptr must hold at least one entry");
    // The last offset must cover every code. For example, five codes in two groups need
    // group_indptr [0, 2, 5], ending at 5.
    if (gi.data()[gi.size() - 1] != c.size())
        throw tesko::ValueError("group_indptr must end at len(codes) = " + std::to_string(c.size()));
    // Molecule id m indexes all three columns together, so their lengths must agree.
    if (mc.size() != mu.size() || mc.size() != mr.size())
        throw tesko::ValueError("molecule_cell, molecule_umi and molecule_reads must have the same length");
    require_open(self);
    // The group count is one less than the number of offsets: [0, 2, 5] gives 2 groups.
    TargetKmers t{c.data(), gi.data(), gi.size() - 1};
    MoleculeColumns u{mc.data(), mu.data(), mr.data(), mc.size()};
    // Declared after all argument checks, so every ValueError above is raised with the interpreter
    // lock still held.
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

// Only for C-API calls that return a new reference. A NULL result means a Python exception is
// already set, and it is rethrown. Otherwise the reference is stolen, so nothing needs a manual
// DECREF.
nb::object checked(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

// A sequence's bytes: ASCII text and bytes in place, other text with '?' for each non-ASCII
// character (no base, so positions stay), bytearray and memoryview as a copy held in `held`.
std::pair<const uint8_t*, size_t> sequence_bytes(PyObject* s, std::vector<nb::object>& held) {
    // An ASCII str keeps one byte per character in its compact data, so it is read in place
    // without a copy.
    if (PyUnicode_Check(s) && PyUnicode_IS_ASCII(s))
        return {static_cast<const uint8_t*>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s))};
    // The "replace" encoding puts '?' for each non-ASCII character, so the copy has the same
    // length and window positions. The copy lives in `held`.
    if (PyUnicode_Check(s))
        held.push_back(checked(PyUnicode_AsEncodedString(s, "ascii", "replace")));
    else if (PyBytes_Check(s))
        held.push_back(nb::borrow(s));
    else if (PyByteArray_Check(s) || PyMemoryView_Check(s))
        held.push_back(checked(PyBytes_FromObject(s)));
    else {
        PyErr_Format(PyExc_TypeError, "sequence must be str or bytes, got %.200s", Py_TYPE(s)->tp_name);
        throw nb::python_error();
    }
    // Every path that reaches here has pushed a bytes object last. For bytes input that object is
    // `s` itself.
    PyObject* b = held.back().ptr();
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b)), static_cast<size_t>(PyBytes_GET_SIZE(b))};
}

// All Python objects are read with the lock held. The codes are then computed on raw bytes with
// the lock released, so the only objects touched unlocked are those kept alive in `held`.
Py<"tuple[numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.uint64]]">
group_kmer_codes(Obj<"list[list[str]]"> sequence_groups, Int<int32_t> kmer_size) {
    const int k = kmer_size;
    // A kmer_size outside 1..32 raises ValueError before any sequence is read.
    if (k < 1 || k > 32) throw tesko::ValueError("kmer_size must be between 1 and 32, got " + std::to_string(k));
    std::vector<nb::object> held;  // sequences alive (and copies) while the lock is released
    std::vector<std::pair<const uint8_t*, size_t>> seqs;
    // first[g] is the index in seqs of group g's first sequence. It starts at 0 and gains one
    // entry per group, so its size is the group count plus one.
    std::vector<size_t> first{0};
    nb::object groups = checked(PyObject_GetIter(sequence_groups.obj.ptr()));
    while (PyObject* g = PyIter_Next(groups.ptr())) {
        nb::object group = nb::steal(g);
        // A str or bytes is itself iterable. Without this check it would be taken as a group of
        // one-character sequences.
        if (PyUnicode_Check(g) || PyBytes_Check(g)) {
            PyErr_Format(PyExc_TypeError, "group %zu must be a collection of sequences, not a single %.200s",
                         first.size() - 1, Py_TYPE(g)->tp_name);
            throw nb::python_error();
        }
        nb::object it = checked(PyObject_GetIter(g));
        while (PyObject* s = PyIter_Next(it.ptr())) {
            held.push_back(nb::steal(s));
            seqs.push_back(sequence_bytes(s, held));
        }
        // PyIter_Next returns NULL both at the end and on error, so the pending-error check tells
        // the two apart.
        if (PyErr_Occurred()) throw nb::python_error();
        first.push_back(seqs.size());
    }
    if (PyErr_Occurred()) throw nb::python_error();
    std::vector<uint64_t> codes, group;
    std::vector<uint64_t> indptr(first.size(), 0);
    {
        // The lock is reacquired at the end of this block, before `held` and the Python results
        // are touched again.
        nb::gil_scoped_release unlocked;
        RawVector<uint64_t> scratch;
        // Start positions bound the distinct codes: one allocation, no copies as it grows.
        uint64_t positions = 0;
        // A sequence of length n holds n - k + 1 windows when n >= k and none otherwise. For
        // example, n = 10 and k = 4 give 7. A group's distinct codes never exceed its windows, so
        // this total bounds codes.
        for (const auto& [p, n] : seqs) positions += n >= static_cast<size_t>(k) ? n - k + 1 : 0;
        codes.reserve(positions);
        for (size_t g = 0; g + 1 < first.size(); ++g) {
            group.clear();
            for (size_t j = first[g]; j < first[g + 1]; ++j)
                append_window_codes(seqs[j].first, seqs[j].second, k, 1, false, group);
            // Sorts and deduplicates within the group only, so each group's slice is ascending.
            // The same code may still appear in several groups.
            sort_unique_codes(group, scratch);
            codes.insert(codes.end(), group.begin(), group.end());
            // The offsets are cumulative. Groups with 3 and 2 distinct codes give indptr [0, 3,
            // 5], and a group with no windows repeats the previous offset.
            indptr[g + 1] = codes.size();
        }
    }
    return Py<"tuple[numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.uint64]]">(
        nb::make_tuple(to_numpy(std::move(codes)), to_numpy(std::move(indptr))));
}

}  // namespace

void register_molecule_counting(nb::module_& m) {
    m.def("_group_kmer_codes", &group_kmer_codes, "sequence_groups"_a, "kmer_size"_a,
          "Distinct k-mer codes of each group (every start position of every sequence; windows holding a byte "
          "other than A C G T U in either case are skipped), as (codes, indptr): group g's codes, ascending, are "
          "codes[indptr[g]:indptr[g + 1]].");
    // nb::kw_only() makes umi_length and the arguments after it keyword-only. umi_length has no
    // default, so it is a required keyword.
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
