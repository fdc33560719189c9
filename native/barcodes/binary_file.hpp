// Buffered input for the small flat binary formats of this module. The size is known up front so
// loaders can validate a whole file against its header before they replace any contents.
#pragma once
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tesko::barcodes {

static_assert(std::endian::native == std::endian::little, "binary formats are little-endian");

class InFile {
public:
    // OSError "Cannot open file {path} for reading" (FileNotFoundError when missing).
    explicit InFile(const std::string& path);
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
    ~InFile();

    uint64_t size() const noexcept { return size_; }
    // Reads exactly n bytes; OSError when the file ends early or a read fails (the size was
    // checked, so this means the file changed underneath us or the device failed).
    void read(void* dst, size_t n);
    template <class T>
    T read_value() {
        T v;
        read(&v, sizeof v);
        return v;
    }

private:
    std::FILE* fp_ = nullptr;
    std::string path_;
    uint64_t size_ = 0;
};

// The module's wording for a file that cannot be created.
std::string cannot_write_message(const std::string& path);

}  // namespace tesko::barcodes
