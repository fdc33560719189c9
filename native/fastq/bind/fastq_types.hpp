// The bound types of tesko.fastq_processing, for every module of the package.
//
// Other extension modules (same nanobind domain) receive these objects from Python and call them
// natively: `auto& p = nb::cast<tesko::py::KmerFastqParser&>(obj); p.next_kmers(out);`. Everything
// here is inline so that each module compiles its own copy of the calls; the objects themselves are
// created by tesko.fastq_processing. All member functions expect the GIL to be held (the parsers
// call the Python file object's readinto when their buffer runs dry, once per refill).
#pragma once
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/errors.hpp"
#include "fastq/fastq_reader.hpp"
#include "fastq/kmer_code.hpp"

namespace tesko::py {

namespace nb = nanobind;

// Barcode code of a read whose barcode stretch is missing or holds a non-base. Never the code of
// a real barcode, because barcodes are limited to 31 bases (62 bits).
inline constexpr uint64_t kInvalidBarcodeCode = ~uint64_t{0};
inline constexpr int kMaxBarcodeLength = 31;

// A Python binary file object as a byte source: readinto() straight into the native buffer, or
// read() and a copy for objects without readinto.
class PyFileSource final : public ByteSource {
public:
    explicit PyFileSource(nb::object file) : file_(std::move(file)) {
        if (nb::hasattr(file_, "readinto")) {
            readinto_ = file_.attr("readinto");
        } else if (nb::hasattr(file_, "read")) {
            read_ = file_.attr("read");
        } else {
            PyErr_Format(PyExc_TypeError, "file must be a binary file object with readinto() or read(), got %.200s",
                         Py_TYPE(file_.ptr())->tp_name);
            throw nb::python_error();
        }
    }

    size_t read(uint8_t* dst, size_t capacity) override {
        if (!readinto_.is_valid() && !read_.is_valid())
            throw ValueError("the parser's file object was released by the garbage collector");
        if (readinto_.is_valid()) {
            // readinto() gets a Python-owned bytearray, never a view of the parser's buffer: a file
            // object may keep what it is given or raise halfway, and the parser's buffer moves
            // when it grows. The bytes are copied over afterwards.
            if (!spare_.is_valid() || Py_REFCNT(spare_.ptr()) != 1 ||
                static_cast<size_t>(PyByteArray_GET_SIZE(spare_.ptr())) != capacity) {
                spare_ = nb::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
                if (!spare_.is_valid()) throw nb::python_error();
            }
            nb::object got = readinto_(spare_);
            if (got.is_none()) throw ValueError("file object has no data available (non-blocking file?)");
            const size_t n = checked_count(got, capacity);
            // The file object may have resized the bytearray it was given.
            if (static_cast<size_t>(PyByteArray_GET_SIZE(spare_.ptr())) < n)
                throw ValueError("file object's readinto() returned an impossible byte count");
            std::memcpy(dst, PyByteArray_AS_STRING(spare_.ptr()), n);
            return n;
        }
        nb::object data = read_(capacity);
        if (PyUnicode_Check(data.ptr())) throw TypeError("file must be opened in binary mode ('rb')");
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        size_t n = static_cast<size_t>(view.len);
        if (n <= capacity) std::memcpy(dst, view.buf, n);
        PyBuffer_Release(&view);
        if (n > capacity) throw ValueError("file object returned more bytes than requested");
        return n;
    }

    nb::object& file() { return file_; }

    // The parser holds Python objects (the file, its bound methods, the spare buffer), which can
    // reach back to the parser (an exception a file object keeps, with its traceback): the cyclic
    // collector must see them, or such a cycle is never freed.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(file_.ptr());
        Py_VISIT(readinto_.ptr());
        Py_VISIT(read_.ptr());
        Py_VISIT(spare_.ptr());
        return 0;
    }
    void clear() {
        readinto_.reset();
        read_.reset();
        spare_.reset();
        file_.reset();
    }

private:
    static size_t checked_count(const nb::object& got, size_t capacity) {
        long long n = PyLong_AsLongLong(got.ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (n < 0 || static_cast<unsigned long long>(n) > capacity)
            throw ValueError("file object's readinto() returned an impossible byte count");
        return static_cast<size_t>(n);
    }

    nb::object file_, readinto_, read_;
    nb::object spare_;  // the bytearray readinto() fills, reused while nobody else holds it
};

// Base class: a file object and the FASTQ reader over it.
class FastqParserBase {
public:
    FastqParserBase(nb::object file, size_t buffer_size) : source_(std::move(file)), reader_(source_, buffer_size) {}
    FastqParserBase(const FastqParserBase&) = delete;
    FastqParserBase& operator=(const FastqParserBase&) = delete;

    uint64_t records() const { return reader_.records(); }
    nb::object& file() { return source_.file(); }
    int traverse(visitproc visit, void* arg) const { return source_.traverse(visit, arg); }
    void clear() { source_.clear(); }

protected:
    PyFileSource source_;
    FastqReader reader_;
};

// Per read: the codes of the k-mers starting at 0, jump, 2*jump, ...; windows with a non-base skipped.
class KmerFastqParser : public FastqParserBase {
public:
    KmerFastqParser(nb::object file, size_t buffer_size, int kmer_size, size_t jump_amount)
        : FastqParserBase(std::move(file), buffer_size), k_(kmer_size), jump_(jump_amount) {}

    // Replaces `out` with the next read's k-mer codes (no allocation once `out` has the capacity).
    // False at the end of the file; a malformed record throws (ValueError).
    bool next_kmers(std::vector<uint64_t>& out) {
        out.clear();
        FastqRecord rec;
        if (!reader_.next(rec)) return false;
        append_window_codes(rec.seq, rec.seq_len, k_, jump_, false, out);
        return true;
    }

    int kmer_size() const { return k_; }
    size_t jump_amount() const { return jump_; }

private:
    int k_;
    size_t jump_;
};

// Per read: the code of bases [trim_start, trim_end), or kInvalidBarcodeCode when the read is
// shorter than trim_end or the stretch holds a non-base.
class SequenceFastqParser : public FastqParserBase {
public:
    SequenceFastqParser(nb::object file, size_t buffer_size, size_t trim_start, size_t trim_end)
        : FastqParserBase(std::move(file), buffer_size), start_(trim_start), end_(trim_end) {}

    // False at the end of the file; a malformed record throws (ValueError).
    bool next_code(uint64_t& code) {
        FastqRecord rec;
        if (!reader_.next(rec)) return false;
        if (rec.seq_len < end_ || !encode_bases(rec.seq + start_, end_ - start_, code)) code = kInvalidBarcodeCode;
        return true;
    }

    size_t trim_start() const { return start_; }
    size_t trim_end() const { return end_; }

private:
    size_t start_, end_;
};

// Distinct k-mer codes of groups of sequences. sliding: every start position; otherwise starts
// step by jump_amount.
class FastKmerProcessor {
public:
    FastKmerProcessor(int kmer_size, bool sliding, size_t jump_amount)
        : k_(kmer_size), step_(sliding ? 1 : jump_amount) {}

    // `groups`: an iterable of groups, each an iterable of str or bytes sequences. Returns the
    // sorted distinct codes. Windows holding a non-base are skipped. Runs the encoding without the GIL.
    std::vector<uint64_t> extract_group_kmers(nb::handle groups) {
        std::vector<nb::object> held;  // keeps every sequence alive while the GIL is released
        std::vector<std::pair<const uint8_t*, size_t>> seqs;
        size_t gi = 0;
        for (nb::handle group : groups) {
            if (PyUnicode_Check(group.ptr()) || PyBytes_Check(group.ptr())) {
                PyErr_Format(PyExc_TypeError, "group %zu must be a collection of sequences, not a single %.200s",
                             gi, Py_TYPE(group.ptr())->tp_name);
                throw nb::python_error();
            }
            for (nb::handle s : group) {
                nb::object b = sequence_bytes(s);
                seqs.emplace_back(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b.ptr())),
                                  static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
                held.push_back(std::move(b));
            }
            ++gi;
        }
        std::vector<uint64_t> out;
        {
            nb::gil_scoped_release unlocked;
            for (auto& [p, n] : seqs) append_window_codes(p, n, k_, step_, false, out);
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
        return out;
    }

    int kmer_size() const { return k_; }
    size_t step() const { return step_; }

    // A sequence as an immutable bytes object (non-ASCII characters become '?', which is no base,
    // so window positions stay those of the text).
    static nb::object sequence_bytes(nb::handle s) {
        if (PyBytes_Check(s.ptr())) return nb::borrow(s);
        if (PyUnicode_Check(s.ptr())) {
            PyObject* b = PyUnicode_IS_ASCII(s.ptr()) ? PyUnicode_AsASCIIString(s.ptr())
                                                      : PyUnicode_AsEncodedString(s.ptr(), "ascii", "replace");
            if (!b) throw nb::python_error();
            return nb::steal(b);
        }
        if (PyByteArray_Check(s.ptr()) || PyMemoryView_Check(s.ptr())) {
            PyObject* b = PyBytes_FromObject(s.ptr());
            if (!b) throw nb::python_error();
            return nb::steal(b);
        }
        PyErr_Format(PyExc_TypeError, "sequence must be str or bytes, got %.200s", Py_TYPE(s.ptr())->tp_name);
        throw nb::python_error();
    }

private:
    int k_;
    size_t step_;
};

}  // namespace tesko::py
