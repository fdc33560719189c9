// Bindings of PrefixIndex: construction, open, close, is_loaded.
#include "indexes/bind/py_prefix_index.hpp"
#include "indexes/bind/registry.hpp"

#include <nanobind/stl/string.h>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/py_host.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"

namespace tesko::py {

using namespace nb::literals;

// Called before any access to the mappings. A closed or never-opened index raises RuntimeError
// "Not open".
void require_open(const PyPrefixIndex& index) {
    if (!index.is_loaded()) throw tesko::RuntimeError("Not open");
}

namespace {

// meta[key] goes through Python's item lookup, so a missing key propagates Python's own lookup
// error.
nb::object get_key(nb::handle meta, const char* key) {
    PyObject* v = PyObject_GetItem(meta.ptr(), nb::str(key).ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// The header comes from the meta file parsed by Python's json module. l_prefix, l_suffix and
// kmer_size are required keys, while n_kmers and n_cells fall back to 0 through dict.get.
void open_index(PyPrefixIndex& self, nb::handle index_dir, nb::handle mode) {
    const std::string dir = str_arg(index_dir, "index_dir");
    (void)opt_str(mode, "mode");  // accepted for compatibility; files are always opened read-only
    const IndexPaths paths = IndexPaths::of(dir);
    // The existence check gives FileNotFoundError with the full meta path before any read is
    // tried.
    if (!path_exists(paths.meta_path)) throw tesko::FileNotFoundError("Not found: " + paths.meta_path);

    nb::object meta = nb::module_::import_("json").attr("loads")(nb::str(read_text_file(paths.meta_path).c_str()));
    IndexHeader h;
    h.l_prefix = int_arg<int32_t>(get_key(meta, "l_prefix"));
    h.l_suffix = int_arg<int32_t>(get_key(meta, "l_suffix"));
    h.kmer_size = int_arg<int32_t>(get_key(meta, "kmer_size"));
    nb::object get = meta.attr("get");
    h.n_kmers = int_arg<uint64_t>(get("n_kmers", 0));
    h.n_cells = int_arg<uint64_t>(get("n_cells", 0));

    // The mapping happens only after the whole header has converted. The log line that follows
    // reads dat_size, so it must come after open.
    self.open(paths, h);
    PyHost().info("Opened prefix index: " + grouped(h.n_kmers) + " kmers, l_prefix=" + std::to_string(h.l_prefix) +
                  ", data=" + fixed(static_cast<double>(self.dat_size()) * 1e-9, 1) + "GB");
}

}  // namespace

void register_prefix_index(nb::module_& m) {
    auto cls = nb::class_<PyPrefixIndex>(m, "PrefixIndex",
                                         "Read-only, memory-mapped k-mer -> cells index directory.");
    cls.def("__init__", [](PyPrefixIndex* self, nb::args, nb::kwargs) { new (self) PyPrefixIndex(); });
    // .none() lets None through to open_index, so the conversion of both arguments is left to
    // str_arg and opt_str there.
    cls.def("open", &open_index, "index_dir"_a.none(), "mode"_a.none() = "r",
            "Map the index directory read-only and read its header.");
    cls.def("close", [](PyPrefixIndex& self) { self.close(); }, "Release the mappings; harmless when closed.");
    cls.def_prop_ro("is_loaded", [](const PyPrefixIndex& self) { return self.is_loaded(); });
    cls.def_prop_ro("_stats", [](const PyPrefixIndex& self) { return self.stats; });
    no_pickle(cls);
}

}  // namespace tesko::py
