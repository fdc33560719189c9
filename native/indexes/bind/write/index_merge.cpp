// Binding of merge_prefix_indices: argument conversion, opening the sources as PrefixIndex objects,
// resolving the project mapping; the merge itself is the core's.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "common/bind/convert.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/py_json.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"
#include "common/errors.hpp"
#include "common/json_writer.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/bind/py_prefix_index.hpp"
#include "indexes/write/index_merge.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The mapping as the header stores it: keys as decimal strings, values as json.dumps writes them,
// laid out at the nesting depth of a header key.
std::string mapping_json(nb::handle mapping) {
    nb::dict keyed;
    // Keys go through str(), so the int 3 becomes "3". Two keys with the same text collapse into
    // one, and the later one wins.
    for (auto [k, v] : nb::borrow<nb::dict>(mapping)) keyed[nb::str(k)] = v;
    return json_text(from_python(keyed), 2, 1);
}

// join_parts is only looked at without prefix_range.
void merge(List<"index_dirs", "list[str]"> index_dirs_arg, Str<"output_dir"> output_dir, Bool merge_projects,
           Dict<"project_mapping", "dict[int, tuple[int, ...]]"> project_mapping_arg, Int<int32_t> project_id_shift,
           Int<uint32_t> cell_id_mask, Bool verbose, Bool strict, OptObj<"tuple[int, int]"> prefix_range_arg,
           OptObj<"list[str]"> join_parts_arg, Int<int64_t> cell_list_step) {
    const nb::handle index_dirs = index_dirs_arg.obj, project_mapping = project_mapping_arg.obj,
                     prefix_range = prefix_range_arg.obj, join_parts = join_parts_arg.obj;
    const std::string out_dir = output_dir;
    MergeOptions o;
    o.merge_projects = merge_projects;
    o.project_id_shift = project_id_shift;
    o.cell_id_mask = cell_id_mask;
    o.verbose = verbose;
    o.strict = strict;
    o.cell_list_step = checked_cell_list_step(cell_list_step);
    // Matches the error Python raises when iterating None.
    if (index_dirs.is_none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        throw nb::python_error();
    }

    // sources holds raw pointers into the Python objects that holders keeps alive. Both vectors
    // live until the merge returns.
    nb::object cls = nb::borrow(nb::type<PyPrefixIndex>());
    std::vector<nb::object> holders;
    std::vector<PrefixIndex*> sources;
    for (nb::handle dir : nb::borrow<nb::list>(index_dirs)) {
        nb::object idx = cls();
        // Each source is opened through its Python open method; a failure to open raises before
        // any merging starts.
        idx.attr("open")(dir);
        sources.push_back(nb::cast<PyPrefixIndex*>(idx));
        holders.push_back(std::move(idx));
    }
    // An empty index_dirs list is detected only after the loop, which has opened nothing.
    if (sources.empty()) throw tesko::ValueError("No indices");

    if (!project_mapping.is_none()) {
        if (o.merge_projects) {
            // project_of_source gets one entry per source, in position order. A position missing
            // from the mapping gets project 0; otherwise the first number of its tuple is used.
            // For example, {1: (5, 7)} with three sources gives [0, 5, 0].
            for (size_t pos = 0; pos < sources.size(); ++pos) {
                nb::object key = nb::int_(pos);
                PyObject* entry = PyDict_GetItemWithError(project_mapping.ptr(), key.ptr());
                if (!entry) {
                    // A null result with an error set is a failed lookup and is rethrown. A null
                    // result without an error means the key is absent.
                    if (PyErr_Occurred()) throw nb::python_error();
                    o.project_of_source.push_back(0);
                    continue;
                }
                o.project_of_source.push_back(int_arg<uint32_t>(nb::handle(entry)[0]));
            }
        }
        // A non-empty mapping goes into the header even without merge_projects.
        if (PyDict_Size(project_mapping.ptr()) > 0) o.project_mapping_json = mapping_json(project_mapping);
    }

    PyHost host("PrefixIndex.merge");
    if (!prefix_range.is_none()) {
        // The range bounds are items 0 and 1, each converted to uint64.
        const PrefixRange range{int_arg<uint64_t>(prefix_range[0]), int_arg<uint64_t>(prefix_range[1])};
        tesko::merge_prefix_indices_part(sources, out_dir, o, range, host);
    } else if (!join_parts.is_none()) {
        check_list(join_parts, "join_parts");
        std::vector<std::string> parts;
        for (nb::handle part : nb::borrow<nb::list>(join_parts)) parts.push_back(str_arg(part, "join_parts"));
        tesko::join_merged_index_parts(sources, parts, out_dir, o, host);
    } else {
        tesko::merge_prefix_indices(sources, out_dir, o, host);
    }
}

nb::tuple sample_index_ranges(IndexArg<> index) {
    PyPrefixIndex& self = *index;
    require_open(self);
    RangeSamples s;
    {
        // The lock is released while the table is read. The pin stops another thread from closing
        // the index meanwhile.
        nb::gil_scoped_release unlocked;
        const PrefixIndex::Pin pin(self);  // no close() from another thread while the table is read
        // The open state is checked again under the pin, because another thread may have closed
        // the index after require_open.
        if (!pin.ok() || !self.has_table()) throw tesko::RuntimeError("Not open");
        s = index_range_samples(self, kRangeSamplesPerChunk);
    }
    // Returns the group prefixes and weights as NumPy arrays, with the total record count.
    return nb::make_tuple(to_numpy(std::move(s.prefixes)), to_numpy(std::move(s.weights)), s.records);
}

}  // namespace

void register_index_merge(nb::module_& m) {
    m.def("sample_index_ranges", &sample_index_ranges, "index"_a,
          "What plan_ranges_from_samples plans a split project merge of this open index (with others)\n"
          "from: (prefixes, weights, total), its buckets in at most 1,024 groups of consecutive prefixes,\n"
          "each non-empty group as its first prefix and its data bytes, and those bytes in all.");
    // Every parameter after nb::kw_only() can only be passed by keyword.
    m.def("merge_prefix_indices", &merge, "index_dirs"_a, "output_dir"_a,
          "merge_projects"_a = false, "project_mapping"_a = nb::none(),
          "project_id_shift"_a = 23, "cell_id_mask"_a = 0x7fffff, "verbose"_a = false,
          nb::kw_only(), "strict"_a = false, "prefix_range"_a = nb::none(),
          "join_parts"_a = nb::none(), "cell_list_step"_a = 0,
          "Merge index directories sharing one k-mer layout into output_dir. With merge_projects, the sources "
          "are separate projects: project_mapping {position: (project number, ...)} turns each cell into "
          "(cell & cell_id_mask) | (project << project_id_shift). With strict, a bucket the queries refuse raises "
          "IndexCorruptError naming the source's file and the bucket instead of being skipped with a warning. "
          "prefix_range=(lo, hi) merges only those buckets, into the index part output_dir; join_parts joins "
          "such parts (merged with the same arguments, in prefix order) into output_dir instead of merging: "
          "the index one merge writes, byte for byte. cell_list_step > 0 has a part also write its slice of "
          "cell list offsets; the join makes \"cell_list_offsets.bin\" of the slices when every part has one.");
}

}  // namespace tesko::py
