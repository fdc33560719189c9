// Python face of BackgroundModel. Bound directly so other extension modules can take a
// BackgroundModel& from the Python object and call is_mer_above_cutoff natively.
#include <nanobind/nanobind.h>

#include <new>
#include <string>

#include "barcodes/background_model.hpp"
#include "barcodes/bind/companions.hpp"
#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"

namespace tesko::py {

using namespace nb::literals;

namespace {

using barcodes::BackgroundModel;
using barcodes::ReferenceCounter;

// Records of iterate_fasta(filename), wrapped in rich's progress display when verbose.
nb::object fasta_records(const BackgroundModel& self, nb::handle filename, const std::string& description) {
    // The reader is imported at each call; with verbose off the plain iterable is returned and the
    // progress module is never loaded.
    nb::object records = nb::module_::import_("tesko.reader").attr("iterate_fasta")(filename);
    if (!self.verbose()) return records;
    nb::object track = nb::module_::import_("rich.progress").attr("track");
    return track(records, "description"_a = nb::str(description.data(), description.size()));
}

// Feeds every code of an iterable of k-mer codes to the counter. A 1-D uint64 buffer (a NumPy
// array) is read directly; anything else is iterated and converted element by element.
void add_codes(ReferenceCounter& counter, nb::handle codes) {
    // Fast path: only a one-dimensional, C-contiguous buffer of 8-byte unsigned integers is read
    // in place; a buffer of any other shape or type, or one that refuses the request, falls
    // through to plain iteration.
    if (PyObject_CheckBuffer(codes.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(codes.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            // A null format means unsigned bytes under the buffer protocol, which then fails the
            // 8-byte test below.
            const char* f = view.format ? view.format : "B";
            // A leading native or little-endian byte-order mark is skipped; other marks such as
            // '>' leave a character that fails the type test.
            if (*f == '<' || *f == '=' || *f == '@') ++f;
            bool u64 = view.ndim == 1 && view.itemsize == 8 && (f[0] == 'Q' || f[0] == 'L') && f[1] == 0;
            if (u64) {
                // add_kmer can throw, so the buffer is released before the exception leaves.
                try {
                    const auto* p = static_cast<const uint64_t*>(view.buf);
                    for (Py_ssize_t i = 0, n = view.len / 8; i < n; ++i) counter.add_kmer(p[i]);
                } catch (...) {
                    PyBuffer_Release(&view);
                    throw;
                }
                PyBuffer_Release(&view);
                return;
            }
            PyBuffer_Release(&view);
        } else {
            // The refused buffer request set a Python error; it is cleared so iteration can
            // proceed.
            PyErr_Clear();
        }
    }
    // Slow path: each item is converted to a uint64 code one at a time.
    for (nb::handle item : codes) counter.add_kmer(int_arg<uint64_t>(item));
}

void create_from_reference(BackgroundModel& self, StrObj<"filename"> file, Bool consecutive) {
    nb::handle filename = file.obj;
    // Existence check through the Python helper before any reading starts.
    nb::module_::import_("tesko.utils").attr("check_file_exists")(filename, "except_when"_a = false);

    const int32_t k = self.kmer_size();
    nb::object records =
        fasta_records(self, filename, "Computing background " + std::to_string(k) + "-mer");
    nb::object kmer_size = nb::int_(k);
    ReferenceCounter counter(self, consecutive);
    for (nb::handle record : records) {
        std::string name = str_arg(record[0], "name");
        nb::object sequence = record[1];
        // Non-complex k-mers are removed before counting, so they never enter the model.
        nb::object codes =
            companion_global("get_sliding_kmers_numeric")(sequence, kmer_size, "remove_noncomplex"_a = true);
        // begin_record must come before the record's codes: it flushes the previous group when the
        // gene changes, before this record's codes join pending_. Example: records 'g1:a', 'g1:b',
        // 'g2:a' form two groups with consecutive_genes and three without.
        counter.begin_record(ReferenceCounter::gene_of(name));
        add_codes(counter, codes);
    }
    // Without finish the last group's codes would never reach the model.
    counter.finish();
    if (self.verbose()) {
        PyHost host;
        host.info("Processed " + std::to_string(self.size()) + " unique " + std::to_string(k) + "-mers across " +
                  std::to_string(self.num_occurrences()) + " occurrences");
    }
}

void import_jellyfish_fasta(BackgroundModel& self, StrObj<"filename"> file) {
    nb::handle filename = file.obj;
    nb::module_::import_("tesko.reader").attr("iterate_fasta");
    nb::object encode_kmer = nb::module_::import_("tesko.kmer_processing").attr("encode_kmer");
    // Cleared before reading, so the file's records go into an empty model.
    self.clear();
    const int32_t k = self.kmer_size();
    std::string shown = filename.is_none() ? "None" : str_arg(filename, "filename");
    nb::object records = fasta_records(
        self, filename, "Computing background " + std::to_string(k) + "-mer frequency from " + shown);
    nb::object kmer_size = nb::int_(k);
    for (nb::handle record : records) {
        // The record name is the count: int_of parses it as a decimal integer and rejects values
        // outside 0..65535.
        uint16_t count = int_of<uint16_t>(record[0]);
        uint64_t code = int_arg<uint64_t>(encode_kmer(record[1], kmer_size));
        // A k-mer appearing twice keeps the later count, but both records add to num_occurrences.
        self.set_count(code, count);
    }
}

}  // namespace

void register_background_model(nb::module_& m) {
    auto cls = nb::class_<BackgroundModel>(m, "BackgroundModel",
                                           "K-mer frequency model of a reference: in how many genes a k-mer occurs.");
    // Placement new builds the object in the storage nanobind provides for the instance.
    cls.def(
        "__init__",
        [](BackgroundModel* self, Int<int32_t> kmer_size, Bool verbose) { new (self) BackgroundModel(kmer_size, verbose); },
        nb::arg("kmer_size"), nb::arg("verbose") = true);
    cls.def("create_from_reference", &create_from_reference, nb::arg("filename"), nb::arg("consecutive_genes") = true,
            "Adds the reference FASTA's counts: +1 per k-mer and group (a record, or a run of "
            "consecutive records of one gene).");
    cls.def("import_jellyfish_fasta", &import_jellyfish_fasta, nb::arg("filename"),
            "Replaces the model by a k-mer counter's FASTA dump (record name = count, sequence = k-mer).");
    cls.def(
        "is_mer_above_cutoff",
        [](const BackgroundModel& self, Int<uint64_t> kmer, Int<uint16_t> cutoff) {
            return self.is_mer_above_cutoff(kmer, cutoff);
        },
        nb::arg("kmer"), nb::arg("cutoff"), "True when the k-mer's count is above cutoff.");
    cls.def(
        "save",
        [](const BackgroundModel& self, AsciiPath<"filename", true> filename) { self.save(filename.get()); },
        nb::arg("filename"),
        "Writes the model to a file that load reads back.");
    cls.def(
        "load",
        [](BackgroundModel& self, AsciiPath<"filename", true> filename) { self.load(filename.get()); },
        nb::arg("filename"),
        "Replaces the model by a file written by save (nothing changes when the file is bad).");
    // Always raises NotImplementedError once the argument has been converted.
    cls.def(
        "export_fasta",
        [](const BackgroundModel&, OptStr<"filename">) -> Py<"typing.NoReturn"> {
            PyErr_SetString(PyExc_NotImplementedError, "Cannot save as FASTA yet");
            throw nb::python_error();
        },
        nb::arg("filename"),
        "Not available: raises NotImplementedError.");
    no_pickle(cls);
}

}  // namespace tesko::py
