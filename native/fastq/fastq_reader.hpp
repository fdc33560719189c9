// FASTQ records from any byte source, read in blocks into one buffer that grows only when a single
// record does not fit. Records are views into that buffer, valid until the next call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tesko {

// Where the bytes come from: fills up to `capacity` bytes, returns how many (0 at end of input).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual size_t read(uint8_t* dst, size_t capacity) = 0;
};

struct FastqRecord {
    const uint8_t* name = nullptr;  // header line without '@' and line end
    size_t name_len = 0;
    const uint8_t* seq = nullptr;
    size_t seq_len = 0;
    const uint8_t* qual = nullptr;
    size_t qual_len = 0;
};

class FastqReader {
public:
    FastqReader(ByteSource& source, size_t buffer_size);
    FastqReader(const FastqReader&) = delete;
    FastqReader& operator=(const FastqReader&) = delete;

    // Next record; false at the end of input. A malformed record throws ValueError naming its
    // 1-based number; it is never returned, and the reader keeps failing afterwards.
    bool next(FastqRecord& rec);
    uint64_t records() const { return records_; }

private:
    // Moves unread bytes to the front, grows a full buffer, reads once. False at end of input.
    bool fill();
    [[noreturn]] void fail(const std::string& what);

    ByteSource& source_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    uint64_t records_ = 0;
    std::string error_;
};

}  // namespace tesko
