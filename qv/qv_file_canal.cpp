#include "qv/qv_file_canal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "qv/qv_file.h"

namespace qvCODE {

namespace {

// Owns one descriptor for a scope.
struct fd_holder {
    explicit fd_holder(int descriptor) : fd(descriptor) {}
    ~fd_holder() {
        if (fd >= 0) ::close(fd);
    }
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    // Closes now; false when close reports an error (a write that did not
    // reach the file).
    bool close_checked() {
        const int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }
    int fd;
};

// Opens a mailbox file. A symbolic link under the name is never followed
// (O_NOFOLLOW) and a FIFO never blocks the opener (O_NONBLOCK); anything that
// turns out not to be a regular file is refused. Returns the descriptor, or
// -1 with errno set; not_regular tells a refused link, FIFO, device or folder
// apart from a missing or unreadable file.
int open_regular(const std::string& path, int flags, bool& not_regular) {
    not_regular = false;
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        not_regular = errno == ELOOP || errno == EISDIR;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        not_regular = true;
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Reads until count bytes or the end of the file; the number read, -1 on a
// read error.
long read_full(int fd, char* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

bool write_full(int fd, const char* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when the file has a byte beyond what was read.
bool has_more(int fd) {
    char probe;
    for (;;) {
        const ssize_t n = ::read(fd, &probe, 1);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Reads at most limit bytes into out, sized by the file's length first and
// grown only when the file turns out longer. The number read, -1 on a read
// error or when memory runs out.
long read_to_string(int fd, std::string& out, size_t limit) {
    struct stat st;
    size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    if (size > limit) size = limit;
    try {
        out.resize(size);
        size_t done = 0;
        for (;;) {
            const long n = read_full(fd, &out[0] + done, out.size() - done);
            if (n < 0) return -1;
            done += static_cast<size_t>(n);
            if (done < out.size() || done == limit) break;
            char probe;
            const long more = read_full(fd, &probe, 1);
            if (more < 0) return -1;
            if (more == 0) break;
            out.resize(std::min(limit, done * 2 + 4096));
            out[done++] = probe;
        }
        out.resize(done);
        return static_cast<long>(done);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Appends length (>= 0) bytes of data to path as qv_FileAppendMax does (a file that holds bytes
// grows only up to limit; an empty one takes everything), but never through a
// symbolic link; the file is created only when create is set. Returns the
// number of bytes appended; 0 when nothing fits or on any error; limit minus
// the current size when the file is already over the limit. missing and
// not_regular tell why an open failed. A failed append cuts the file back, so
// it never holds half a record.
int append_regular(const std::string& path, const char* data, int length, int limit, bool create,
                   bool& missing, bool& not_regular) {
    fd_holder h(open_regular(path, O_WRONLY | O_APPEND | (create ? O_CREAT : 0), not_regular));
    missing = h.fd < 0 && errno == ENOENT;
    if (h.fd < 0) return 0;
    struct stat st;
    if (fstat(h.fd, &st) != 0) return 0;
    const int64_t size = st.st_size;
    const int n = qv_AppendRoom(size, length, limit);
    if (n <= 0) return n;
    if (!write_full(h.fd, data, static_cast<size_t>(n))) {
        if (ftruncate(h.fd, static_cast<off_t>(size)) != 0) {
            // The failure is reported either way.
        }
        return 0;
    }
    return h.close_checked() ? n : 0;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

void remove_file(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// ---- Receiver ----

qv_file_recv::~qv_file_recv() {
    remove_file(name_);
}

void qv_file_recv::set_name(const std::string& name, bool remove_stale) {
    name_ = name;
    if (remove_stale) remove_file(name_);
}

int qv_file_recv::read(void* buffer, int capacity, int* error) {
    if (error) *error = 0;
    if (!buffer || capacity < 1) return 0;
    return take(static_cast<char*>(buffer), capacity, nullptr, error);
}

int qv_file_recv::read_string(std::string& out, int limit, int* error) {
    if (error) *error = 0;
    return take(nullptr, limit > 0 ? limit : INT_MAX, &out, error);
}

int qv_file_recv::take(char* buffer, int capacity, std::string* out, int* error) {
    if (name_.empty()) return 0;
    bool not_regular;
    fd_holder h(open_regular(name_, O_RDONLY, not_regular));
    if (h.fd < 0) {
        if (!not_regular) return 0;
        // Planted by someone else in the shared folder: removing the name
        // keeps the mailbox usable and touches nothing it points to.
        const bool removed = ::unlink(name_.c_str()) == 0;
        if (error) *error = removed ? qv_canal_not_regular : qv_canal_delete_err;
        return 0;
    }
    std::string text;
    const long n = out ? read_to_string(h.fd, text, static_cast<size_t>(capacity))
                       : read_full(h.fd, buffer, static_cast<size_t>(capacity));
    if (n < 0) return 0;
    const bool truncated = n == capacity && has_more(h.fd);
    h.close_checked();
    // An empty file is no message, but it would keep every later send waiting.
    const bool removed = ::unlink(name_.c_str()) == 0;
    if (error) *error = !removed ? qv_canal_delete_err : truncated ? qv_canal_truncated : 0;
    if (n == 0) return 0;
    if (out) out->swap(text);
    return static_cast<int>(n);
}

// ---- Sender ----

qv_file_send::~qv_file_send() {
    if (discard_) {
        remove_files();
        return;
    }
    if (commit() == 0) return;
    std::string text;
    {
        bool not_regular;
        fd_holder h(open_regular(temp_, O_RDONLY, not_regular));
        if (h.fd < 0 || read_to_string(h.fd, text, INT_MAX) <= 0) return;
    }
    bool missing, not_regular;
    const int n = append_regular(target_, text.data(), static_cast<int>(text.size()), INT_MAX, false, missing,
                                 not_regular);
    if (missing) {
        // The reader took the target meanwhile: a fresh file must still
        // appear whole, so it goes by rename.
        commit();
        return;
    }
    if (n == static_cast<int>(text.size())) remove_file(temp_);
}

void qv_file_send::set_name(const std::string& name) {
    remove_files();
    target_ = name;
    temp_ = name.empty() ? std::string() : name + "_tmp";
    remove_files();
}

void qv_file_send::remove_files() {
    remove_file(target_);
    remove_file(temp_);
}

void qv_file_send::set_timeout(int total_ms, int poll_count) {
    polls_ = poll_count;
    period_ms_ = poll_count > 0 ? total_ms / poll_count : 0;
    if (poll_count <= 0 || period_ms_ <= 0) {
        period_ms_ = 50;
        polls_ = 20;
    }
}

bool qv_file_send::target_exists() const {
    return path_exists(target_);
}

int qv_file_send::send(const void* data, int length) {
    if (length == 0) return 0;
    if (length < 0 || !data || temp_.empty()) return qv_canal_write_err;
    // A fresh file (O_EXCL) is never something planted under the name.
    remove_file(temp_);
    bool not_regular;
    fd_holder h(open_regular(temp_, O_WRONLY | O_CREAT | O_EXCL, not_regular));
    if (h.fd < 0) return qv_canal_write_err;
    if (!write_full(h.fd, static_cast<const char*>(data), static_cast<size_t>(length)) ||
        !h.close_checked()) {
        remove_file(temp_);
        return qv_canal_write_err;
    }
    for (int i = 0; i < polls_ && target_exists(); ++i) sleep_ms(period_ms_);
    return commit() == 0 ? length : qv_canal_not_taken;
}

int qv_file_send::append(const std::string& text) {
    if (text.empty()) return 0;
    if (text.size() > static_cast<size_t>(INT_MAX) || temp_.empty()) return qv_canal_write_err;
    const int length = static_cast<int>(text.size());
    bool missing, not_regular;
    int n = append_regular(temp_, text.data(), length, max_size_, true, missing, not_regular);
    if (not_regular) {
        // Only this end writes the temporary name; what else sits there holds
        // no pending text of ours.
        remove_file(temp_);
        n = append_regular(temp_, text.data(), length, max_size_, true, missing, not_regular);
    }
    if (n == 0) return qv_canal_write_err;
    if (n < 0) return qv_canal_over_max;
    return commit() == 0 ? n : qv_canal_not_taken;
}

int qv_file_send::commit() {
    if (temp_.empty() || target_exists()) return qv_canal_not_taken;
    return ::rename(temp_.c_str(), target_.c_str()) == 0 ? 0 : qv_canal_not_taken;
}

}  // namespace qvCODE
