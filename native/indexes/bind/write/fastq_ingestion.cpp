// Binding of FASTQ ingestion: opens the inputs through tesko.xopen and the companion parsers, then
// runs the native read loop, which calls the parsers and the barcode dictionary natively.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "barcodes/barcode_correction.hpp"
#include "barcodes/spatial_index.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/convert.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"
#include "fastq/bind/fastq_types.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/write/fastq_ingestion.hpp"
#include "indexes/write/molecule_ids.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// 4,194,304 bytes (4 × 1024 × 1024), the buffer size of each FASTQ reader, so each open file has
// one such buffer.
constexpr size_t kParserBufferBytes = 4194304;

// A Python file object whose reads take the interpreter lock for each refill of the reader's
// buffer, so that the read loop itself runs without it.
class LockedFileSource final : public ByteSource {
public:
    explicit LockedFileSource(nb::object file) : inner_(std::move(file)) {}
    size_t read(uint8_t* dst, size_t capacity) override {
        // The lock is held only for this one refill and is released when gil leaves scope. Parsing
        // between refills therefore runs unlocked.
        nb::gil_scoped_acquire gil;
        return inner_.read(dst, capacity);
    }

private:
    PyFileSource inner_;
};

// Member order matters here. source is constructed before reader, which is given a reference to
// it, so swapping the two declarations would hand the reader an unconstructed source.
struct FastqFile {
    explicit FastqFile(nb::object file) : source(std::move(file)), reader(source, kParserBufferBytes) {}
    LockedFileSource source;
    FastqReader reader;
};

// The run's FASTQ files behind the core's ReadInput: read by read (k-mers, barcode and UMI as the
// layout says), or record by record for a run on several threads.
class ParserInput final : public ReadInput {
public:
    // Consumes one read-2 record and replaces out with its k-mers. At the end of read 2 it returns
    // false and leaves out empty.
    bool next_kmers(std::vector<uint64_t>& out) override {
        out.clear();
        FastqRecord rec;
        if (!read2->reader.next(rec)) return false;
        layout.kmers(rec.seq, rec.seq_len, out);
        return true;
    }
    // Consumes one read-1 record. The UMI is taken from the same record and cached, so umi() must
    // be called after next_barcode and reports the UMI of the latest barcode read.
    bool next_barcode(uint64_t& code, int& unknown_at) override {
        FastqRecord rec;
        if (!read1->reader.next(rec)) return false;
        layout.barcode(rec.seq, rec.seq_len, code, unknown_at);
        umi_ok_ = layout.umi(rec.seq, rec.seq_len, umi_);
        return true;
    }
    // Returns the cached UMI of the last next_barcode call, with the success flag layout.umi gave
    // for it.
    bool umi(uint32_t& code) override {
        code = umi_;
        return umi_ok_;
    }
    // next_read1 and next_read2 hand out raw records from the same readers that next_barcode and
    // next_kmers use, so a record taken one way is not seen the other way.
    bool gives_records() const override { return true; }
    bool next_read2(FastqRecord& rec) override { return read2->reader.next(rec); }
    bool next_read1(FastqRecord& rec) override { return read1->reader.next(rec); }

    // The lock is needed because close() is a Python call. A second call does nothing, because
    // close_file empties each handle, and in bulk runs ir1 is never set.
    void close() override {
        nb::gil_scoped_acquire gil;
        close_file(ir1);
        close_file(ir2);
    }

    // Filled by process_fastq_reads before the run, then copied into cfg.layout.
    ReadLayout layout;
    // The xopen file objects, which the FastqFile sources read from.
    nb::object ir1, ir2;
    std::unique_ptr<FastqFile> read1, read2;

private:
    // Ordinary failures of close() are ignored; an interrupt is not.
    static void close_file(nb::object& file) {
        // An empty or None handle is skipped. This happens for ir1 in bulk runs and for any file
        // already closed.
        if (!file.is_valid() || file.is_none()) return;
        // The member is emptied before close() is called, so a close that raises is never
        // attempted again.
        nb::object f = std::move(file);
        file = nb::object();
        try {
            f.attr("close")();
        } catch (nb::python_error& e) {
            // Subclasses of Exception are swallowed. KeyboardInterrupt and SystemExit derive only
            // from BaseException, so they propagate.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    // The UMI of the last next_barcode call and whether it was readable.
    uint32_t umi_ = 0;
    bool umi_ok_ = false;
};

// The caller's sizing rule: a Python callable from the pair count to l_prefix, asked once.
class PyLPrefixRule final : public LPrefixRule {
public:
    // Takes its own reference, so the callable stays alive for the run.
    explicit PyLPrefixRule(nb::handle rule) : rule_(nb::borrow(rule)) {}
    int l_prefix_for(uint64_t pairs) override {
        nb::gil_scoped_acquire gil;
        // The callable's result must convert through int_arg<int32_t>; otherwise the conversion
        // raises.
        return int_arg<int32_t>(rule_(nb::int_(pairs)));
    }

private:
    nb::object rule_;
};

// A barcode dictionary reached through its Python `lookup` method, once per read pair (the run keeps
// the interpreter lock then).
class PyLookup final : public BarcodeLookup {
public:
    // The lookup method is bound once here, so rebinding the attribute later does not affect a run
    // in progress.
    explicit PyLookup(nb::handle dict) : lookup_(dict.attr("lookup")) {}
    // No lock is taken here: process_fastq_reads keeps the lock for the whole run whenever a
    // PyLookup is in use.
    uint32_t lookup(uint64_t code) override { return int_arg<uint32_t>(lookup_(nb::int_(code))); }

private:
    nb::object lookup_;
};

// Writes into the caller's dict. It is called on both the success and the failure path, so the
// counts show how far the run got.
void fill_statistics(nb::handle out, const IngestStats& st, const IngestConfig& cfg,
                     const MoleculeIds* molecules) {
    const bool bulk = cfg.bulk;
    // None means the caller asked for no statistics; nothing is written.
    if (!out.is_valid() || out.is_none()) return;
    nb::dict d = nb::borrow<nb::dict>(out);
    d["reads"] = st.reads;
    d["with_barcode"] = st.exact;
    d["corrected"] = st.corrected;
    d["dropped"] = st.dropped;
    d["ambiguous"] = st.ambiguous;
    d["kmer_pairs"] = st.kmer_pairs;
    d["chunks"] = st.chunks;
    // Per-file record counts are reported only for paired runs.
    if (!bulk) {
        d["read1_records"] = st.read1_records;
        d["read2_records"] = st.read2_records;
        d["records_exact"] = st.records_exact;
    }
    // The (cell, reads) pairs are split into two parallel arrays: cell_ids[i] kept cell_reads[i]
    // reads.
    std::vector<uint32_t> cells(st.cell_reads.size());
    std::vector<uint64_t> counts(st.cell_reads.size());
    for (size_t i = 0; i < st.cell_reads.size(); ++i) {
        cells[i] = st.cell_reads[i].first;
        counts[i] = st.cell_reads[i].second;
    }
    d["cell_ids"] = to_numpy(std::move(cells));
    d["cell_reads"] = to_numpy(std::move(counts));
    // Present only when a UMI window was given, that is, when molecules exist.
    if (molecules) {
        d["umi_unreadable"] = st.umi_unreadable;
        MoleculeIds::Columns c = molecules->columns();
        d["molecule_cells"] = to_numpy(std::move(c.cells));
        d["molecule_umis"] = to_numpy(std::move(c.umis));
        d["molecule_reads"] = to_numpy(std::move(c.reads));
        d["molecule_kmers"] = to_numpy(std::move(c.kmers));
    }
    // A failed_input of 1 names read 1, and any other nonzero value names read 2.
    if (st.failed_input) d["failed_input"] = fs_str(st.failed_input == 1 ? cfg.read1_name : cfg.read2_name);
    // A negative built_l_prefix means no l_prefix was chosen by the rule, and no key is written.
    if (st.built_l_prefix >= 0) d["l_prefix"] = st.built_l_prefix;
}

// Works on any Python sequence. A short list raises IndexError as Python would; for example,
// reads_in of one element fails at index 1.
nb::object item(nb::handle list, Py_ssize_t i) {
    PyObject* v = PySequence_GetItem(list.ptr(), i);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

Py<"list[str]"> process_fastq_reads(
    List<"reads_in", "list[str | os.PathLike[str] | int]"> reads_in_arg, Str<"output_dir"> output_dir,
    OptObj<"tesko.formats.barcode_files.BarcodeLookup"> spatial_index_arg, Int<int32_t> kmer_size,
    Int<int32_t> l_prefix, Int<int32_t> jump_amount, Int<int32_t> trim_start, Int<int32_t> trim_end,
    Int<int64_t> chunksize, Int<int64_t> n_report, Int<int32_t> threads, Bool is_bulk, Int<int32_t> barcode_mismatches,
    Dict<"statistics", "dict[str, typing.Any]"> statistics_arg, Bool chunks_only, OptInt<int64_t> memory_budget,
    OptObj<"collections.abc.Callable[[int], int]"> l_prefix_for_arg,
    OptObj<"collections.abc.Callable[[str, int, int], object]"> on_progress, Int<int32_t> build_threads,
    OptInt<int32_t> umi_start, OptInt<int32_t> umi_end, Int<int32_t> read_threads, Int<int64_t> cell_list_step, Bool compact_buffer) {
    // Borrowed handles taken out of the typed argument wrappers.
    const nb::handle reads_in = reads_in_arg.obj, statistics = statistics_arg.obj, spatial_index = spatial_index_arg.obj,
                     l_prefix_for = l_prefix_for_arg.obj;
    PyHost host;
    host.set_progress_callback(on_progress.obj);  // refused before any input is opened
    IngestConfig cfg;
    cfg.output_dir = output_dir;
    cfg.kmer_size = kmer_size;
    cfg.l_prefix = l_prefix;
    const int32_t jump = jump_amount;
    const int32_t t_start = trim_start;
    const int32_t t_end = trim_end;
    const int64_t chunk = chunksize;
    const int64_t report = n_report;
    const int32_t n_threads = threads;
    cfg.bulk = is_bulk;
    cfg.barcode_mismatches = barcode_mismatches;
    cfg.chunks_only = chunks_only;
    cfg.compact_buffer = compact_buffer;
    cfg.build_threads = build_threads;
    // Both thread counts are checked before any input is opened.
    if (cfg.build_threads < 1)
        throw tesko::ValueError("build_threads must be at least 1, got " + std::to_string(cfg.build_threads));
    cfg.read_threads = read_threads;
    if (cfg.read_threads < 1)
        throw tesko::ValueError("read_threads must be at least 1, got " + std::to_string(cfg.read_threads));
    cfg.cell_list_step = tesko::checked_cell_list_step(cell_list_step);
    // Per-cell read counts are collected only when a statistics dict was given.
    cfg.count_cells = !statistics.is_none();
    cfg.barcode_length = t_end - t_start;
    if (chunk <= 0) throw tesko::ValueError("chunksize must be positive, got " + std::to_string(chunk));
    if (report <= 0) throw tesko::ValueError("n_report must be positive, got " + std::to_string(report));
    cfg.chunksize = static_cast<uint64_t>(chunk);
    cfg.n_report = static_cast<uint64_t>(report);
    // When memory_budget is given it must be positive. chunksize is still validated above even
    // though the budget replaces it.
    if (memory_budget.value) {
        const int64_t budget = *memory_budget.value;
        if (budget <= 0) throw tesko::ValueError("memory_budget must be positive, got " + std::to_string(budget));
        cfg.memory_budget = static_cast<uint64_t>(budget);
    }
    // Matches the error Python itself raises for None[0].
    if (reads_in.is_none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw nb::python_error();
    }
    // The rule and the Python lookup are owned by these locals, while cfg holds only raw pointers
    // to them. Both outlive ingest_reads because they live until this function returns.
    std::unique_ptr<PyLPrefixRule> rule;
    if (!l_prefix_for.is_none()) {
        if (!PyCallable_Check(l_prefix_for.ptr())) {
            PyErr_Format(PyExc_TypeError, "l_prefix_for must be callable, got %.200s", Py_TYPE(l_prefix_for.ptr())->tp_name);
            throw nb::python_error();
        }
        rule = std::make_unique<PyLPrefixRule>(l_prefix_for);
        cfg.l_prefix_rule = rule.get();
    }
    std::unique_ptr<PyLookup> py_lookup;
    if (!cfg.bulk) {
        // The exact native type is looked up natively; anything else (a subclass included) through
        // its own lookup method, so an override is honoured.
        barcodes::SpatialIndex* si = nullptr;
        nb::handle native_type = nb::type<barcodes::SpatialIndex>();
        if (native_type.is_valid() && spatial_index.type().is(native_type) &&
            nb::try_cast<barcodes::SpatialIndex*>(spatial_index, si) && si) {
            cfg.spatial = si;
        } else if (!spatial_index.is_none() && nb::hasattr(spatial_index, "lookup")) {
            py_lookup = std::make_unique<PyLookup>(spatial_index);
            cfg.lookup = py_lookup.get();
        } else {
            // Also reached in a paired run when spatial_index is None.
            PyErr_Format(PyExc_TypeError,
                         "Argument 'spatial_index' has incorrect type (expected an object with a lookup method, "
                         "got %.200s)",
                         Py_TYPE(spatial_index.ptr())->tp_name);
            throw nb::python_error();
        }
    }
    std::unique_ptr<MoleculeIds> molecules;
    int32_t u_start = 0, u_end = 0;
    // Giving either bound requires the other.
    if (umi_start.value || umi_end.value) {
        if (!umi_start.value || !umi_end.value) throw tesko::ValueError("umi_start and umi_end go together");
        if (cfg.bulk) throw tesko::ValueError("bulk input has no UMIs: umi_start and umi_end need paired input");
        u_start = *umi_start.value;
        u_end = *umi_end.value;
        // For example, umi_start 28 and umi_end 38 select 10 bases; umi_end equal to umi_start is
        // refused.
        if (u_start < 0 || u_end <= u_start || u_end - u_start > kMaxUmiLength)
            throw tesko::ValueError("umi_start and umi_end must select 1 to " + std::to_string(kMaxUmiLength) +
                                    " bases (0 <= umi_start < umi_end), got " + std::to_string(u_start) + " and " +
                                    std::to_string(u_end));
        // With UMIs, the barcode window is validated here, before any file is opened.
        if (t_start < 0 || t_end <= t_start || t_end - t_start > kMaxBarcodeLength)
            throw tesko::ValueError("trim_start and trim_end must select 1 to 31 bases (0 <= trim_start < trim_end), got " +
                                    std::to_string(t_start) + " and " + std::to_string(t_end));
        molecules = std::make_unique<MoleculeIds>();
        cfg.molecules = molecules.get();
    }
    // A jump of 0 means a step of kmer_size; for example, kmer_size 24 with jump 0 steps by 24.
    const int32_t effective_jump = jump == 0 ? cfg.kmer_size : jump;
    // The threads are halved per file: 8 gives 4 each, 3 gives 1, and 1 or fewer gives 1.
    const int32_t file_threads = n_threads > 1 ? n_threads >> 1 : 1;

    nb::object xopen = nb::module_::import_("tesko.xopen").attr("xopen");
    nb::object r1;
    if (cfg.bulk) {
        // In bulk mode the first element is a cell id, not a file, and read 1 is never opened.
        cfg.bulk_cell = int_arg<uint32_t>(item(reads_in, 0));
    } else {
        r1 = item(reads_in, 0);
        // The file names are kept so that statistics can report failed_input.
        cfg.read1_name = str_arg(nb::str(r1), "reads");
    }
    nb::object r2 = item(reads_in, 1);
    cfg.read2_name = str_arg(nb::str(r2), "reads");
    check_ingest_config(cfg);  // before any input is opened

    // With barcode correction, the window is validated before any file is opened.
    if (!cfg.bulk && cfg.barcode_mismatches > 0 && (t_start < 0 || t_end <= t_start || t_end - t_start > kMaxBarcodeLength))
        throw tesko::ValueError("trim_start and trim_end must select 1 to 31 bases (0 <= trim_start < trim_end), got " +
                                std::to_string(t_start) + " and " + std::to_string(t_end));

    ParserInput input;
    ReadLayout& layout = input.layout;
    layout.kmer_size = cfg.kmer_size;
    layout.jump = static_cast<size_t>(effective_jump);  // checked below, before it is used
    layout.barcode_start = static_cast<size_t>(t_start);
    layout.barcode_end = static_cast<size_t>(t_end);
    // Barcode bases are read when UMIs are indexed or mismatches are corrected.
    layout.barcode_bases = molecules || cfg.barcode_mismatches > 0;
    layout.has_umi = molecules != nullptr;
    layout.umi_start = static_cast<size_t>(u_start);
    layout.umi_end = static_cast<size_t>(u_end);
    // Any failure while opening, including a check raised between the opens, closes whatever was
    // opened and rethrows the original error. Errors raised by close are swallowed so they cannot
    // replace it.
    try {
        if (!cfg.bulk) {
            input.ir1 = xopen(r1, "rb", "threads"_a = file_threads);
            // The exact-code reading checks its window here, once read 1 is open.
            if (!layout.barcode_bases && (t_start < 0 || t_end <= t_start || t_end - t_start > kMaxBarcodeLength))
                throw tesko::ValueError("trim_start and trim_end must select 1 to 31 bases (0 <= trim_start < "
                                        "trim_end), got " + std::to_string(t_start) + " and " + std::to_string(t_end));
            input.read1 = std::make_unique<FastqFile>(input.ir1);
        }
        input.ir2 = xopen(r2, "rb", "threads"_a = file_threads);
        // kmer_size and the jump are checked only after read 2 is open. A failure here still
        // closes both files through the catch below.
        if (cfg.kmer_size < 1 || cfg.kmer_size > kMaxKmerSize)
            throw tesko::ValueError("kmer_size must be between 1 and 32, got " + std::to_string(cfg.kmer_size));
        if (effective_jump < 0)
            throw tesko::ValueError("jump_amount must not be negative, got " + std::to_string(effective_jump));
        input.read2 = std::make_unique<FastqFile>(input.ir2);
    } catch (...) {
        try {
            input.close();
        } catch (...) {
        }
        throw;
    }
    // The layout is copied into cfg only after every check has passed.
    cfg.layout = layout;

    IngestStats stats;
    std::vector<std::string> chunks;
    try {
        // Without the interpreter lock unless the dictionary is Python's: the input takes it for each
        // refill of its buffers, the host for each message.
        std::optional<nb::gil_scoped_release> unlocked;
        // The optional limits the release to this try block, so the lock is held again before
        // fill_statistics touches the dict.
        if (!py_lookup) unlocked.emplace();
        chunks = ingest_reads(input, cfg, host, &stats);
    } catch (...) {
        // The caller learns how far the run got and which file failed; the error itself goes on.
        try {
            // A failure while writing statistics is swallowed so that the run's own error
            // propagates.
            fill_statistics(statistics, stats, cfg, molecules.get());
        } catch (...) {
        }
        throw;
    }
    fill_statistics(statistics, stats, cfg, molecules.get());
    nb::list out;
    // The list is empty when the index in output_dir is complete.
    for (const std::string& c : chunks) out.append(fs_str(c));
    return out;
}

}  // namespace

// Every parameter after nb::kw_only() can only be passed by keyword.
void register_fastq_ingestion(nb::module_& m) {
    m.def("process_fastq_reads", &process_fastq_reads, "reads_in"_a, "output_dir"_a,
          "spatial_index"_a, "kmer_size"_a = 24, "l_prefix"_a = 12, "jump_amount"_a = 0,
          "trim_start"_a = 0, "trim_end"_a = 28, "chunksize"_a = 100000000,
          "n_report"_a = 10000000, "threads"_a = 1, "is_bulk"_a = false, nb::kw_only(),
          "barcode_mismatches"_a = 0, "statistics"_a = nb::none(), "chunks_only"_a = false,
          "memory_budget"_a = nb::none(), "l_prefix_for"_a = nb::none(),
          "on_progress"_a = nb::none(), "build_threads"_a = 1, "umi_start"_a = nb::none(),
          "umi_end"_a = nb::none(), "read_threads"_a = 1, "cell_list_step"_a = 0, "compact_buffer"_a = false,
          "Turn paired (barcode read, cDNA read) or bulk FASTQ files into (k-mer, cell) pairs: returns the chunk "
          "files to merge, or [] when the index in output_dir is complete.\n\n"
          "reads_in is [read 1, read 2] (file names), or [cell id, reads] with is_bulk. spatial_index is the\n"
          "barcode dictionary: a SpatialIndex or any object with a lookup(code) -> cell id method (None with\n"
          "is_bulk).\n\n"
          "Keyword-only: barcode_mismatches=1 gives a read whose barcode is missing from the dictionary to its\n"
          "only dictionary neighbour at Hamming distance 1 (an N counts as a mismatch; several neighbours:\n"
          "dropped). statistics, a dict, receives the counts of the run (reads, with_barcode, corrected,\n"
          "dropped, ambiguous, kmer_pairs, chunks, read1_records, read2_records, records_exact, and the\n"
          "kept reads per cell as cell_ids / cell_reads arrays), also when the run fails (then with\n"
          "failed_input naming the FASTQ file whose reading failed, if one did). chunks_only=True writes\n"
          "every pair to chunk files and no index, for callers that merge several runs. memory_budget, in\n"
          "bytes, replaces chunksize: pairs stay in memory while they and the build's copy of them (24 bytes\n"
          "a pair) fit, so input within the budget is built at once and larger input spills chunks of that\n"
          "many pairs. l_prefix_for, a function from the number of pairs to l_prefix, lets a run that\n"
          "spilled nothing build its index in output_dir at once even with chunks_only, with the l_prefix it\n"
          "returns (statistics then holds it as l_prefix); l_prefix is then unused. on_progress is called as\n"
          "on_progress(phase, done, total) at the run's progress points: (\"reading\", reads, 0) every\n"
          "n_report reads, (\"writing chunk\", chunk number, 0), (\"writing index\", prefixes, all prefixes).\n"
          "build_threads shares the in-memory build among that many threads; the index is the same. umi_start\n"
          "and umi_end (read 1 bases, END exclusive, at most 16) index molecules instead of cells: every\n"
          "distinct (cell, UMI) of the run gets a molecule id (0, 1, ... in order of first appearance) that the\n"
          "index stores in place of the cell; reads whose UMI holds a non-base are dropped (statistics:\n"
          "umi_unreadable), and statistics receives the molecule table as molecule_cells, molecule_umis,\n"
          "molecule_reads and molecule_kmers arrays indexed by molecule id. read_threads shares the reading of\n"
          "the pairs (k-mers, barcodes, UMIs) among that many threads; the outcome is the same (with a Python\n"
          "lookup object the reads stay on one thread). cell_list_step > 0 has an index built at once also write\n"
          "\"cell_list_offsets.bin\" (every cell_list_step-th cell list) while its buckets are written.\n"
          "compact_buffer=True sorts chunks in place of the buffered pairs, giving their memory back as it\n"
          "goes, so that a pair costs 12 bytes of memory_budget instead of 24: chunks and index are those of\n"
          "chunksize = memory_budget // 12.");
}

}  // namespace tesko::py
