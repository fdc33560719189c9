#include "indexes/write/write_behind_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/errors.hpp"
#include "common/file_io.hpp"

namespace tesko {

WriteBehindFile::WriteBehindFile(const std::string& path, const std::string& open_error) : path_(path) {
    checked_path(path);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        if (!open_error.empty()) throw OSError(errno ? errno : EIO, path, open_error);
        throw_errno(errno, "Cannot open file for writing", path);
    }
}

WriteBehindFile::WriteBehindFile(WriteBehindFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      tracking_(other.tracking_),
      behind_(other.behind_),
      crc_(other.crc_),
      written_(other.written_),
      started_(other.started_),
      dropped_(other.dropped_) {}

WriteBehindFile& WriteBehindFile::operator=(WriteBehindFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        tracking_ = other.tracking_;
        behind_ = other.behind_;
        crc_ = other.crc_;
        written_ = other.written_;
        started_ = other.started_;
        dropped_ = other.dropped_;
    }
    return *this;
}

WriteBehindFile::~WriteBehindFile() {
    if (fd_ >= 0) ::close(fd_);
}

void WriteBehindFile::fail(int err, const char* what) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    throw_errno(err, what, path_);
}

void WriteBehindFile::write(const void* data, size_t size) {
    if (size == 0) return;
    if (tracking_) crc_.update(data, size);
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t w = ::write(fd_, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail(w < 0 ? errno : EIO, "Write failed");
        p += w;
        left -= static_cast<size_t>(w);
    }
    written_ += size;
    if (behind_ && written_ - started_ >= kWindow) push();
}

// The stretch written since the last call goes to the device without waiting; the one before it,
// handed over a window ago and so mostly on the device by now, is waited for and dropped from the
// cache. Both are hints: a failure here leaves the data in the cache, as an ordinary write would.
void WriteBehindFile::push() {
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    if (started_ > dropped_) {
        const off_t at = static_cast<off_t>(dropped_), len = static_cast<off_t>(started_ - dropped_);
        ::sync_file_range(fd_, at, len, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(fd_, at, len, POSIX_FADV_DONTNEED);
        dropped_ = started_;
    }
    started_ = written_;
}

void WriteBehindFile::close() {
    if (fd_ < 0) return;
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno(errno ? errno : EIO, "Close failed", path_);
}

}  // namespace tesko
