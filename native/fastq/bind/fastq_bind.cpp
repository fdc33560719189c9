// Python face of the FASTQ parsers and k-mer encoders (tesko.fastq_processing).
#include <nanobind/nanobind.h>

#include <limits>

#include "common/bind/convert.hpp"
#include "common/bind/module_support.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/typed_args.hpp"
#include "fastq/bind/fastq_types.hpp"

namespace tesko::py {

namespace {

using U64Array = Py<"numpy.typing.NDArray[numpy.uint64]">;
using BinaryFile = Obj<"typing.BinaryIO | io.BufferedIOBase">;

// Rejects sizes outside 1..kMaxKmerSize with ValueError and returns the size unchanged. Each *_arg
// helper turns an unchecked Python int into a validated native value before any parser is built.
int kmer_size_arg(int32_t k) {
    if (k < 1 || k > kMaxKmerSize)
        throw ValueError("kmer_size must be between 1 and 32, got " + std::to_string(k));
    return k;
}

size_t buffer_size_arg(int32_t n) {
    // Zero and negative sizes are refused here, so the cast to size_t below can never wrap a
    // negative number into a huge buffer.
    if (n < 1) throw ValueError("buffer_size must be positive, got " + std::to_string(n));
    return static_cast<size_t>(n);
}

// 0 (or None) selects kmer_size: non-overlapping k-mers.
size_t jump_arg(const OptInt<int32_t>& obj, int k) {
    // None means non-overlapping windows: the step equals k.
    if (!obj.value) return static_cast<size_t>(k);
    const int32_t j = *obj.value;
    if (j < 0) throw ValueError("jump_amount must not be negative, got " + std::to_string(j));
    // For example, k = 24 with jump 0 gives step 24, while jump 5 gives step 5 and overlapping
    // windows.
    return j == 0 ? static_cast<size_t>(k) : static_cast<size_t>(j);
}

void close_file(nb::object& file) {
    // Does nothing when the file was already dropped by clear() during garbage collection, or when
    // the object has no close attribute.
    if (file.is_valid() && nb::hasattr(file, "close")) file.attr("close")();
}

// Cyclic garbage collection of the parsers (they hold the Python file object).
template <typename Parser>
int parser_traverse(PyObject* self, visitproc visit, void* arg) {
    // For heap-type instances the collector must also see the reference to the type object.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;  // __init__ has not finished: no C++ state to look at
    // Visits the file object, its bound readinto/read methods and the spare bytearray held by the
    // parser's byte source.
    return nb::inst_ptr<Parser>(self)->traverse(visit, arg);
}

template <typename Parser>
int parser_clear(PyObject* self) {
    // Dropping those references breaks the cycle. A parser cleared this way raises ValueError on
    // its next read, and 0 is returned as tp_clear expects.
    if (nb::inst_ready(self)) nb::inst_ptr<Parser>(self)->clear();
    return 0;
}

// Each parser type gets its own slot table for nb::type_slots, ended by the {0, nullptr} entry.
template <typename Parser>
PyType_Slot parser_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(parser_traverse<Parser>)},
                              {Py_tp_clear, reinterpret_cast<void*>(parser_clear<Parser>)},
                              {0, nullptr}};

U64Array window_codes(Obj<"str | bytes"> sequence, Int<int32_t> kmer_size, Int<int32_t> step, Bool remove_noncomplex) {
    int k = kmer_size_arg(kmer_size);
    int32_t st = step;
    // Unlike the parsers' jump_amount, there is no "0 means k" rule here: any step below 1 raises
    // ValueError.
    if (st < 1) throw ValueError("jump_amount must be at least 1, got " + std::to_string(st));
    bool rlc = remove_noncomplex;
    // str becomes ASCII bytes with non-ASCII characters as '?', so positions match the text. The
    // object stays referenced by `bytes`, which keeps p valid while the GIL is released.
    nb::object bytes = FastKmerProcessor::sequence_bytes(sequence.obj);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()));
    std::vector<uint64_t> out;
    {
        nb::gil_scoped_release unlocked;  // whole chromosomes pass through here
        // Reserves the full window count. For example, n = 100, k = 24 and step 10 give 76 / 10 +
        // 1 = 8 starts (0, 10, ..., 70); skipped windows only leave the vector shorter.
        out.reserve(n >= static_cast<size_t>(k) ? (n - k) / static_cast<size_t>(st) + 1 : 0);
        append_window_codes(p, n, k, static_cast<size_t>(st), rlc, out);
    }
    return to_numpy(std::move(out));
}

}  // namespace

// The Python face of the native operations, shared by the named method and iteration.
static U64Array next_kmers_py(KmerFastqParser& self) {
    // thread_local keeps the buffer's capacity between calls on the same thread, so reads stop
    // allocating once it has grown. next_kmers clears it on each call.
    thread_local std::vector<uint64_t> codes;
    // End of file becomes StopIteration, so the same function serves both next_kmers() and
    // __next__.
    if (!self.next_kmers(codes)) throw nb::stop_iteration();
    return copy_numpy(codes.data(), codes.size());
}

static uint64_t next_code_py(SequenceFastqParser& self) {
    uint64_t code = 0;
    // As with next_kmers_py, a false return at end of file becomes StopIteration for both
    // next_code() and __next__.
    if (!self.next_code(code)) throw nb::stop_iteration();
    return code;
}

void register_fastq_parsers(nb::module_& m) {
    // All 64 bits set; Python callers compare barcode codes against this value.
    m.attr("INVALID_BARCODE_CODE") = nb::int_(kInvalidBarcodeCode);

    // type_slots adds tp_traverse and tp_clear because the parser holds its Python file object.
    // __iter__ returns the same object, so for-loops and next_kmers() advance one shared reader
    // and one records count.
    auto kp = nb::class_<KmerFastqParser>(
        m, "KmerFastqParser", nb::type_slots(parser_slots<KmerFastqParser>),
        "KmerFastqParser(file, buffer_size, kmer_size=24, jump_amount=0)\n\n"
        "Reads FASTQ records from a binary file object (readinto in blocks of buffer_size bytes).\n"
        "Each item is a uint64 array of the read's k-mer codes, starting at 0, jump_amount,\n"
        "2 * jump_amount, ... (jump_amount 0: kmer_size). Windows holding a base other than\n"
        "ACGTU are skipped. A malformed record raises ValueError naming its number.");
    // Every argument is validated before the placement new, so a failed check never starts
    // building a parser.
    kp.def("__init__",
           [](KmerFastqParser* self, BinaryFile file, Int<int32_t> buffer_size, Int<int32_t> kmer_size,
              OptInt<int32_t> jump_amount) {
               size_t buf = buffer_size_arg(buffer_size);
               int k = kmer_size_arg(kmer_size);
               // jump_arg needs the validated k, because jump 0 or None becomes k.
               size_t jump = jump_arg(jump_amount, k);
               new (self) KmerFastqParser(std::move(file.obj), buf, k, jump);
           },
           nb::arg("file"), nb::arg("buffer_size"), nb::arg("kmer_size") = 24, nb::arg("jump_amount") = 0)
        .def("next_kmers", next_kmers_py,
             "The next read's k-mer codes (uint64 array, possibly empty); StopIteration at the end.")
        .def("__iter__", [](nb::handle self) { return Py<"KmerFastqParser">(nb::borrow(self)); })
        .def("__next__", next_kmers_py)
        .def("close", [](KmerFastqParser& self) { close_file(self.file()); }, "Closes the file object.")
        .def_prop_ro("kmer_size", &KmerFastqParser::kmer_size)
        .def_prop_ro("jump_amount", &KmerFastqParser::jump_amount)
        .def_prop_ro("records", &KmerFastqParser::records, "Records read so far.");
    no_pickle(kp);

    // The defaults 0 and 28 select a 28-base barcode, within kMaxBarcodeLength.
    auto sp = nb::class_<SequenceFastqParser>(
        m, "SequenceFastqParser", nb::type_slots(parser_slots<SequenceFastqParser>),
        "SequenceFastqParser(file, buffer_size, trim_start=0, trim_end=28)\n\n"
        "Reads FASTQ records; each item is the barcode code (int) of bases [trim_start, trim_end)\n"
        "of the read, equal to encode_kmer of that text. A read shorter than trim_end or whose\n"
        "stretch holds a base other than ACGTU gives INVALID_BARCODE_CODE (2**64 - 1), which no\n"
        "barcode of at most 31 bases has. A malformed record raises ValueError naming its number.");
    sp.def("__init__",
           [](SequenceFastqParser* self, BinaryFile file, Int<int32_t> buffer_size, Int<int32_t> trim_start,
              Int<int32_t> trim_end) {
               size_t buf = buffer_size_arg(buffer_size);
               int32_t s = trim_start, e = trim_end;
               // Capping the stretch at 31 bases keeps codes below 62 bits, so no valid code
               // equals INVALID_BARCODE_CODE. For example, s = 2 and e = 30 select 28 bases and
               // pass, while s = 0 and e = 32 select 32 bases and are refused.
               if (s < 0 || e <= s || e - s > kMaxBarcodeLength)
                   throw ValueError("trim_start and trim_end must select 1 to 31 bases (0 <= trim_start < "
                                    "trim_end), got " + std::to_string(s) + " and " + std::to_string(e));
               // Both bounds are non-negative here, so the casts keep their values. Reads shorter
               // than trim_end later yield INVALID_BARCODE_CODE.
               new (self) SequenceFastqParser(std::move(file.obj), buf, static_cast<size_t>(s), static_cast<size_t>(e));
           },
           nb::arg("file"), nb::arg("buffer_size"), nb::arg("trim_start") = 0, nb::arg("trim_end") = 28)
        .def("next_code", next_code_py,
             "The next read's barcode code; StopIteration at the end.")
        .def("__iter__", [](nb::handle self) { return Py<"SequenceFastqParser">(nb::borrow(self)); })
        .def("__next__", next_code_py)
        .def("close", [](SequenceFastqParser& self) { close_file(self.file()); }, "Closes the file object.")
        .def_prop_ro("trim_start", &SequenceFastqParser::trim_start)
        .def_prop_ro("trim_end", &SequenceFastqParser::trim_end)
        .def_prop_ro("records", &SequenceFastqParser::records, "Records read so far.");
    no_pickle(sp);

    // No traverse slots are needed here, because the processor keeps no Python objects between
    // calls, only k and the step.
    auto fp = nb::class_<FastKmerProcessor>(
        m, "FastKmerProcessor",
        "FastKmerProcessor(kmer_size, sliding=True, jump_amount=0)\n\n"
        "extract_group_kmers(groups) gives the sorted distinct k-mer codes (uint64 array) of every\n"
        "sequence (str or bytes) of every group: at every start position when sliding is true,\n"
        "otherwise every jump_amount bases (0: kmer_size). Windows with a non-base are skipped.");
    // When sliding is true the step becomes 1 and jump_amount is ignored, although it is still
    // validated.
    fp.def("__init__",
           [](FastKmerProcessor* self, Int<int32_t> kmer_size, Bool sliding, OptInt<int32_t> jump_amount) {
               int k = kmer_size_arg(kmer_size);
               size_t jump = jump_arg(jump_amount, k);
               new (self) FastKmerProcessor(k, sliding, jump);
           },
           nb::arg("kmer_size"), nb::arg("sliding") = true, nb::arg("jump_amount") = 0)
        .def("extract_group_kmers",
             [](FastKmerProcessor& self,
                Obj<"collections.abc.Iterable[collections.abc.Iterable[str | bytes]]"> groups) -> U64Array {
                 // Raises TypeError for a group that is itself a str or bytes, whose iteration
                 // would yield characters instead of sequences. Encoding, sorting and
                 // deduplication run without the GIL.
                 return to_numpy(self.extract_group_kmers(groups.obj));
             },
             nb::arg("sequence_groups"))
        .def_prop_ro("kmer_size", &FastKmerProcessor::kmer_size);
    no_pickle(fp);

    // When remove_noncomplex is true, codes that is_low_complexity flags are dropped; the parsers
    // and FastKmerProcessor always pass false.
    m.def("_window_codes", &window_codes, nb::arg("sequence"), nb::arg("kmer_size"), nb::arg("step"),
          nb::arg("remove_noncomplex"),
          "Codes of the k-mers at 0, step, 2*step, ... of a str or bytes sequence (uint64 array).");

    // Drives a parser to its end through the native calls other modules use; for benchmarks.
    m.def("_drain", [](Obj<"KmerFastqParser | SequenceFastqParser"> arg) -> Py<"tuple[int, int]"> {
        // Calls next_kmers and next_code directly instead of the Python methods, so no Python
        // object is made per read.
        nb::handle parser = arg.obj;
        uint64_t records = 0, items = 0;
        // Any other object is cast to SequenceFastqParser, and nb::cast throws if it is neither
        // parser type.
        if (nb::isinstance<KmerFastqParser>(parser)) {
            auto& p = nb::cast<KmerFastqParser&>(parser);
            // One vector is reused for every read, so its capacity settles at the largest read's
            // window count.
            std::vector<uint64_t> codes;
            while (p.next_kmers(codes)) { ++records; items += codes.size(); }
        } else {
            auto& p = nb::cast<SequenceFastqParser&>(parser);
            uint64_t code;
            // items counts only valid barcodes: three records with one invalid give (3, 2).
            while (p.next_code(code)) { ++records; items += code != kInvalidBarcodeCode; }
        }
        return nb::make_tuple(records, items);
    }, nb::arg("parser"), "(records, k-mers or valid barcodes) read by the native calls until the end.");
}

}  // namespace tesko::py
