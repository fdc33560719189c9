// Files as the core uses them: buffered output that reports every failure (a full disk must never
// look like success), read-only memory maps, and small helpers around paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/checksum.hpp"

namespace tesko {

// Buffered binary output. Every write, flush and close failure throws OSError naming the path.
class OutFile {
public:
    OutFile() = default;
    // Opens for writing ("wb"); on failure throws OSError with `open_error` as message (or a default).
    OutFile(const std::string& path, const std::string& open_error = {});
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    OutFile(OutFile&& other) noexcept;
    OutFile& operator=(OutFile&& other) noexcept;
    ~OutFile();  // closes without reporting: call close() on the success path

    void write(const void* data, size_t size);
    template <class T>
    void write_value(const T& v) { write(&v, sizeof v); }
    void close();  // flushes and closes, throws OSError on failure
    bool is_open() const { return fp_ != nullptr; }
    const std::string& path() const { return path_; }

    // From now on every byte written also goes into a CRC-32C of the file (written from its start).
    void track_checksum() { tracking_ = true; }
    uint32_t checksum() const { return crc_.value(); }
    uint64_t bytes_written() const { return written_; }

private:
    [[noreturn]] void fail(const char* what);
    std::FILE* fp_ = nullptr;
    std::string path_;
    bool tracking_ = false;
    Crc32c crc_;
    uint64_t written_ = 0;
};

// Read-only memory map of a whole file; an empty file maps to (nullptr, 0).
class MappedFile {
public:
    MappedFile() = default;
    explicit MappedFile(const std::string& path);  // FileNotFoundError / OSError
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    void reset();

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// Returns path; ValueError when it holds a NUL byte (every function here checks its paths).
const std::string& checked_path(const std::string& path);

// Size of a file in bytes; FileNotFoundError when missing.
uint64_t file_size(const std::string& path);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// Creates the directory and its parents when nothing exists at `path` (like os.makedirs after an
// os.path.exists check); a failure is an OSError carrying errno and the component that failed.
void make_dirs(const std::string& path);
// Joins like os.path.join for two components.
std::string path_join(const std::string& a, const std::string& b);
// Writes a whole file atomically enough for headers: the text goes to path (OSError on failure).
void write_text_file(const std::string& path, const std::string& text);
std::string read_text_file(const std::string& path);

}  // namespace tesko
