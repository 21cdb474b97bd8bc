#include "qv/qv_file.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "qv/qv_thread.h"

// Archives and logs pass 2 GiB: 32-bit targets build with 64-bit file offsets.
static_assert(sizeof(off_t) >= 8, "off_t must have 64 bits");

namespace qvCODE {

void qv_FileHolderClose(FILE** holder) {
    if (holder && *holder) {
        std::fclose(*holder);
        *holder = nullptr;
    }
}

namespace {

// Flushes the stdio buffer and the kernel's copy. Special files (pipes,
// character devices) cannot be synchronised and do not count as failing.
bool flush_and_sync(FILE* f) {
    if (std::fflush(f) != 0) return false;
    if (fsync(fileno(f)) != 0 && errno != EINVAL && errno != EROFS) return false;
    return true;
}

// Writes through an unbuffered stream, so that a short write shows in the
// result at once and nothing is left for fclose to write later.
bool write_all(FILE* f, const void* data, int length, bool sync) {
    if (length > 0 && std::fwrite(data, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length))
        return false;
    return !sync || flush_and_sync(f);
}

FILE* open_for_write(const char* path, const char* mode) {
    FILE* f = path ? std::fopen(path, mode) : nullptr;
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// Appends and, when anything fails, cuts the file back to its old size so
// that no partial record stays behind.
bool append_or_undo(FILE* f, int64_t old_size, const void* data, int length, bool sync) {
    if (write_all(f, data, length, sync)) return true;
    if (ftruncate(fileno(f), static_cast<off_t>(old_size)) != 0) {
        // Nothing more to do: the caller sees the failure either way.
    }
    return false;
}

}  // namespace

// ---- Files ----

bool qv_FStat(FILE* file, struct stat& st) {
    return file && fstat(fileno(file), &st) == 0;
}

bool qv_FileStat(const char* path, struct stat& st) {
    qv_file_holder h(path ? std::fopen(path, "re") : nullptr);
    return h.f && qv_FStat(h.f, st);
}

int64_t qv_FileSizeOf(FILE* file) {
    struct stat st;
    return qv_FStat(file, st) ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t qv_FileSize(const char* path) {
    qv_file_holder h(path ? std::fopen(path, "re") : nullptr);
    return h.f ? qv_FileSizeOf(h.f) : -1;
}

int qv_FileReadBuf(const char* path, void* buffer, int count) {
    if (!path || !buffer || count <= 0) return 0;
    qv_file_holder h(std::fopen(path, "rbe"));
    if (!h.f) return 0;
    return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(count), h.f));
}

int qv_FileRead(const char* path, std::string& out, int limit) {
    if (!path) return 0;
    qv_file_holder h(std::fopen(path, "rbe"));
    if (!h.f) return 0;
    int64_t size = qv_FileSizeOf(h.f);
    if (size <= 0) return 0;
    if (limit > 0 && limit < size) size = limit;
    if (size > INT_MAX) return 0;
    const int n = static_cast<int>(size);
    try {
        out.assign(static_cast<size_t>(n), '\0');
    } catch (...) {
        return 0;
    }
    if (std::fread(&out[0], 1, static_cast<size_t>(n), h.f) == 0) {
        out.clear();
        return 0;
    }
    return n;
}

int qv_FileSync(FILE* file) {
    return file && flush_and_sync(file) ? 0 : -1;
}

bool qv_FolderSync(const std::string& path) {
    std::string folder = qv_PathPart(path.c_str(), 2);
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool qv_FileWrite(const char* path, const void* data, int length, bool sync) {
    if (length < 0) return false;
    FILE* f = open_for_write(path, "wbe");
    if (!f) return false;
    const bool ok = write_all(f, data, length, sync);
    return std::fclose(f) == 0 && ok;
}

bool qv_FileWriteStr(const char* path, const std::string& text, bool sync) {
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    return qv_FileWrite(path, text.data(), static_cast<int>(text.size()), sync);
}

bool qv_FileAppend(const char* path, const void* data, int length, bool sync) {
    if (length < 0) return false;
    FILE* f = open_for_write(path, "abe");
    if (!f) return false;
    const int64_t old_size = qv_FileSizeOf(f);
    const bool ok = old_size >= 0 && append_or_undo(f, old_size, data, length, sync);
    return std::fclose(f) == 0 && ok;
}

int qv_FileAppendMax(const char* path, const void* data, int length, int limit, bool sync) {
    if (length < 0) return 0;
    FILE* f = open_for_write(path, "abe");
    if (!f) return 0;
    const int64_t size = qv_FileSizeOf(f);
    if (size < 0) {
        std::fclose(f);
        return 0;
    }
    const int n = qv_AppendRoom(size, length, limit);
    if (n <= 0) {
        std::fclose(f);
        return n;
    }
    const bool ok = append_or_undo(f, size, data, n, sync);
    return std::fclose(f) == 0 && ok ? n : 0;
}

int qv_AppendRoom(int64_t size, int length, int limit) {
    if (size <= 0 || size + length <= limit) return length;
    const int64_t room = static_cast<int64_t>(limit) - size;
    return room < INT_MIN ? INT_MIN : static_cast<int>(room);
}

bool qv_FileExists(const char* path) {
    return path && access(path, F_OK) == 0;
}

bool qv_PathExists(const char* path) {
    return qv_FileExists(path);
}

// ---- Paths ----

std::string qv_PathPart(const char* path, unsigned selector) {
    std::string out;
    if (!path) return out;
    const size_t len = std::strlen(path);
    const char* slash = std::strrchr(path, '/');
    const size_t name = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    const char* dot = std::strrchr(path + name, '.');
    const size_t ext = dot && dot != path + name ? static_cast<size_t>(dot - path) : len;
    if (selector & 2) out.append(path, name);
    if (selector & 4) out.append(path + name, ext - name);
    if (selector & 8) out.append(path + ext, len - ext);
    return out;
}

std::string qv_ParentDir(const std::string& path) {
    std::string p = path;
    qv_StripSlash(p);
    return qv_PathPart(p.c_str(), 2);
}

void qv_PathHead(std::string& out, const std::string& path, int count) {
    if (path.empty()) return;
    int seen = 0;
    for (size_t i = path.size(); i-- > 0;) {
        if (path[i] != '/') continue;
        if (seen == count) {
            out.assign(path, 0, i + 1);
            return;
        }
        ++seen;
    }
    out.clear();
}

const std::string& qv_PathTail(std::string& out, std::string& path, int n) {
    std::string tail;
    size_t i = path.size();
    int seen = 0;
    for (; i-- > 0;) {
        if (path[i] != '/') continue;
        if (i == 0 || seen == n) break;
        ++seen;
    }
    if (i == static_cast<size_t>(-1))
        tail = path;
    else
        tail.assign(path, i + 1, std::string::npos);
    path.clear();
    out = std::move(tail);
    return out;
}

void qv_AddSlash(std::string& path) {
    if (path.empty() || path.back() != '/') path += '/';
}

void qv_StripSlash(std::string& path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
}

bool qv_MkDirOne(const char* path) {
    return path && mkdir(path, 0755) == 0;
}

void qv_MkDir(const char* path) {
    if (!qv_PathExists(path)) qv_MkDirOne(path);
}

bool qv_MkDirs(const char* path) {
    std::string p = path ? path : "";
    // Paths glued from parts may end in "//".
    while (!p.empty() && p.back() == '/') p.pop_back();
    const std::string parent = qv_PathPart(p.c_str(), 2);
    if (parent == p) return true;
    if (qv_PathExists(p.c_str())) return true;
    if (!qv_MkDirs(parent.c_str())) return false;
    // Another thread may create the same folder at the same moment.
    return qv_MkDirOne(p.c_str()) || errno == EEXIST;
}

// ---- Directory scan ----

namespace {

// nftw passes no user pointer, so each variant keeps its walk in a slot
// guarded by its own lock.
struct scan_walk {
    const qv_ScanSpec* spec;
    std::set<std::string>* set;
    std::list<std::string>* list;
};

scan_walk* set_walk = nullptr;
scan_walk* list_walk = nullptr;

int visit(const scan_walk& w, const char* path, const struct stat* st, int type, const FTW* ftw) {
    if (type != FTW_F || !S_ISREG(st->st_mode) || ftw->level > w.spec->max_depth) return 0;
    if (fnmatch(w.spec->pattern.c_str(), path + ftw->base, 0) != 0) return 0;
    size_t held;
    try {
        if (w.set) {
            w.set->insert(path);
            held = w.set->size();
        } else {
            w.list->push_back(path);
            held = w.list->size();
        }
    } catch (...) {
        return 1;  // out of memory: end the walk with what was found
    }
    const size_t max_count = w.spec->max_count > 0 ? static_cast<size_t>(w.spec->max_count) : 0;
    return held >= max_count ? 1 : 0;
}

int visit_set(const char* path, const struct stat* st, int type, FTW* ftw) {
    return visit(*set_walk, path, st, type, ftw);
}

int visit_list(const char* path, const struct stat* st, int type, FTW* ftw) {
    return visit(*list_walk, path, st, type, ftw);
}

// Never destroyed: a scan may run from a detached thread during exit.
tm_rmutex& set_lock() {
    static tm_rmutex* m = new tm_rmutex;
    return *m;
}

tm_rmutex& list_lock() {
    static tm_rmutex* m = new tm_rmutex;
    return *m;
}

}  // namespace

void qv_ScanFiles(std::set<std::string>& result, const qv_ScanSpec& spec) {
    tm_rlock lock(&set_lock());
    scan_walk w{&spec, &result, nullptr};
    scan_walk* const outer = set_walk;
    set_walk = &w;
    nftw(spec.root.c_str(), visit_set, 20, 0);
    set_walk = outer;
}

void qv_ScanFilesList(std::list<std::string>& result, const qv_ScanSpec& spec) {
    tm_rlock lock(&list_lock());
    scan_walk w{&spec, nullptr, &result};
    scan_walk* const outer = list_walk;
    list_walk = &w;
    nftw(spec.root.c_str(), visit_list, 20, 0);
    list_walk = outer;
}

// ---- Numbers ----

double qv_RoundTo(double value, int decimals) {
    if (value == 0) return 0;
    const double f = std::pow(10.0, decimals);
    return value > 0 ? std::floor(value * f + 0.5) / f : std::ceil(value * f - 0.5) / f;
}

int qv_ToInt16(int value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
}

int qv_HiWord(int value) {
    return value >> 16;
}

unsigned qv_ToBcd(unsigned value) {
    unsigned bcd = 0;
    for (unsigned shift = 0; value != 0 && shift < 32; shift += 4) {
        bcd |= (value % 10) << shift;
        value /= 10;
    }
    return bcd;
}

unsigned qv_FromBcd(unsigned value) {
    unsigned result = 0;
    unsigned weight = 1;
    for (int i = 0; i < 8; ++i) {
        result += ((value >> (4 * i)) & 0xF) * weight;
        weight *= 10;
    }
    return result;
}

// ---- Byte order ----

namespace {

constexpr bool host_le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Native order goes through an aligned temporary; the other order is
// assembled byte by byte. Neither touches memory with a wider access than a
// byte at an unaligned address.
template <class U>
U load_le(const void* src) {
    U v = 0;
    if constexpr (host_le) {
        std::memcpy(&v, src, sizeof v);
    } else {
        const auto* b = static_cast<const uint8_t*>(src);
        for (size_t i = sizeof(U); i-- > 0;) v = static_cast<U>(v << 8 | b[i]);
    }
    return v;
}

template <class U>
U load_be(const void* src) {
    U v = 0;
    if constexpr (!host_le) {
        std::memcpy(&v, src, sizeof v);
    } else {
        const auto* b = static_cast<const uint8_t*>(src);
        for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v << 8 | b[i]);
    }
    return v;
}

template <class U>
void store_le(U v, void* dst) {
    if constexpr (host_le) {
        std::memcpy(dst, &v, sizeof v);
    } else {
        auto* b = static_cast<uint8_t*>(dst);
        for (size_t i = 0; i < sizeof(U); ++i, v = static_cast<U>(v >> 8)) b[i] = static_cast<uint8_t>(v);
    }
}

template <class U>
void store_be(U v, void* dst) {
    if constexpr (!host_le) {
        std::memcpy(dst, &v, sizeof v);
    } else {
        auto* b = static_cast<uint8_t*>(dst);
        for (size_t i = sizeof(U); i-- > 0; v = static_cast<U>(v >> 8)) b[i] = static_cast<uint8_t>(v);
    }
}

int rd_i16le(const void* s) {
    return static_cast<int16_t>(load_le<uint16_t>(s));
}
int rd_u16le(const void* s) {
    return load_le<uint16_t>(s);
}
int32_t rd_i32le(const void* s) {
    return static_cast<int32_t>(load_le<uint32_t>(s));
}
uint32_t rd_u32le(const void* s) {
    return load_le<uint32_t>(s);
}
int64_t rd_i64le(const void* s) {
    return static_cast<int64_t>(load_le<uint64_t>(s));
}
uint64_t rd_u64le(const void* s) {
    return load_le<uint64_t>(s);
}
float rd_f32le(const void* s) {
    const uint32_t bits = load_le<uint32_t>(s);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
int rd_i16be(const void* s) {
    return static_cast<int16_t>(load_be<uint16_t>(s));
}
int rd_u16be(const void* s) {
    return load_be<uint16_t>(s);
}
int32_t rd_i32be(const void* s) {
    return static_cast<int32_t>(load_be<uint32_t>(s));
}
uint32_t rd_u32be(const void* s) {
    return load_be<uint32_t>(s);
}
int64_t rd_i64be(const void* s) {
    return static_cast<int64_t>(load_be<uint64_t>(s));
}
uint64_t rd_u64be(const void* s) {
    return load_be<uint64_t>(s);
}

void wr_i16le(int16_t v, void* d) {
    store_le(static_cast<uint16_t>(v), d);
}
void wr_u16le(uint16_t v, void* d) {
    store_le(v, d);
}
void wr_i32le(int32_t v, void* d) {
    store_le(static_cast<uint32_t>(v), d);
}
void wr_u32le(uint32_t v, void* d) {
    store_le(v, d);
}
void wr_i64le(int64_t v, void* d) {
    store_le(static_cast<uint64_t>(v), d);
}
void wr_u64le(uint64_t v, void* d) {
    store_le(v, d);
}
void wr_f32le(float v, void* d) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    store_le(bits, d);
}
void wr_i16be(int16_t v, void* d) {
    store_be(static_cast<uint16_t>(v), d);
}
void wr_u16be(uint16_t v, void* d) {
    store_be(v, d);
}
void wr_i32be(int32_t v, void* d) {
    store_be(static_cast<uint32_t>(v), d);
}
void wr_u32be(uint32_t v, void* d) {
    store_be(v, d);
}
void wr_i64be(int64_t v, void* d) {
    store_be(static_cast<uint64_t>(v), d);
}
void wr_u64be(uint64_t v, void* d) {
    store_be(v, d);
}

}  // namespace

// Constant-initialised, so that codecs used by other static initialisers
// find the table filled whatever the order of initialisation.
int (*qv_ReadI16LE)(const void*) = rd_i16le;
int (*qv_ReadU16LE)(const void*) = rd_u16le;
int32_t (*qv_ReadI32LE)(const void*) = rd_i32le;
uint32_t (*qv_ReadU32LE)(const void*) = rd_u32le;
int64_t (*qv_ReadI64LE)(const void*) = rd_i64le;
uint64_t (*qv_ReadU64LE)(const void*) = rd_u64le;
float (*qv_ReadF32LE)(const void*) = rd_f32le;
int (*qv_ReadI16BE)(const void*) = rd_i16be;
int (*qv_ReadU16BE)(const void*) = rd_u16be;
int32_t (*qv_ReadI32BE)(const void*) = rd_i32be;
uint32_t (*qv_ReadU32BE)(const void*) = rd_u32be;
int64_t (*qv_ReadI64BE)(const void*) = rd_i64be;
uint64_t (*qv_ReadU64BE)(const void*) = rd_u64be;

void (*qv_WriteI16LE)(int16_t, void*) = wr_i16le;
void (*qv_WriteU16LE)(uint16_t, void*) = wr_u16le;
void (*qv_WriteI32LE)(int32_t, void*) = wr_i32le;
void (*qv_WriteU32LE)(uint32_t, void*) = wr_u32le;
void (*qv_WriteI64LE)(int64_t, void*) = wr_i64le;
void (*qv_WriteU64LE)(uint64_t, void*) = wr_u64le;
void (*qv_WriteF32LE)(float, void*) = wr_f32le;
void (*qv_WriteI16BE)(int16_t, void*) = wr_i16be;
void (*qv_WriteU16BE)(uint16_t, void*) = wr_u16be;
void (*qv_WriteI32BE)(int32_t, void*) = wr_i32be;
void (*qv_WriteU32BE)(uint32_t, void*) = wr_u32be;
void (*qv_WriteI64BE)(int64_t, void*) = wr_i64be;
void (*qv_WriteU64BE)(uint64_t, void*) = wr_u64be;

int qv_InitByteOrder() {
    qv_ReadI16LE = rd_i16le;
    qv_ReadU16LE = rd_u16le;
    qv_ReadI32LE = rd_i32le;
    qv_ReadU32LE = rd_u32le;
    qv_ReadI64LE = rd_i64le;
    qv_ReadU64LE = rd_u64le;
    qv_ReadF32LE = rd_f32le;
    qv_ReadI16BE = rd_i16be;
    qv_ReadU16BE = rd_u16be;
    qv_ReadI32BE = rd_i32be;
    qv_ReadU32BE = rd_u32be;
    qv_ReadI64BE = rd_i64be;
    qv_ReadU64BE = rd_u64be;
    qv_WriteI16LE = wr_i16le;
    qv_WriteU16LE = wr_u16le;
    qv_WriteI32LE = wr_i32le;
    qv_WriteU32LE = wr_u32le;
    qv_WriteI64LE = wr_i64le;
    qv_WriteU64LE = wr_u64le;
    qv_WriteF32LE = wr_f32le;
    qv_WriteI16BE = wr_i16be;
    qv_WriteU16BE = wr_u16be;
    qv_WriteI32BE = wr_i32be;
    qv_WriteU32BE = wr_u32be;
    qv_WriteI64BE = wr_i64be;
    qv_WriteU64BE = wr_u64be;
    return 1;
}

namespace {
[[maybe_unused]] const int byte_order_ready = qv_InitByteOrder();
}  // namespace

}  // namespace qvCODE
