/*
 * Wraps the POSIX and stdio file calls so that every failure becomes an OSError or
 * FileNotFoundError worded like Python's, and guards each path against embedded NUL bytes before
 * it reaches the system. OutFile writes through a large stdio buffer and counts the bytes it
 * writes. Its failures close the stream before they throw, so the destructor never closes it a
 * second time. InFile learns the file size at open. PositionedReader reads by offset with pread,
 * and MappedFile holds a read-only map whose descriptor is closed once the map exists. The path
 * helpers follow Python's os.path and os.makedirs step for step.
 */
#include "common/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdio_ext.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

#include "common/errors.hpp"

namespace tesko {

// An empty `what` gives the text "[Errno 2] No such file or directory: 'x.idx'" for ENOENT on
// Linux, with errno and path attached. A non-empty `what` puts itself in front of that text, and
// the error then carries only the message.
void throw_errno(int err, std::string_view what, const std::string& path) {
    const std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
    if (what.empty()) {
        // Exactly the text of Python's own OSError(errno, strerror, filename), so the error can
        // carry errno and filename and become the matching subclass there.
        if (err == ENOENT) throw FileNotFoundError(err, path, msg);
        throw OSError(err, path, msg);
    }
    const std::string text = std::string(what) + ": " + msg;
    if (err == ENOENT) throw FileNotFoundError(text);
    throw OSError(text);
}

// Returns its argument so that it can be used inside a constructor's initializer list, as
// PositionedReader does.
const std::string& checked_path(const std::string& path) {
    // The operating system would read the path only up to the NUL and open another file.
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte in path '" + path.substr(0, path.find('\0')) + "\\x00...'");
    return path;
}

OutFile::OutFile(const std::string& path, const std::string& open_error) : path_(path) {
    checked_path(path);
    fp_ = std::fopen(path.c_str(), "wb");
    if (!fp_) {
        // A failed fopen is not certain to leave errno set, so a zero errno is reported as EIO.
        if (!open_error.empty()) throw OSError(errno ? errno : EIO, path, open_error);
        throw_errno(errno, "Cannot open file for writing", path);
    }
    // An OutFile is never shared between threads; skip stdio's per-call locking, and buffer more
    // than the default so writers of many small records make few system calls.
    __fsetlocking(fp_, FSETLOCKING_BYCALLER);
    std::setvbuf(fp_, nullptr, _IOFBF, size_t{1} << 20);
}

OutFile::OutFile(OutFile&& other) noexcept
    : fp_(std::exchange(other.fp_, nullptr)),
      path_(std::move(other.path_)),
      tracking_(other.tracking_),
      crc_(other.crc_),
      written_(other.written_) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
    if (this != &other) {
        if (fp_) std::fclose(fp_);
        fp_ = std::exchange(other.fp_, nullptr);
        path_ = std::move(other.path_);
        tracking_ = other.tracking_;
        crc_ = other.crc_;
        written_ = other.written_;
    }
    return *this;
}

OutFile::~OutFile() {
    if (fp_) std::fclose(fp_);
}

void OutFile::fail(const char* what) {
    // errno is read before fclose, which may overwrite it; a zero errno is reported as EIO.
    int err = errno ? errno : EIO;
    if (fp_) {
        std::fclose(fp_);
        fp_ = nullptr;
    }
    throw_errno(err, what, path_);
}

void OutFile::write(const void* data, size_t size) {
    if (size == 0) return;
    // fwrite is not required to set errno, so it is cleared first; fail() then reports EIO instead
    // of an earlier, unrelated error.
    errno = 0;
    if (std::fwrite(data, 1, size, fp_) != size) fail("Write failed");
    if (tracking_) crc_.update(data, size);
    written_ += size;
}

void OutFile::close() {
    if (!fp_) return;
    errno = 0;
    if (std::fflush(fp_) != 0) fail("Write failed");
    // The pointer is cleared before fclose, so the destructor cannot close the stream again even
    // when fclose fails.
    std::FILE* fp = std::exchange(fp_, nullptr);
    if (std::fclose(fp) != 0) throw_errno(errno ? errno : EIO, "Close failed", path_);
}

InFile::InFile(const std::string& path) : path_(path) {
    checked_path(path);
    fp_ = std::fopen(path.c_str(), "rb");
    if (!fp_) {
        std::string msg = "Cannot open file " + path + " for reading";
        if (errno == ENOENT) throw FileNotFoundError(msg);
        throw OSError(msg);
    }
    struct stat st;
    // The size is taken from the open descriptor, so it belongs to the same file that the reads
    // see.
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
        // ferror separates a device failure from a file that has become shorter than its reported
        // size.
        if (std::ferror(fp_)) throw OSError("Read failed: '" + path_ + "'");
        throw OSError("File ended early (changed while reading?): '" + path_ + "'");
    }
}

std::string cannot_write_message(const std::string& path) {
    return "Cannot open file " + path + " for writing";
}

PositionedReader::PositionedReader(const std::string& path)
    : fd_(::open(checked_path(path).c_str(), O_RDONLY | O_CLOEXEC)), path_(path) {
    if (fd_ < 0) throw_errno(errno, "", path);
}

PositionedReader::~PositionedReader() { ::close(fd_); }

uint64_t PositionedReader::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw_errno(errno, "", path_);
    return static_cast<uint64_t>(st.st_size);
}

void PositionedReader::read(uint8_t* buf, uint64_t len, uint64_t offset) const {
    uint64_t got = 0;
    while (got < len) {
        // pread leaves the descriptor's offset alone, which is why read() can be const and the
        // object needs no seek state.
        const ssize_t r = ::pread(fd_, buf + got, len - got, static_cast<off_t>(offset + got));
        if (r > 0) {
            got += static_cast<uint64_t>(r);
            continue;
        }
        // A signal interrupts the read without reading anything, so it is retried. A return of 0,
        // or a failure that leaves errno at zero, counts as an early end of file.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != 0) throw_errno(errno, "", path_);
        throw OSError("Unexpected end of file reading " + std::to_string(len) + " bytes at offset " +
                      std::to_string(offset) + ": '" + path_ + "'");
    }
}

MappedFile::MappedFile(const std::string& path) {
    checked_path(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "", path);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw_errno(err, "", path);
    }
    size_ = static_cast<uint64_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file keeps the (nullptr, 0) state and no map is
    // made.
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            int err = errno;
            ::close(fd);
            size_ = 0;
            throw_errno(err, "Cannot map file", path);
        }
        data_ = static_cast<const uint8_t*>(p);
    }
    ::close(fd);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The map this object already holds is released first, or it would leak when it is
        // overwritten.
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
    // munmap takes a non-const pointer, but the map was created PROT_READ, so the cast cannot lead
    // to a write.
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

uint64_t file_size(const std::string& path) {
    checked_path(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw_errno(errno, "", path);
    return static_cast<uint64_t>(st.st_size);
}

bool path_exists(const std::string& path) {
    checked_path(path);
    struct stat st;
    // Any stat failure counts as absent, including a permission error on a parent directory.
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    checked_path(path);
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// Splits like os.path.split: the head loses its trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split_path(const std::string& p) {
    // "a/b//c" splits into ("a/b", "c"). "/x" splits into ("/", "x"), because a head made only of
    // slashes is kept. "x" splits into ("", "x").
    const size_t slash = p.rfind('/');
    const size_t cut = slash == std::string::npos ? 0 : slash + 1;
    std::string head = p.substr(0, cut);
    if (head.find_first_not_of('/') != std::string::npos)
        while (head.back() == '/') head.pop_back();
    return {head, p.substr(cut)};
}

// os.makedirs(path, exist_ok=True), step for step, so that a failure names the same component
// with the same errno.
void make_dirs_from(const std::string& path) {
    auto [head, tail] = split_path(path);
    // A trailing slash leaves the tail empty, so "a/b/" is split again from "a/b" into ("a", "b").
    if (tail.empty()) std::tie(head, tail) = split_path(head);
    if (!head.empty() && !tail.empty() && !path_exists(head)) {
        try {
            make_dirs_from(head);
        } catch (const OSError& e) {
            if (e.error_number != EEXIST) throw;  // created meanwhile by someone else
        }
        // A path that ends in "." names a parent that now exists, so nothing is left to create.
        if (tail == ".") return;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        // The call fails only when the path is still not a directory, so losing a race to another
        // creator is accepted, like exist_ok.
        if (!is_directory(path)) throw_errno(err, "", path);
    }
}
}  // namespace

void make_dirs(const std::string& path) {
    checked_path(path);
    // When anything already exists at the path, even a regular file, the function returns without
    // an error.
    if (!path_exists(path)) make_dirs_from(path);
}

std::string path_join(const std::string& a, const std::string& b) {
    // ("a", "b") gives "a/b" and ("a/", "b") gives "a/b". An absolute second part replaces the
    // first, so ("a", "/b") gives "/b". ("a", "") gives "a/".
    if (a.empty() || (!b.empty() && b.front() == '/')) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

void write_text_file(const std::string& path, const std::string& text) {
    OutFile f(path);
    f.write(text.data(), text.size());
    // close() is called on purpose here, because the destructor would swallow a flush failure.
    f.close();
}

std::string read_text_file(const std::string& path) {
    checked_path(path);
    std::ifstream in(path, std::ios::binary);
    // An ifstream need not set errno when it fails to open, so a zero errno is reported as ENOENT.
    if (!in) throw_errno(errno ? errno : ENOENT, "", path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tesko
