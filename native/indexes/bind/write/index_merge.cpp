// Binding of merge_prefix_indices: argument conversion, opening the sources as PrefixIndex objects,
// resolving the project mapping; the merge itself is the core's.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "common/bind/convert.hpp"
#include "common/bind/py_json.hpp"
#include "common/bind/py_host.hpp"
#include "common/errors.hpp"
#include "common/json_writer.hpp"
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
    for (auto [k, v] : nb::borrow<nb::dict>(mapping)) keyed[nb::str(k)] = v;
    return json_text(from_python(keyed), 2, 1);
}

void merge(nb::handle index_dirs, nb::handle output_dir, nb::handle merge_projects, nb::handle project_mapping,
           nb::handle project_id_shift, nb::handle cell_id_mask, nb::handle verbose, nb::handle strict,
           nb::handle prefix_range, nb::handle join_parts) {
    check_list(index_dirs, "index_dirs");
    const std::string out_dir = str_arg(output_dir, "output_dir");
    MergeOptions o;
    o.merge_projects = bool_arg(merge_projects);
    check_dict(project_mapping, "project_mapping");
    o.project_id_shift = int_arg<int32_t>(project_id_shift);
    o.cell_id_mask = int_arg<uint32_t>(cell_id_mask);
    o.verbose = bool_arg(verbose);
    o.strict = bool_arg(strict);
    if (index_dirs.is_none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        throw nb::python_error();
    }

    nb::object cls = nb::borrow(nb::type<PyPrefixIndex>());
    std::vector<nb::object> holders;
    std::vector<PrefixIndex*> sources;
    for (nb::handle dir : nb::borrow<nb::list>(index_dirs)) {
        nb::object idx = cls();
        idx.attr("open")(dir);
        sources.push_back(nb::cast<PyPrefixIndex*>(idx));
        holders.push_back(std::move(idx));
    }
    if (sources.empty()) throw tesko::ValueError("No indices");

    if (!project_mapping.is_none()) {
        if (o.merge_projects) {
            for (size_t pos = 0; pos < sources.size(); ++pos) {
                nb::object key = nb::int_(pos);
                PyObject* entry = PyDict_GetItemWithError(project_mapping.ptr(), key.ptr());
                if (!entry) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    o.project_of_source.push_back(0);
                    continue;
                }
                o.project_of_source.push_back(int_arg<uint32_t>(nb::handle(entry)[0]));
            }
        }
        if (PyDict_Size(project_mapping.ptr()) > 0) o.project_mapping_json = mapping_json(project_mapping);
    }

    PyHost host("PrefixIndex.merge");
    if (!prefix_range.is_none()) {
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

}  // namespace

void register_index_merge(nb::module_& m) {
    m.def("merge_prefix_indices", &merge, "index_dirs"_a.none(), "output_dir"_a.none(),
          "merge_projects"_a.none() = false, "project_mapping"_a.none() = nb::none(),
          "project_id_shift"_a.none() = 23, "cell_id_mask"_a.none() = 0x7fffff, "verbose"_a.none() = false,
          nb::kw_only(), "strict"_a.none() = false, "prefix_range"_a.none() = nb::none(),
          "join_parts"_a.none() = nb::none(),
          nb::sig("def merge_prefix_indices(index_dirs: list[str], output_dir: str, merge_projects: bool = False, "
                  "project_mapping: dict[int, tuple[int, ...]] | None = None, project_id_shift: int = 23, "
                  "cell_id_mask: int = 8388607, verbose: bool = False, *, strict: bool = False, "
                  "prefix_range: tuple[int, int] | None = None, join_parts: list[str] | None = None) -> None"),
          "Merge index directories sharing one k-mer layout into output_dir. With merge_projects, the sources "
          "are separate projects: project_mapping {position: (project number, ...)} turns each cell into "
          "(cell & cell_id_mask) | (project << project_id_shift). With strict, a bucket the queries refuse raises "
          "IndexCorruptError naming the source's file and the bucket instead of being skipped with a warning. "
          "prefix_range=(lo, hi) merges only those buckets, into the index part output_dir; join_parts joins "
          "such parts (merged with the same arguments, in prefix order) into output_dir instead of merging: "
          "the index one merge writes, byte for byte.");
}

}  // namespace tesko::py
