#include "fastq/fastq_reader.hpp"

#include <cstring>

#include "common/errors.hpp"

namespace tesko {

FastqReader::FastqReader(ByteSource& source, size_t buffer_size)
    : source_(source), buf_(buffer_size < 1 ? 1 : buffer_size) {}

void FastqReader::fail(const std::string& what) {
    error_ = "FASTQ record " + std::to_string(records_ + 1) + ": " + what;
    throw ValueError(error_);
}

bool FastqReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        if (end_ > begin_) std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // one record larger than the buffer
    size_t n = source_.read(buf_.data() + end_, buf_.size() - end_);
    if (n > buf_.size() - end_) throw ValueError("file object returned more bytes than requested");
    if (n == 0) {
        eof_ = true;
        return false;
    }
    end_ += n;
    return true;
}

bool FastqReader::next(FastqRecord& rec) {
    if (!error_.empty()) throw ValueError(error_);
    for (;;) {
        const uint8_t* base = buf_.data();
        size_t pos = begin_;
        // Blank lines between records carry nothing; skip them.
        while (pos < end_ && (base[pos] == '\n' || base[pos] == '\r')) ++pos;
        begin_ = pos;
        if (pos == end_) {
            if (!fill()) return false;
            continue;
        }
        // Four lines: [start[i], stop[i]) without the line end.
        size_t start[4], stop[4];
        int lines = 0;
        while (lines < 4) {
            const void* nl = std::memchr(base + pos, '\n', end_ - pos);
            if (!nl) {
                // Only the last line may end with the input instead of a newline.
                if (eof_ && lines == 3 && pos < end_) {
                    start[3] = pos;
                    stop[3] = end_;
                    pos = end_;
                    lines = 4;
                }
                break;
            }
            size_t e = static_cast<size_t>(static_cast<const uint8_t*>(nl) - base);
            start[lines] = pos;
            stop[lines] = e;
            // Checked as soon as the line is there, so that a wrong file is named as such
            // rather than as truncated.
            if (lines == 0 && base[pos] != '@') fail("header line does not start with '@'");
            if (lines == 2 && base[pos] != '+') fail("missing '+' line after the sequence");
            ++lines;
            pos = e + 1;
        }
        if (lines == 0 && pos < end_ && base[pos] != '@') fail("header line does not start with '@'");
        if (lines < 4) {
            // More input, or the end of it: either way scan again (at the end a final line
            // without newline counts as complete).
            if (!eof_) {
                fill();
                continue;
            }
            fail("truncated record (the file ends inside it)");
        }
        for (int i = 0; i < 4; ++i)
            if (stop[i] > start[i] && base[stop[i] - 1] == '\r') --stop[i];
        size_t seq_len = stop[1] - start[1], qual_len = stop[3] - start[3];
        if (seq_len != qual_len)
            fail("sequence and quality lengths differ (" + std::to_string(seq_len) + " != " +
                 std::to_string(qual_len) + ")");
        rec.name = base + start[0] + 1;
        rec.name_len = stop[0] - start[0] - 1;
        rec.seq = base + start[1];
        rec.seq_len = seq_len;
        rec.qual = base + start[3];
        rec.qual_len = qual_len;
        begin_ = pos;
        ++records_;
        return true;
    }
}

}  // namespace tesko
