// Operating-system services: error texts, process and thread liveness, child
// processes (qv_process, for the plug-in host and script process objects),
// shell commands, the CPU load, the executable's path, disk space, socket
// helpers, the local NTP daemon's state, file comparison and copying, and a
// thin wrapper of the dynamic loader. System errors come back as results
// (false, -1, errno), never as exceptions.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace qvCODE {

// ". strerror: %x (%u) " with the number, followed by strerror of it.
std::string qv_StrError(int error_number);
// strerror of the number alone.
std::string qv_ErrorText(int error_number);
// Leaves "qv_backtrace not supported" in text: no stack traces on this platform.
void qv_backtrace(std::string& text);
// True when id is non-zero and kill(id, 0) succeeds.
bool qv_PidAlive(int id);
// Sleeps period_ms at a time until qv_PidAlive(id) is false.
void qv_WaitPidGone(int id, int period_ms);
// The calling thread's errno.
int qv_Errno();

// One child process. Belongs to one owner thread. A handle only ever waits for
// its own child, by pid; a child it forgets (reset, a new start, the end of
// the handle) while not yet reaped goes to a process-wide list whose entries
// are reaped by pid whenever any handle waits, terminates or kills, so no
// zombie stays and no handle takes another's exit status. The child is never
// stopped when the handle forgets it.
class qv_process {
public:
    qv_process() = default;
    ~qv_process();
    qv_process(const qv_process&) = delete;
    qv_process& operator=(const qv_process&) = delete;

    // Forks and runs execv(argv[0], argv) in the child (no search of PATH),
    // with every descriptor above 2 closed and no signal blocked; a child that
    // cannot exec ends with exit status 255. False for a null or empty argv or
    // when fork fails; the stored exit code is not changed.
    bool start(const char* const* argv);
    // The same with the child's standard output on out_fd (the caller's
    // descriptor stays open in the caller); -1 keeps the caller's output.
    bool start(const char* const* argv, int out_fd);
    // True while the child runs. A child found ended is reaped here and its
    // exit status is lost (a later wait returns -1).
    bool is_running();
    // Polls every 20 ms for up to timeout_ms (below 1 counts as 1; 0 polls
    // once without sleeping). 1 still running, 0 ended normally (exit code
    // stored), -1 no child, error or ended by a signal.
    int wait(int timeout_ms);
    // SIGTERM to the child; false when it cannot be sent (also for a child
    // already reaped); true without a child.
    bool terminate();
    // The same with SIGKILL.
    bool kill();
    // The exit code from the last wait that saw a normal exit, else -1.
    int exit_code() const { return exit_code_; }
    // Process id of the child, 0 when none.
    int pid() const { return pid_; }
    // Forgets the child without stopping it: pid 0, exit code -1.
    void reset();

private:
    bool signal(int sig);
    void forget();

    int pid_ = 0;
    int exit_code_ = -1;
    bool reaped_ = false;  // the child's status was collected; its pid may be reused
};

// Runs command through /bin/sh -c in a child that inherits no descriptor above
// 2, and waits for it. 0, with the exit status ((status >> 8) & 0xFF, also for
// a child ended by a signal) in *status when given; otherwise the errno of the
// failure (EINVAL for a null command).
int qv_System(const char* command, int* status = nullptr);

// The executable file name found along PATH ("/usr/sbin:/usr/bin:/sbin:/bin"
// when PATH is unset or empty), for qv_process, which does not search. A
// name holding "/" comes back as it is; empty when nothing is found.
std::string qv_FindProgram(const std::string& name);

// strtoull in base 10; when that gives 0, base 16 ("0x1F" 31, "ff" 255, but
// "1f" 1 and "0" 0).
uint64_t qv_StrToU64(const char* text);

// Busy and idle jiffies seen by the previous qv_CpuLoad call.
struct qv_cpu_sample {
    uint64_t busy = 0;
    uint64_t idle = 0;
};
void qv_CpuLoadInit(qv_cpu_sample& sample);
// CPU load in percent since the previous call (since boot after
// qv_CpuLoadInit). -1 when /proc/stat cannot be read, -2 when its first line
// does not give four numbers, -3 when no jiffy passed (sample unchanged).
double qv_CpuLoad(qv_cpu_sample& sample);
// The same computed from a text in the form of /proc/stat (no -1).
double qv_CpuLoadText(qv_cpu_sample& sample, const char* text);

// The executable's path: read once from /proc/self/exe (empty when that
// fails), or what qv_SetExePath stored last.
std::string qv_GetExePath();
void qv_SetExePath(const char* path);
// The folder of qv_GetExePath with a trailing "/", fixed at the first call.
const std::string& qv_ExeDir();

// Bytes available to the process on the file system of path; false when
// statfs fails.
bool qv_DiskFree(const char* path, int64_t& bytes);
// Block size of the file system of path; false when statfs fails.
bool qv_DiskBlockSize(const char* path, int& size);
// Dotted text of the address.
std::string qv_IpToText(const sockaddr_in& address);
// For a socket with an IPv4 peer: its dotted address and its port in host
// order. Nothing changes otherwise.
void qv_PeerAddress(int fd, std::string& address, int& port);
// Sets or clears FD_CLOEXEC; the fcntl result (-1 on failure).
int qv_SetCloexec(int fd, bool on);

// Asks the local NTP daemon with one client-mode request and waits up to
// 100 ms. Only a reply of at least 48 bytes in server mode from the asked
// address and port counts: then state = leap indicator + 1 (1 synchronised,
// 2 and 3 a leap second ahead, 4 not synchronised) and the result is true.
// Otherwise state = 0 and false. host and port aim the probe elsewhere
// (tests use a responder on a free loopback port).
bool qv_NtpLocalState(int& state, const char* host = "127.0.0.1", int port = 123);

// ---- Files ----

// Modification time (seconds since the epoch) of the file, 0 when it cannot be
// opened for reading.
time_t qv_FileMTime(const char* path);
// The same for an open file, 0 when fstat fails.
time_t qv_FileMTimeOf(FILE* file);
// ftruncate of the file's descriptor; true on success.
bool qv_FileTruncate(FILE* file, int64_t length);
// True when both files can be read and hold the same bytes to their ends;
// false when either cannot be opened, on a read error, or when they differ
// (in length too).
bool qv_FilesEqual(const char* a, const char* b);
// Copies source onto target (replaced), then flushes it to disk. False when
// either cannot be opened, on any read, write, flush or close error, and when
// both name the same file; a regular target file left incomplete is removed.
bool qv_FileCopy(const char* source, const char* target);
// Reads up to count bytes at offset from origin (SEEK_SET, SEEK_CUR or
// SEEK_END); the number read, 0 when the file cannot be opened or the seek
// fails.
int qv_FileReadAt(const char* path, void* buffer, int count, int64_t offset, int origin);

// ---- Shared objects ----

// dlopen with RTLD_LAZY; null on failure with "error load " + path + ": " +
// the loader's text in *error when given.
void* qv_DlOpen(const char* path, std::string* error = nullptr);
// dlsym; null on failure with " error load " + symbol + ": " + the loader's
// text + "." in *error when given.
void* qv_DlSymbol(void* handle, const char* symbol, std::string* error = nullptr);
// dlclose; 0 on success.
int qv_DlClose(void* handle);

}  // namespace qvCODE
