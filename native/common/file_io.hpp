// Files as the core uses them: buffered output that reports every failure (a full disk must never
// look like success), buffered and positioned input, read-only memory maps, and small helpers
// around paths.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tesko {

static_assert(std::endian::native == std::endian::little, "binary formats are little-endian");

// The one home of errno errors: "<what>: [Errno N] <text>: '<path>'", FileNotFoundError for
// ENOENT and OSError otherwise. Without `what` the error carries errno and path, and Python raises
// it as OSError(errno, strerror, path) (the subclass for errno, the same text).
[[noreturn]] void throw_errno(int err, std::string_view what, const std::string& path);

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

private:
    [[noreturn]] void fail(const char* what);
    std::FILE* fp_ = nullptr;
    std::string path_;
};

// Buffered input of a file whose size is known up front, so that loaders can validate a whole
// file against its header before they replace any contents.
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

// The wording that goes with InFile's for a file that cannot be created.
std::string cannot_write_message(const std::string& path);

// Reads of blocks at given offsets through one read-only descriptor.
class PositionedReader {
public:
    explicit PositionedReader(const std::string& path);  // FileNotFoundError / OSError
    PositionedReader(const PositionedReader&) = delete;
    PositionedReader& operator=(const PositionedReader&) = delete;
    ~PositionedReader();

    // Reads exactly len bytes at offset: short reads are continued, a failure or an early end of
    // file raises OSError (a block that cannot be read must not turn into missing data).
    void read(uint8_t* buf, uint64_t len, uint64_t offset) const;
    // The file's size now (OSError when it cannot be asked).
    uint64_t size() const;

private:
    int fd_;
    std::string path_;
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
