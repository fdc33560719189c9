// An index file written front to back; once asked to, its finished stretches are handed to the
// device early and then dropped from the page cache. A build writes several GB at once: left to the kernel, the dirty
// pages pile up until it throttles the writer, which then waits far longer than the device needs
// (a 4 GB write: 14.6 s against 2.7 s written behind). Only for files that the build does not
// read back: their dropped pages cost nothing then.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/checksum.hpp"

namespace tesko {

class WriteBehindFile {
public:
    WriteBehindFile() = default;
    // Creates or truncates `path`; OSError(open_error) on failure.
    WriteBehindFile(const std::string& path, const std::string& open_error);
    WriteBehindFile(const WriteBehindFile&) = delete;
    WriteBehindFile& operator=(const WriteBehindFile&) = delete;
    WriteBehindFile(WriteBehindFile&& other) noexcept;
    WriteBehindFile& operator=(WriteBehindFile&& other) noexcept;
    ~WriteBehindFile();  // closes without reporting: call close() on the success path

    // Writes at the end of the file (no buffering: callers hand over large pieces).
    void write(const void* data, size_t size);
    template <class T>
    void write_value(const T& v) {
        write(&v, sizeof v);
    }
    void close();  // OSError on failure

    // From now on the finished stretches are written behind.
    void write_behind() { behind_ = true; }
    // From now on every byte written also goes into a CRC-32C of the file.
    void track_checksum() { tracking_ = true; }
    uint32_t checksum() const { return crc_.value(); }
    uint64_t bytes_written() const { return written_; }

private:
    // Bytes between two hand-overs: large enough for few calls, small against the page cache.
    static constexpr uint64_t kWindow = uint64_t{32} << 20;
    void push();
    [[noreturn]] void fail(int err, const char* what);

    int fd_ = -1;
    std::string path_;
    bool tracking_ = false;
    bool behind_ = false;
    Crc32c crc_;
    uint64_t written_ = 0;
    uint64_t started_ = 0;  // bytes below this were handed to the device
    uint64_t dropped_ = 0;  // bytes below this were written and dropped from the cache
};

}  // namespace tesko
