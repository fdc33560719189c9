/*
 * Reads header-led barcode text tables line by line, passes each barcode through a caller-supplied
 * encoder into a SpatialIndex, and assigns identifiers from the data row position. LineReader owns
 * the stdio stream and a growing getline buffer; each returned view points into that buffer and
 * stays valid only until the next call. The spatial reader also splits up to three separated
 * fields and collects (x, y) pairs in row order, installing them once the file is done. Both
 * readers poll the host for interrupts and report progress every kTableReportInterval rows.
 */
#include "barcodes/barcode_tables.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"

namespace tesko::barcodes {

namespace {

// getline() over a stdio stream with one reusable, growing buffer.
class LineReader {
public:
    // FileNotFoundError only when fopen reports ENOENT; any other open failure becomes OSError.
    explicit LineReader(const std::string& path) : path_(path) {
        checked_path(path);
        fp_ = std::fopen(path.c_str(), "r");
        if (!fp_) {
            std::string msg = "Cannot open file " + path + " for reading";
            if (errno == ENOENT) throw FileNotFoundError(msg);
            throw OSError(msg);
        }
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader() {
        std::free(buf_);
        if (fp_) std::fclose(fp_);
    }

    // Next line without its newline; false at end of file.
    bool next(std::string_view& line) {
        // errno is cleared so an ENOMEM set by this getline can be told apart from a stale value
        // at end of file.
        errno = 0;
        ssize_t n = ::getline(&buf_, &cap_, fp_);
        if (n < 0) {
            if (std::ferror(fp_)) throw OSError("Read failed: '" + path_ + "'");
            if (errno == ENOMEM) throw std::bad_alloc();
            return false;
        }
        size_t len = static_cast<size_t>(n);
        // Only '\n' is removed; a '\r' before it stays part of the line.
        if (len && buf_[len - 1] == '\n') --len;
        line = std::string_view(buf_, len);
        ++line_number_;
        return true;
    }
    // 1-based number of the last line returned, counting the header.
    uint64_t line_number() const { return line_number_; }

private:
    std::FILE* fp_ = nullptr;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    std::string path_;
    uint64_t line_number_ = 0;
};

std::string_view checked_barcode(std::string_view text, const LineReader& in, const std::string& path) {
    if (text.size() > kMaxBarcodeChars)
        throw ValueError("Barcode on line " + std::to_string(in.line_number()) + " of " + path + " is " +
                         std::to_string(text.size()) + " characters long; at most " +
                         std::to_string(kMaxBarcodeChars) + " are supported");
    return text;
}

// strtod confined to the field: it never reads into the next field (leading blanks inside the
// field are skipped, trailing junk ignored, no numeric prefix gives 0).
double parse_coordinate(std::string_view field, std::string& scratch) {
    // The copy adds the terminator strtod needs, since the view is not NUL-terminated at the field
    // end.
    scratch.assign(field.data(), field.size());
    return std::strtod(scratch.c_str(), nullptr);
}

bool is_separator(char c) { return c == '\t' || c == ','; }

}  // namespace

void fill_spatial_index(SpatialIndex& out, const std::string& path, BarcodeEncoder& encoder, Host& host) {
    host.debug("Starting spatial index creation...");
    LineReader in(path);
    std::string_view line;
    // The header line is read and discarded; an empty file yields no rows.
    in.next(line);  // header

    constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();
    std::vector<FloatCoord> coords;
    std::string scratch;
    uint64_t line_count = 0;
    while (in.next(line)) {
        // Identifiers are 0-based, so rows 0 through 2^32 - 1 fit; the row after them throws.
        if (line_count > std::numeric_limits<uint32_t>::max())
            throw OverflowError("More than 4,294,967,296 barcodes: identifiers are 32-bit");
        // Up to three fields; anything after the third is ignored.
        std::string_view fields[3];
        int nfields = 0;
        size_t start = 0;
        // Splitting example: 'AAC,1.5,2' gives three fields; 'AAC' gives one, so x and y stay NaN;
        // 'AAC,' gives two, and the empty x field parses to 0.
        while (nfields < 3) {
            size_t end = start;
            while (end < line.size() && !is_separator(line[end])) ++end;
            fields[nfields++] = line.substr(start, end - start);
            if (end >= line.size()) break;
            start = end + 1;
        }
        uint64_t code = encoder.encode(checked_barcode(fields[0], in, path));
        FloatCoord c{kMissing, kMissing};
        if (nfields >= 2) c.x = static_cast<float>(parse_coordinate(fields[1], scratch));
        if (nfields >= 3) c.y = static_cast<float>(parse_coordinate(fields[2], scratch));
        // The position in coords equals the identifier passed to add, so entry i of coords belongs
        // to identifier i.
        coords.push_back(c);
        out.add(code, static_cast<uint32_t>(line_count));
        ++line_count;
        // Progress reports and interrupt checks run once every 10,000,000 rows.
        if (line_count % kTableReportInterval == 0) {
            host.check_interrupt();
            host.info("Processed " + grouped(line_count) + " spatial barcodes.");
        }
    }
    out.set_coords(std::move(coords));
    host.info("Spatial index creation completed with " + grouped(line_count) + " barcodes.");
}

void fill_singlecell_index(SpatialIndex& out, const std::string& path, BarcodeEncoder& encoder, Host& host) {
    host.debug("Starting single-cell barcode index creation...");
    LineReader in(path);
    std::string_view line;
    in.next(line);  // header

    uint64_t line_count = 0;
    while (in.next(line)) {
        // Identifier 0 means "absent", so at most 2^32 - 1 barcodes fit.
        if (line_count >= std::numeric_limits<uint32_t>::max())
            throw OverflowError("More than 4,294,967,295 barcodes: identifiers are 32-bit");
        uint64_t code = encoder.encode(checked_barcode(line, in, path));
        // Incremented before add so the first data line gets identifier 1.
        ++line_count;
        out.add(code, static_cast<uint32_t>(line_count));
        if (line_count % kTableReportInterval == 0) {
            host.check_interrupt();
            host.info("Processed " + grouped(line_count) + " barcodes.");
        }
    }
    host.info("Single-cell index creation completed with " + grouped(line_count) + " barcodes.");
}

}  // namespace tesko::barcodes
