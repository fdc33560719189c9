// Files as the core uses them: buffered output that reports every failure (a full disk must never
// look like success), read-only memory maps, and small helpers around paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

private:
    [[noreturn]] void fail(const char* what);
    std::FILE* fp_ = nullptr;
    std::string path_;
};

// Runs write jobs on one background thread, in submission order, so that the kernel's copy of
// large blocks into the page cache overlaps the caller's own work. The thread starts with the
// first job. A job's exception is rethrown to the caller by the next submit or wait; the jobs
// queued after a failure are dropped. Whatever a queued job touches must outlive it: wait first.
class WriteBehind {
public:
    WriteBehind() = default;
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind();  // drops queued jobs, lets the running one end, joins; reports nothing

    // Returns the job's ticket (1, 2, ...); 0 is the ticket of "nothing submitted".
    uint64_t submit(std::function<void()> job);
    // Until every job up to `ticket` has run; rethrows a pending failure.
    void wait(uint64_t ticket);
    void wait_all() { wait(submitted_); }

private:
    void run();
    void rethrow_locked();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    uint64_t submitted_ = 0, done_ = 0;
    std::exception_ptr error_;
    bool stop_ = false;
    std::thread thread_;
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
// Creates the directory and its parents when missing (like os.makedirs(exist_ok=True)).
void make_dirs(const std::string& path);
// Joins like os.path.join for two components.
std::string path_join(const std::string& a, const std::string& b);
// Writes a whole file atomically enough for headers: the text goes to path (OSError on failure).
void write_text_file(const std::string& path, const std::string& text);
std::string read_text_file(const std::string& path);

}  // namespace tesko
