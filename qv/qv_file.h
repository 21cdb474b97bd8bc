// Files, paths and byte order for the whole system: whole-file reads and
// writes with an optional flush to disk, existence and size tests, splitting
// paths, creating folder chains, listing files by pattern; the byte-order
// readers and writers that protocol codecs use on frames, and BCD.
// Paths are narrow strings with "/" as separator. Nothing here throws or logs:
// every failure shows in the result. Files are opened close-on-exec, so child
// processes never inherit them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <set>
#include <string>

namespace qvCODE {

// Closes *holder with fclose when it is not null; the scope-exit close of
// every file the file functions open.
void qv_FileHolderClose(FILE** holder);

// Holds an open stdio file for one scope and closes it at the end through
// qv_FileHolderClose. Belongs to the scope that made it.
struct qv_file_holder {
    explicit qv_file_holder(FILE* file) : f(file) {}
    ~qv_file_holder() { qv_FileHolderClose(&f); }
    qv_file_holder(const qv_file_holder&) = delete;
    qv_file_holder& operator=(const qv_file_holder&) = delete;
    FILE* f;
};

// ---- Files ----

// fstat of the file's descriptor; false when it fails.
bool qv_FStat(FILE* file, struct stat& st);
// Opens the path for reading and fstats it; false when it cannot be opened.
bool qv_FileStat(const char* path, struct stat& st);
// Size in bytes of an open file, -1 when fstat fails.
int64_t qv_FileSizeOf(FILE* file);
// Size in bytes, -1 when the file cannot be opened for reading.
int64_t qv_FileSize(const char* path);
// Reads at most count bytes from the start of the file into buffer; the
// number read, 0 when the file cannot be opened.
int qv_FileReadBuf(const char* path, void* buffer, int count);
// Reads the whole file, or its first limit bytes when limit > 0, into out,
// which then holds exactly the returned number of bytes. A missing or empty
// file (or one too large to hold) returns 0 and leaves out unchanged; a file
// that yields no byte returns 0 with out empty.
int qv_FileRead(const char* path, std::string& out, int limit);
// Flushes the stdio buffer, then fsyncs the descriptor (special files that
// cannot be synchronised pass); 0 on success, -1 on error.
int qv_FileSync(FILE* file);
// fsyncs the folder that holds path (its folder part; "." when it has none),
// so that a file created or renamed there stays after a power cut. False when
// the folder cannot be opened or synchronised.
bool qv_FolderSync(const std::string& path);
// Replaces the file with length bytes of data, fsynced when sync is set;
// true only when every byte reached the file and it was closed without error.
bool qv_FileWrite(const char* path, const void* data, int length, bool sync);
bool qv_FileWriteStr(const char* path, const std::string& text, bool sync);
// The same appending to the file (created when missing).
bool qv_FileAppend(const char* path, const void* data, int length, bool sync);
// Appends at most what keeps a non-empty file within limit bytes; a file that
// holds nothing yet takes the whole data. Returns the number of bytes
// appended; 0 when nothing fits or on any error; negative (limit minus the
// current size) when the file is already over the limit. The file is created
// when missing.
int qv_FileAppendMax(const char* path, const void* data, int length, int limit, bool sync);
// The rule of qv_FileAppendMax for a file of size bytes: how many of length
// bytes may be appended (all of them when the file is empty); 0 or negative
// (limit minus size) when none fit.
int qv_AppendRoom(int64_t size, int length, int limit);
// True when the path exists (file or folder alike).
bool qv_FileExists(const char* path);
bool qv_PathExists(const char* path);

// ---- Paths ----

// The selected parts of the path, in this order: bit 2 the folder with its
// trailing "/", bit 4 the name without extension, bit 8 the extension with its
// "."; bit 1 adds nothing. The folder runs up to and including the last "/";
// the extension starts at the last "." of the name unless that is its first
// character (".ini" is a name). 3 gives the folder, 4 the name, 8 the
// extension, 12 name and extension, 6 and 7 folder and name.
std::string qv_PathPart(const char* path, unsigned selector);
// Drops one trailing "/", then the folder part: "/var/log/" gives "/var/";
// "file" and "" give "".
std::string qv_ParentDir(const std::string& path);
// out = the path up to and including the (count + 1)-th "/" from its end (a
// final "/" counts as the first); empty when there are fewer. An empty path
// leaves out unchanged.
void qv_PathHead(std::string& out, const std::string& path, int count);
// out = the last n + 1 components: the text after the (n + 1)-th "/" from the
// end (a final "/" counts as the first). Running into the leading "/" or out
// of "/" gives the whole path without a leading "/". path is left empty.
// Returns out.
const std::string& qv_PathTail(std::string& out, std::string& path, int n);
// Appends "/" unless the text ends with one; "" becomes "/".
void qv_AddSlash(std::string& path);
// Removes one trailing "/".
void qv_StripSlash(std::string& path);
// mkdir with mode 0755 (less the umask); false when it fails (errno set).
bool qv_MkDirOne(const char* path);
// qv_MkDirOne when the path does not exist yet.
void qv_MkDir(const char* path);
// Creates the folder and every missing parent. True when the path exists
// afterwards (an existing file counts, as does "/" or ""); false at the first
// level that cannot be created, such as one below a regular file.
bool qv_MkDirs(const char* path);

// ---- Directory scan ----

struct qv_ScanSpec {
    int max_depth;        // 1 = files directly in the root
    int max_count;        // the walk stops once the result holds this many
    std::string root;     // folder to walk; a missing one yields nothing
    std::string pattern;  // fnmatch pattern (flags 0) on name with extension
};

// Adds the full paths of the regular files under spec.root, down to
// max_depth levels, whose names match the pattern; symbolic links are
// followed and a loop of them ends. The walk stops once the result (with what
// it held before) holds max_count paths, so a count of 0 still gives the first
// match. Scans of one variant are serialised by a process-wide lock.
void qv_ScanFiles(std::set<std::string>& result, const qv_ScanSpec& spec);
// The same, appending in walk order (a folder before its contents).
void qv_ScanFilesList(std::list<std::string>& result, const qv_ScanSpec& spec);

// ---- Numbers ----

// Rounded to decimals places (negative: tens, hundreds, ...), halves away
// from zero: 2.5 gives 3, -1.25 with 1 gives -1.3.
double qv_RoundTo(double value, int decimals);
// The low 16 bits, sign-extended.
int qv_ToInt16(int value);
// The value shifted right by 16.
int qv_HiWord(int value);
// Packed BCD, least significant digit in the lowest 4 bits (1234 gives
// 0x1234); digits beyond the eighth are dropped.
unsigned qv_ToBcd(unsigned value);
// Each 4-bit group, lowest first, as a decimal digit; groups above 9 are taken
// as they are (0x1A gives 20).
unsigned qv_FromBcd(unsigned value);

// ---- Byte order ----
// Readers take bytes at any address (no alignment needed) and return the
// value; writers store the value's bytes at any address. The 16-bit readers
// sign-extend (I) or zero-extend (U) into int. The table is ready before any
// static initialiser runs and never changes afterwards.

extern int (*qv_ReadI16LE)(const void* src);
extern int (*qv_ReadU16LE)(const void* src);
extern int32_t (*qv_ReadI32LE)(const void* src);
extern uint32_t (*qv_ReadU32LE)(const void* src);
extern int64_t (*qv_ReadI64LE)(const void* src);
extern uint64_t (*qv_ReadU64LE)(const void* src);
extern float (*qv_ReadF32LE)(const void* src);
extern int (*qv_ReadI16BE)(const void* src);
extern int (*qv_ReadU16BE)(const void* src);
extern int32_t (*qv_ReadI32BE)(const void* src);
extern uint32_t (*qv_ReadU32BE)(const void* src);
extern int64_t (*qv_ReadI64BE)(const void* src);
extern uint64_t (*qv_ReadU64BE)(const void* src);

extern void (*qv_WriteI16LE)(int16_t value, void* dst);
extern void (*qv_WriteU16LE)(uint16_t value, void* dst);
extern void (*qv_WriteI32LE)(int32_t value, void* dst);
extern void (*qv_WriteU32LE)(uint32_t value, void* dst);
extern void (*qv_WriteI64LE)(int64_t value, void* dst);
extern void (*qv_WriteU64LE)(uint64_t value, void* dst);
extern void (*qv_WriteF32LE)(float value, void* dst);
extern void (*qv_WriteI16BE)(int16_t value, void* dst);
extern void (*qv_WriteU16BE)(uint16_t value, void* dst);
extern void (*qv_WriteI32BE)(int32_t value, void* dst);
extern void (*qv_WriteU32BE)(uint32_t value, void* dst);
extern void (*qv_WriteI64BE)(int64_t value, void* dst);
extern void (*qv_WriteU64BE)(uint64_t value, void* dst);

// Fills the byte-order table for this machine's byte order; returns 1. Runs
// once during static initialisation; calling it again changes nothing.
int qv_InitByteOrder();

}  // namespace qvCODE
