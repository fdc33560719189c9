// Bindings of PrefixIndex: construction, open, close, is_loaded.
#include "indexes/bind/py_prefix_index.hpp"
#include "indexes/bind/query.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <utility>
#include <vector>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/py_json.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"
#include "indexes/format/checksum_manifest.hpp"
#include "indexes/format/index_meta.hpp"

namespace tesko::py {

using namespace nb::literals;

void require_open(const PyPrefixIndex& index) {
    if (!index.is_loaded()) throw tesko::RuntimeError("Not open");
}

namespace {

// The header as the core reads it, with the errors json.loads gave on the same text (the limits of
// the interpreter, JSONDecodeError, RecursionError) and values quoted by repr().
IndexHeader read_header(const IndexPaths& paths, const JsonLimits& limits) {
    const std::string text = read_index_meta_text(paths.meta_path);
    const IndexMeta m =
        raising_json_errors(text, [&] { return parse_index_meta(paths.meta_path, text, limits, python_repr); });
    IndexHeader h;
    h.kmer_size = m.kmer_size;
    h.l_prefix = m.l_prefix;
    h.l_suffix = m.l_suffix;
    h.n_kmers = m.n_kmers;
    h.n_cells = m.n_cells;
    return h;
}

// mode: accepted for compatibility; files are always opened read-only.
void open_index(PyPrefixIndex& self, Str<"index_dir"> index_dir, OptStr<"mode">) {
    const std::string dir = index_dir;
    const IndexPaths paths = IndexPaths::of(dir);
    const JsonLimits limits = json_limits();
    const IndexHeader h = read_header(paths, limits);
    check_manifest_sizes(dir, paths.pi_path, paths.suffixes_path, paths.data_path, limits);

    const GilReleasingSection unlocked;
    self.open(paths, h, &unlocked);
    PyHost().info("Opened prefix index: " + grouped(h.n_kmers) + " kmers, l_prefix=" + std::to_string(h.l_prefix) +
                  ", data=" + fixed(static_cast<double>(self.dat_size()) * 1e-9, 1) + "GB");
}

// One k-mer through the bucket table and the streaming decoder; an internal entry point for checking
// index directories from Python.
std::vector<uint32_t> stream_lookup(PyPrefixIndex& self, Int<uint64_t> code, Int<uint32_t> at_most,
                                    Int<uint32_t> at_least) {
    require_open(self);
    const uint64_t p = self.geometry().prefix_of(code);
    if (p >= self.n_prefixes()) return {};
    self.check_bucket(p);
    const uint64_t so = self.suffix_offset(p);
    const uint32_t dl = self.data_length(p);
    if (so == 0 || dl == 0) return {};
    const uint8_t* data = self.data_block_ptr(self.data_offset(p), dl);
    const int32_t len = static_cast<int32_t>(dl > 0x7FFFFFFFu ? 0x7FFFFFFFu : dl);
    // Every cell takes at least one byte of the block, so its length bounds any list in it.
    std::vector<uint32_t> cells(static_cast<size_t>(len));
    const uint32_t n = self.stream_lookup_and_decode(so, self.geometry().suffix_of(code), at_most, at_least, data,
                                                     len, cells.data(), static_cast<uint32_t>(len));
    cells.resize(n);
    return cells;
}

// Finalizer of PrefixIndex: a subclass may override close, so destruction calls it through Python; a
// failure there is reported as unraisable and destruction goes on. The exact type closes natively
// when it is destroyed.
void finalize_index(PyObject* self) {
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(nb::type<PyPrefixIndex>().ptr())) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    PyObject* r = PyObject_CallMethod(self, "close", nullptr);
    if (r) {
        Py_DECREF(r);
    } else {
        PyObject* context = PyUnicode_FromString("tesko.indexes.PrefixIndex.__dealloc__");
        PyErr_WriteUnraisable(context);
        Py_XDECREF(context);
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, traceback);
#endif
}

PyType_Slot prefix_index_slots[] = {{Py_tp_finalize, reinterpret_cast<void*>(finalize_index)}, {0, nullptr}};

}  // namespace

void register_prefix_index(nb::module_& m) {
    auto cls = nb::class_<PyPrefixIndex>(m, "PrefixIndex",
                                         "Read-only, memory-mapped k-mer -> cells index directory.",
                                         nb::type_slots(prefix_index_slots));
    cls.def("__init__", [](PyPrefixIndex* self, nb::args, nb::kwargs) { new (self) PyPrefixIndex(); },
            nb::sig("def __init__(self) -> None"));
    cls.def("open", &open_index, "index_dir"_a, "mode"_a = "r",
            "Map the index directory read-only and read its header.");
    cls.def(
        "close",
        [](PyPrefixIndex& self) {
            const GilReleasingSection unlocked;
            self.close(&unlocked);
        },
        "Release the mappings; harmless when closed. Waits for queries running on other threads to\n"
        "finish (queries started meanwhile raise RuntimeError \"Not open\"); raises RuntimeError when\n"
        "called from inside a query on the same index (for example by a logging handler).");
    // `with PrefixIndex() as idx:` closes the mappings on leaving the block, exception or not.
    cls.def("__enter__", [](nb::handle self) { return Py<"typing_extensions.Self">(nb::borrow(self)); });
    cls.def(
        "__exit__",
        [](PyPrefixIndex& self, nb::args) {
            const GilReleasingSection unlocked;
            self.close(&unlocked);
        },
        nb::sig("def __exit__(self, *args: object) -> None"));
    cls.def_prop_ro("is_loaded", [](const PyPrefixIndex& self) { return self.is_loaded(); });
    cls.def_prop_ro("_stats", [](const PyPrefixIndex& self) { return Py<"dict[str, int | float]">(self.stats); });
    cls.def("_stream_lookup", &stream_lookup, "code"_a, "count_at_most"_a = 0xFFFFFFFFu, "count_at_least"_a = 0u,
            "Cells of one k-mer code (internal).");
    no_pickle(cls);
}

}  // namespace tesko::py
