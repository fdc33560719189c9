/*
 * Opens a file in binary mode, records its byte size through fstat at open, and reads exact byte
 * counts from it, raising OSError on any shortfall; the size lets loaders check a header before
 * reading records.
 */
#include "barcodes/binary_file.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/file_io.hpp"

namespace tesko::barcodes {

InFile::InFile(const std::string& path) : path_(path) {
    checked_path(path);
    fp_ = std::fopen(path.c_str(), "rb");
    if (!fp_) {
        std::string msg = "Cannot open file " + path + " for reading";
        if (errno == ENOENT) throw FileNotFoundError(msg);
        throw OSError(msg);
    }
    struct stat st;
    // If fstat fails the stream is closed here, because the destructor does not run for a throwing
    // constructor.
    if (::fstat(fileno(fp_), &st) != 0) {
        std::fclose(fp_);
        fp_ = nullptr;
        throw OSError("Cannot open file " + path + " for reading");
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

InFile::~InFile() {
    if (fp_) std::fclose(fp_);
}

void InFile::read(void* dst, size_t n) {
    if (n == 0) return;
    if (std::fread(dst, 1, n, fp_) != n) {
        if (std::ferror(fp_)) throw OSError("Read failed: '" + path_ + "'");
        throw OSError("File ended early (changed while reading?): '" + path_ + "'");
    }
}

std::string cannot_write_message(const std::string& path) {
    return "Cannot open file " + path + " for writing";
}

}  // namespace tesko::barcodes
