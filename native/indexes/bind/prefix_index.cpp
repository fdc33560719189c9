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
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"

namespace tesko::py {

using namespace nb::literals;

void require_open(const PyPrefixIndex& index) {
    if (!index.is_loaded()) throw tesko::RuntimeError("Not open");
}

namespace {

nb::object get_key(nb::handle meta, const char* key) {
    PyObject* v = PyObject_GetItem(meta.ptr(), nb::str(key).ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// An integer (not a bool or float) equal to `expected`.
bool is_int_equal(nb::handle value, long long expected) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0 && v == expected;
}

// The cheap check of every open: each index file has the size its checksum manifest records (when
// the index has one), so a truncated or extended file is refused by name before any lookup. The
// contents are checked only on request (tesko.verify_index).
void check_manifest_sizes(const std::string& dir, const IndexPaths& paths, nb::module_& json) {
    const std::string manifest = path_join(dir, kChecksumFile);
    if (!path_exists(manifest)) return;
    const std::string text = read_text_file(manifest);
    const auto invalid = [&] {
        PyErr_Clear();
        return tesko::CorruptIndex(manifest, -1, "Corrupt index: " + manifest + " is not a valid checksum manifest");
    };
    nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!decoded.is_valid()) throw invalid();
    PyObject* loaded = PyObject_CallOneArg(json.attr("loads").ptr(), decoded.ptr());
    if (!loaded) throw invalid();
    nb::object root = nb::steal(loaded);
    PyObject* files = PyDict_Check(root.ptr()) ? PyDict_GetItemString(root.ptr(), "files") : nullptr;
    if (!files || !PyDict_Check(files)) throw invalid();
    const std::pair<const char*, const std::string*> named[] = {
        {kPiFile, &paths.pi_path}, {kSuffixFile, &paths.suffixes_path}, {kDataFile, &paths.data_path}};
    for (const auto& [name, path] : named) {
        PyObject* entry = PyDict_GetItemString(files, name);
        PyObject* size = entry && PyDict_Check(entry) ? PyDict_GetItemString(entry, "size") : nullptr;
        if (!size || !PyLong_Check(size) || PyBool_Check(size)) throw invalid();
        int overflow = 0;
        const long long want = PyLong_AsLongLongAndOverflow(size, &overflow);
        if (overflow != 0 || want < 0) throw invalid();
        if (!path_exists(*path)) continue;  // opening the file names it
        const uint64_t got = file_size(*path);
        if (got != static_cast<uint64_t>(want))
            throw tesko::CorruptIndex(*path, -1,
                                      "Corrupt index: " + *path + " has " + std::to_string(got) +
                                          " bytes, the checksum manifest records " + std::to_string(want) +
                                          " (a truncated or damaged copy?)");
    }
}

void open_index(PyPrefixIndex& self, nb::handle index_dir, nb::handle mode) {
    const std::string dir = str_arg(index_dir, "index_dir");
    (void)opt_str(mode, "mode");  // accepted for compatibility; files are always opened read-only
    const IndexPaths paths = IndexPaths::of(dir);
    if (!path_exists(paths.meta_path)) throw tesko::FileNotFoundError("Not found: " + paths.meta_path);

    const std::string text = read_text_file(paths.meta_path);
    nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!decoded.is_valid()) {
        PyErr_Clear();
        throw tesko::CorruptIndex(paths.meta_path, -1, "Corrupt index: " + paths.meta_path + " is not UTF-8 text");
    }
    nb::module_ json = nb::module_::import_("json");
    nb::object meta = json.attr("loads")(decoded);
    if (!PyDict_Check(meta.ptr()))
        throw tesko::CorruptIndex(paths.meta_path, -1,
                                  "Corrupt index: " + paths.meta_path + " does not hold a JSON object");
    IndexHeader h;
    h.l_prefix = int_arg<int32_t>(get_key(meta, "l_prefix"));
    h.l_suffix = int_arg<int32_t>(get_key(meta, "l_suffix"));
    h.kmer_size = int_arg<int32_t>(get_key(meta, "kmer_size"));
    nb::object get = meta.attr("get");
    h.n_kmers = int_arg<uint64_t>(get("n_kmers", 0));
    h.n_cells = int_arg<uint64_t>(get("n_cells", 0));
    // "magic" and "version" may be missing (headers written by hand), but when present they must be
    // this format's: another format read as this one gives wrong answers, not errors.
    nb::object magic = get("magic");
    if (!magic.is_none() && !is_int_equal(magic, kIndexMagic))
        throw tesko::CorruptIndex(paths.meta_path, -1, "Corrupt index: " + paths.meta_path + " has magic " +
            nb::cast<std::string>(nb::repr(magic)) + ", expected " + std::to_string(kIndexMagic));
    nb::object version = get("version");
    if (!version.is_none() && !is_int_equal(version, kIndexVersion))
        throw tesko::ValueError("Unsupported index: " + paths.meta_path + " has version " +
                                nb::cast<std::string>(nb::repr(version)) + ", this reader reads version " +
                                std::to_string(kIndexVersion));
    // In 64 bits: a damaged header may hold values whose sum does not fit an int.
    const int64_t sum = int64_t{h.l_prefix} + int64_t{h.l_suffix};
    if (h.kmer_size != sum)
        throw tesko::CorruptIndex(paths.meta_path, -1, "Corrupt index: " + paths.meta_path + " has kmer_size " +
            std::to_string(h.kmer_size) + " but l_prefix + l_suffix = " +
            std::to_string(sum));
    check_manifest_sizes(dir, paths, json);

    const GilReleasingSection unlocked;
    self.open(paths, h, &unlocked);
    PyHost().info("Opened prefix index: " + grouped(h.n_kmers) + " kmers, l_prefix=" + std::to_string(h.l_prefix) +
                  ", data=" + fixed(static_cast<double>(self.dat_size()) * 1e-9, 1) + "GB");
}

// One k-mer through the bucket table and the streaming decoder; an internal entry point for checking
// index directories from Python.
std::vector<uint32_t> stream_lookup(PyPrefixIndex& self, nb::handle code_obj, nb::handle at_most_obj,
                                    nb::handle at_least_obj) {
    const uint64_t code = int_arg<uint64_t>(code_obj);
    const uint32_t at_most = int_arg<uint32_t>(at_most_obj);
    const uint32_t at_least = int_arg<uint32_t>(at_least_obj);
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
    cls.def("open", &open_index, "index_dir"_a.none(), "mode"_a.none() = "r",
            nb::sig("def open(self, index_dir: str, mode: str = 'r') -> None"),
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
    cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __enter__(self) -> typing_extensions.Self"));
    cls.def(
        "__exit__",
        [](PyPrefixIndex& self, nb::args) {
            const GilReleasingSection unlocked;
            self.close(&unlocked);
        },
        nb::sig("def __exit__(self, *args: object) -> None"));
    cls.def_prop_ro("is_loaded", [](const PyPrefixIndex& self) { return self.is_loaded(); });
    cls.def_prop_ro("_stats", [](const PyPrefixIndex& self) { return self.stats; },
                    nb::sig("def _stats(self) -> dict[str, int | float]"));
    cls.def("_stream_lookup", &stream_lookup, "code"_a.none(), "count_at_most"_a.none() = 0xFFFFFFFFu,
            "count_at_least"_a.none() = 0u,
            nb::sig("def _stream_lookup(self, code: int, count_at_most: int = 4294967295, count_at_least: int = 0) "
                    "-> list[int]"),
            "Cells of one k-mer code (internal).");
    no_pickle(cls);
}

}  // namespace tesko::py
