// Binding of FASTQ ingestion: opens the inputs through tesko.xopen and the companion parsers, then
// runs the native read loop, which calls the parsers and the barcode dictionary natively.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "barcodes/spatial_index.hpp"
#include "common/bind/convert.hpp"
#include "common/bind/py_host.hpp"
#include "fastq/bind/fastq_types.hpp"
#include "indexes/write/fastq_ingestion.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr size_t kParserBufferBytes = 4194304;

// The companion parsers behind the core's ReadInput. Holds the Python file and parser objects.
class ParserInput final : public ReadInput {
public:
    bool next_kmers(std::vector<uint64_t>& out) override { return kmer_parser->next_kmers(out); }
    bool next_barcode(uint64_t& code) override { return barcode_parser->next_code(code); }

    void close() override {
        close_file(ir1);
        close_file(ir2);
    }

    nb::object ir1, ir2, barcode_obj, kmer_obj;
    SequenceFastqParser* barcode_parser = nullptr;
    KmerFastqParser* kmer_parser = nullptr;

private:
    // Ordinary failures of close() are ignored; an interrupt is not.
    static void close_file(nb::object& file) {
        if (!file.is_valid() || file.is_none()) return;
        nb::object f = std::move(file);
        file = nb::object();
        try {
            f.attr("close")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
};

template <class T>
T* native_parser(nb::handle obj, const char* type_name) {
    T* p = nullptr;
    if (!nb::try_cast<T*>(obj, p) || !p) {
        PyErr_Format(PyExc_TypeError, "expected a native %s, got %.200s", type_name, Py_TYPE(obj.ptr())->tp_name);
        throw nb::python_error();
    }
    return p;
}

nb::object item(nb::handle list, Py_ssize_t i) {
    PyObject* v = PySequence_GetItem(list.ptr(), i);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::list process_fastq_reads(nb::handle reads_in, nb::handle output_dir, nb::handle spatial_index,
                             nb::handle kmer_size, nb::handle l_prefix, nb::handle jump_amount, nb::handle trim_start,
                             nb::handle trim_end, nb::handle chunksize, nb::handle n_report, nb::handle threads,
                             nb::handle is_bulk) {
    check_list(reads_in, "reads_in");
    IngestConfig cfg;
    cfg.output_dir = str_arg(output_dir, "output_dir");
    cfg.kmer_size = int_arg<int32_t>(kmer_size);
    cfg.l_prefix = int_arg<int32_t>(l_prefix);
    const int32_t jump = int_arg<int32_t>(jump_amount);
    const int32_t t_start = int_arg<int32_t>(trim_start);
    const int32_t t_end = int_arg<int32_t>(trim_end);
    const int64_t chunk = int_arg<int64_t>(chunksize);
    const int64_t report = int_arg<int64_t>(n_report);
    const int32_t n_threads = int_arg<int32_t>(threads);
    cfg.bulk = bool_arg(is_bulk);
    if (chunk <= 0) throw tesko::ValueError("chunksize must be positive, got " + std::to_string(chunk));
    if (report <= 0) throw tesko::ValueError("n_report must be positive, got " + std::to_string(report));
    cfg.chunksize = static_cast<uint64_t>(chunk);
    cfg.n_report = static_cast<uint64_t>(report);
    if (reads_in.is_none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw nb::python_error();
    }
    if (!cfg.bulk) {
        barcodes::SpatialIndex* si = nullptr;
        if (!nb::try_cast<barcodes::SpatialIndex*>(spatial_index, si) || !si) {
            PyErr_Format(PyExc_TypeError,
                         "Argument 'spatial_index' has incorrect type (expected tesko.barcodes.SpatialIndex, got %.200s)",
                         Py_TYPE(spatial_index.ptr())->tp_name);
            throw nb::python_error();
        }
        cfg.spatial = si;
    }
    const int32_t effective_jump = jump == 0 ? cfg.kmer_size : jump;
    const int32_t file_threads = n_threads > 1 ? n_threads >> 1 : 1;

    nb::object xopen = nb::module_::import_("tesko.xopen").attr("xopen");
    nb::object fastq = nb::module_::import_("tesko.fastq_processing");
    nb::object r1;
    if (cfg.bulk) {
        cfg.bulk_cell = int_arg<uint32_t>(item(reads_in, 0));
    } else {
        r1 = item(reads_in, 0);
        cfg.read1_name = nb::str(r1).c_str();
    }
    nb::object r2 = item(reads_in, 1);
    cfg.read2_name = nb::str(r2).c_str();
    check_ingest_config(cfg);  // before any input is opened

    ParserInput input;
    try {
        if (!cfg.bulk) {
            input.ir1 = xopen(r1, "rb", "threads"_a = file_threads);
            input.barcode_obj = fastq.attr("SequenceFastqParser")(input.ir1, kParserBufferBytes,
                                                                  "trim_start"_a = t_start, "trim_end"_a = t_end);
            input.barcode_parser = native_parser<SequenceFastqParser>(input.barcode_obj, "SequenceFastqParser");
        }
        input.ir2 = xopen(r2, "rb", "threads"_a = file_threads);
        input.kmer_obj = fastq.attr("KmerFastqParser")(input.ir2, kParserBufferBytes, "kmer_size"_a = cfg.kmer_size,
                                                       "jump_amount"_a = effective_jump);
        input.kmer_parser = native_parser<KmerFastqParser>(input.kmer_obj, "KmerFastqParser");
    } catch (...) {
        try {
            input.close();
        } catch (...) {
        }
        throw;
    }

    PyHost host;
    const std::vector<std::string> chunks = ingest_reads(input, cfg, host);
    nb::list out;
    for (const std::string& c : chunks) out.append(nb::str(c.data(), c.size()));
    return out;
}

}  // namespace

void register_fastq_ingestion(nb::module_& m) {
    m.def("process_fastq_reads", &process_fastq_reads, "reads_in"_a.none(), "output_dir"_a.none(),
          "spatial_index"_a.none(), "kmer_size"_a.none() = 24, "l_prefix"_a.none() = 12, "jump_amount"_a.none() = 0,
          "trim_start"_a.none() = 0, "trim_end"_a.none() = 28, "chunksize"_a.none() = 100000000,
          "n_report"_a.none() = 10000000, "threads"_a.none() = 1, "is_bulk"_a.none() = false,
          "Turn paired (barcode read, cDNA read) or bulk FASTQ files into (k-mer, cell) pairs: returns the chunk "
          "files to merge, or [] when the index in output_dir is complete.");
}

}  // namespace tesko::py
