// tesko.reader: iterate_fasta and iterate_flavor. Both return lazy iterators that behave like
// generators: calling converts and stores the arguments only; imports, checks, file opening and
// parsing happen at the first request for an item. After exhaustion, an exception or close() the
// iterator is finished and only raises StopIteration.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"

namespace tesko::py {

namespace {

using namespace nb::literals;

// The companions are imported when the module loads and kept as module globals ("xopen",
// "check_cell_string", ...), looked up at each use like the globals of a Python module. The module
// object is never released: it must outlive every iterator, even during interpreter shutdown.
nb::handle module_globals;
int32_t buffer_size = 8192;

nb::object global(const char* name) {
    PyObject* v = PyDict_GetItemString(module_globals.ptr(), name);  // borrowed
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

enum class State { created, running, finished };

// Runs `fn`; an exception escaping it finishes the iterator first; the exception is the one
// reported.
template <class Self, class Fn>
auto finishing_on_error(Self& self, Fn&& fn) {
    try {
        return fn();
    } catch (...) {
        try {
            self.finish();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("finishing an iterator after an error");
        } catch (...) {
        }
        throw;
    }
}

class FastaIterator {
public:
    explicit FastaIterator(nb::object filename) : filename_(std::move(filename)) {}
    ~FastaIterator() {
        try {
            finish();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("closing the FASTA reader of iterate_fasta");
        } catch (...) {
        }
    }

    nb::object next() {
        if (state_ == State::finished) throw nb::stop_iteration();
        return finishing_on_error(*this, [&] {
            if (state_ == State::created) start();
            PyObject* rec = PyIter_Next(iter_.ptr());
            if (!rec) {
                if (PyErr_Occurred()) throw nb::python_error();
                finish();
                throw nb::stop_iteration();
            }
            nb::object record = nb::steal(rec);
            return nb::object(nb::make_tuple(record.attr("name"), record.attr("sequence")));
        });
    }

    // Leaves the reader's context: on exhaustion, error, close() and destruction.
    void finish() {
        state_ = State::finished;
        iter_ = nb::object();
        if (reader_.is_valid()) {
            nb::object reader = std::move(reader_);
            reader_ = nb::object();
            reader.attr("__exit__")(nb::none(), nb::none(), nb::none());
        }
    }

private:
    void start() {
        state_ = State::running;
        nb::object dnaio;
        try {
            dnaio = nb::module_::import_("dnaio");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            PyErr_SetString(PyExc_ImportError, "Please install dnaio: `pip install dnaio`");
            throw nb::python_error();
        }
        nb::object opened = dnaio.attr("open")(filename_);
        nb::object entered = opened.attr("__enter__")();
        reader_ = opened;  // exited through the object that was entered
        iter_ = nb::steal(PyObject_GetIter(entered.ptr()));
        if (!iter_.is_valid()) throw nb::python_error();
    }

    nb::object filename_, reader_, iter_;
    State state_ = State::created;
};

class FlavorIterator {
public:
    FlavorIterator(nb::object reads_in, nb::object cell, int32_t kmer_size, int32_t threads)
        : reads_in_(std::move(reads_in)), cell_(std::move(cell)), kmer_size_(kmer_size), threads_(threads) {}
    ~FlavorIterator() {
        try {
            finish();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("closing the FASTQ files of iterate_flavor");
        } catch (...) {
        }
    }

    nb::object next() {
        if (state_ == State::finished) throw nb::stop_iteration();
        return finishing_on_error(*this, [&] {
            if (state_ == State::created) start();
            PyObject* pair = PyIter_Next(zip_.ptr());
            if (!pair) {
                if (PyErr_Occurred()) throw nb::python_error();
                finish();
                throw nb::stop_iteration();
            }
            return nb::steal(pair);
        });
    }

    // The parsers own the files; they are closed here so that decompressor threads end with the
    // iteration instead of with the garbage collector.
    void finish() {
        state_ = State::finished;
        zip_ = nb::object();
        nb::object f1 = std::move(file1_), f2 = std::move(file2_);
        file1_ = nb::object();
        file2_ = nb::object();
        if (f1.is_valid()) f1.attr("close")();
        if (f2.is_valid()) f2.attr("close")();
    }

private:
    void start() {
        state_ = State::running;
        Py_ssize_t num_reads = PyObject_Size(reads_in_.ptr());
        if (num_reads < 0) throw nb::python_error();

        nb::object parsed = global("check_cell_string")(cell_);
        nb::object items = nb::steal(PySequence_Fast(parsed.ptr(), "cannot unpack non-iterable object"));
        if (!items.is_valid()) throw nb::python_error();  // TypeError, as unpacking would give
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        if (n != 3) {
            if (n > 3) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
            else PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
            throw nb::python_error();
        }
        nb::handle read_group = PySequence_Fast_GET_ITEM(items.ptr(), 0);
        nb::handle start = PySequence_Fast_GET_ITEM(items.ptr(), 1);
        nb::handle end = PySequence_Fast_GET_ITEM(items.ptr(), 2);

        int eq = PyObject_RichCompareBool(read_group.ptr(), nb::str("r1").ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) {
            PyErr_SetString(PyExc_NotImplementedError, "Only 'r1' is implemented");
            throw nb::python_error();
        }
        if (num_reads != 2) {
            PyErr_SetString(PyExc_ValueError, "`--reads-in` must point to paired FASTQ files");
            throw nb::python_error();
        }
        int32_t t = threads_ > 1 ? threads_ / 2 : 1;
        nb::object path1 = reads_in_[0], path2 = reads_in_[1];
        nb::object xopen = global("xopen");

        file1_ = xopen(path1, "rb", "threads"_a = t);
        nb::object r1 = global("SequenceFastqParser")(file1_, buffer_size, "trim_start"_a = start, "trim_end"_a = end);
        file2_ = xopen(path2, "rb", "threads"_a = t);
        nb::object r2 = global("KmerFastqParser")(file2_, buffer_size, "kmer_size"_a = kmer_size_,
                                                  "jump_amount"_a = kmer_size_);
        zip_ = nb::module_::import_("builtins").attr("zip")(r1, r2);
    }

    nb::object reads_in_, cell_;
    int32_t kmer_size_, threads_;
    nb::object file1_, file2_, zip_;
    State state_ = State::created;
};

}  // namespace

void register_iterators(nb::module_& m) {
    module_globals = m.attr("__dict__").inc_ref();
    nb::object io = nb::module_::import_("io");
    m.attr("io") = io;
    buffer_size = int_arg<int32_t>(io.attr("DEFAULT_BUFFER_SIZE"));
    nb::object utils = nb::module_::import_("tesko.utils");
    m.attr("check_cell_string") = utils.attr("check_cell_string");
    m.attr("safety_check_eval") = utils.attr("safety_check_eval");
    m.attr("xopen") = nb::module_::import_("tesko.xopen").attr("xopen");
    nb::object fq = nb::module_::import_("tesko.fastq_processing");
    m.attr("SequenceFastqParser") = fq.attr("SequenceFastqParser");
    m.attr("KmerFastqParser") = fq.attr("KmerFastqParser");

    auto fa = nb::class_<FastaIterator>(m, "FastaIterator", "Lazy (name, sequence) iterator of iterate_fasta.");
    fa.def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &FastaIterator::next)
        .def("close", &FastaIterator::finish, "Finishes the iteration and closes the reader.");
    no_pickle(fa);

    auto fl = nb::class_<FlavorIterator>(m, "FlavorIterator", "Lazy (r1, r2) iterator of iterate_flavor.");
    fl.def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &FlavorIterator::next)
        .def("close", &FlavorIterator::finish, "Finishes the iteration and closes both files.");
    no_pickle(fl);

    m.def("iterate_fasta", [](nb::object filename) { return new FastaIterator(std::move(filename)); },
          nb::arg("filename").none(), nb::rv_policy::take_ownership,
          "iterate_fasta(filename): (name, sequence) of every FASTA record, read with dnaio at first use.");

    m.def("iterate_flavor",
          [](nb::object reads_in, nb::object bam_tags, nb::object cell, nb::handle kmer_size, nb::handle threads) {
              check_list(reads_in, "reads_in");
              opt_str(bam_tags, "bam_tags");  // accepted, not used
              opt_str(cell, "cell");
              int32_t k = int_arg<int32_t>(kmer_size);
              int32_t t = int_arg<int32_t>(threads);
              return new FlavorIterator(std::move(reads_in), std::move(cell), k, t);
          },
          nb::arg("reads_in").none(), nb::arg("bam_tags").none() = "CB:{cell}", nb::arg("cell").none() = "r1[2:27]",
          nb::arg("kmer_size").none() = 24, nb::arg("threads").none() = 1, nb::rv_policy::take_ownership,
          "iterate_flavor(reads_in, bam_tags='CB:{cell}', cell='r1[2:27]', kmer_size=24, threads=1):\n"
          "(barcode code, k-mer codes) per read pair of the two FASTQ files in reads_in.");
}

}  // namespace tesko::py
