// Log files of the whole system: qv_log writes timed, tagged lines from any
// thread, keeps a file within its size limit by trimming or rotating it, and
// hands every text written to its listeners (i_log_view), which is how the web
// server streams a log to a browser. Open logs are registered by path;
// qv_LogDefault is the program's main log. qv_log_filter writes the traffic of
// one serial port or TCP connection into a log as hex and text lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "qv/qv_thread.h"

namespace qvCODE {

// Listener of a log. Both operations are called with the log's lock held, from
// whatever thread wrote or closed the log: a listener must neither wait for
// another thread that writes to the same log nor call the registry functions
// below (they take the registry lock, which ranks before a log's lock).
class i_log_view {
public:
    // Each text as written: for a level line the whole line with its leading
    // line feed, time and tag.
    virtual void line(const std::string& text) = 0;
    // The log is closing; it forgets the listener right after this call.
    virtual void closed() = 0;

protected:
    ~i_log_view() = default;
};

// One log file. Owned by the component that opened it (the default log by the
// process). Every operation may be called from any thread: lock_ guards the
// file, its path, the limits and the listeners. Lines begin, rather than end,
// with their line feed: "\n%y.%m.%d %H:%M:%S.%V" local time, a 9-character tag
// (" | ERR | ", " | WAR | ", " | MES | ", " |INFO | ", " |DEBUG| ",
// " |TRACE| ") and the text. Writes to a closed log do nothing.
class qv_log {
public:
    qv_log();
    virtual ~qv_log();
    qv_log(const qv_log&) = delete;
    qv_log& operator=(const qv_log&) = delete;

    // Closes, then opens the file for appending and registers the log under
    // its path (replacing any log registered there). An empty or null path
    // gives the executable's path with ".log" in place of its extension; a
    // bare name goes into the executable's folder and gets ".log" when it has
    // no extension; a path with a folder is used as it is. Before a level line
    // is written, a file larger than max_size bytes is cut to its last 90 %
    // (keep_days below 1) or renamed to name-yymmdd-HHMMSS.ext, after rotated
    // files dated more than keep_days days ago were deleted (while a file of
    // that name exists, the log grows on instead). False when the file cannot
    // be opened; the log is then closed, as it is after a rotation whose
    // reopen failed.
    bool open(const char* path, int64_t max_size, int keep_days);
    // Tells every listener closed, forgets them, unregisters the path and
    // closes the file. Closing a closed log does nothing.
    void close();

    // One level line. The _n forms take length bytes of text; a length of 0
    // or less means up to the terminating zero.
    void err(const std::string& text);
    void war(const std::string& text);
    void mes(const std::string& text);
    void info(const std::string& text);
    void debug(const std::string& text);
    void trace(const std::string& text);
    void err_n(const char* text, int length);
    void war_n(const char* text, int length);
    void mes_n(const char* text, int length);
    void info_n(const char* text, int length);
    void debug_n(const char* text, int length);
    void trace_n(const char* text, int length);

    // One level line by number, for carriers that choose the level at run
    // time: 0 ERR, 1 WAR, anything else MES.
    void level_text(int level, const std::string& text);

    // The text as it is: no time, no tag, no size test; listeners get it too.
    void write_raw(const std::string& text);
    // "\n " first when newline is set, then length bytes of text (0 or less:
    // up to the terminating zero); listeners get the two parts as two calls.
    // No size test.
    void write_text(const char* text, int length, bool newline);
    void write_string(const std::string& text, bool newline);

    // The open file's path, empty when closed.
    std::string file_path();
    // fsync of the open file; false when closed or when the sync fails.
    bool sync();

private:
    friend bool qv_LogAddView(const std::string& path, i_log_view* view);
    friend bool qv_LogRemoveView(const std::string& path, i_log_view* view);
    // Under the registry's lock, then the log's: adds or removes view of the
    // log registered under path; false when there is none.
    static bool change_view(const std::string& path, i_log_view* view, bool add);

    void level_line(const char* tag, const char* text, int length);
    // Both run under lock_ with the file open; false when the log had to be
    // closed (rotation whose reopen failed).
    bool keep_within_limit();
    void trim(int64_t size);
    bool rotate();
    void tell_views(const std::string& text);

    tm_rmutex lock_;
    FILE* file_ = nullptr;
    std::string path_;
    int64_t max_size_ = 0;
    int keep_days_ = 0;
    std::set<i_log_view*> views_;  // not owned
};

// ---- Registry of open logs (its own lock, taken before any log's lock) ----

// Makes the registry and its lock exist before any thread uses them; the
// program calls it first thing at start.
void qv_LogRegistryInit();
// The program's default log, created closed on first use.
qv_log& qv_LogDefault();
// The log registered under exactly this path, or null.
qv_log* qv_LogByName(const std::string& path);
// Adds the listener to the log registered under the path; false when none is.
bool qv_LogAddView(const std::string& path, i_log_view* view);
// Removes the listener without calling it; false when no log is registered
// under the path.
bool qv_LogRemoveView(const std::string& path, i_log_view* view);

// ---- Writing a state text only when it changed ----

// Copies now into kept and returns true when they differ; false otherwise.
bool qv_AssignIfDiffers(std::string& kept, const std::string& now);
// The same with a C string (null reads as empty).
bool qv_AssignIfDiffersC(std::string& kept, const char* now);
// False when log is null, else qv_AssignIfDiffers(kept, now).
bool qv_LogTextChanged(qv_log* log, std::string& kept, const std::string& now);

// Traffic and trace filter in front of a log. The owner enables kinds of lines
// with the mode bits (a component's log_dd, usually with bit 31 added so that
// errors always pass); before each line it stores the line's kind and asks
// is_on(), and only then builds and writes the line:
//   f.set_kind(2); if (f.is_on()) { f.begin_line(1); f.line() += "..."; f.flush_line(); }
// Lines of received bytes begin "-->", of sent bytes "<==". Belongs to the one
// carrier thread that drives its connection; no lock of its own (the log
// takes its own).
class qv_log_filter {
public:
    qv_log_filter();
    virtual ~qv_log_filter();
    qv_log_filter(const qv_log_filter&) = delete;
    qv_log_filter& operator=(const qv_log_filter&) = delete;

    // Attaches log (not owned, may be null) with the mode bits and replaces
    // the work buffer by one of buffer_size bytes (none when 0 or less).
    void set(qv_log* log, uint32_t mode, int buffer_size);
    // True when a log is attached and mode() & kind() is not 0.
    bool is_on() const;

    uint32_t mode() const { return mode_; }
    void set_mode(uint32_t mode) { mode_ = mode; }
    uint32_t kind() const { return kind_; }
    void set_kind(uint32_t kind) { kind_ = kind; }
    qv_log* log() const { return log_; }
    // The line under construction.
    std::string& line() { return line_; }
    // Direction of the line last begun: 1 received, 0 sent.
    int direction() const { return direction_; }
    // The owner's work buffer (null when none) and its size.
    char* buffer() const { return buffer_.get(); }
    int buffer_size() const { return buffer_size_; }

    // Puts "-->" (direction not 0, received) or "<==" (0, sent) in front of
    // the line.
    void prefix_arrow(int direction);
    // Empties the line and starts it with the arrow and a blank.
    void begin_line(int direction);
    // Writes the line as a MES line; nothing without a log. The line keeps
    // its text until the next begin_line.
    void flush_line();
    // A MES line of the arrow and " XX" per byte, upper-case hex.
    void dump_hex(int direction, const void* bytes, int count);
    // A MES line of the arrow, a blank and the bytes as text; bytes 00-14
    // and 80-FF show as the bullet U+2022, so that control bytes and cut
    // UTF-8 never reach the log.
    void dump_text(int direction, const void* bytes, int count);
    // Flag 2: the text line, then flag 1: the hex line; nothing without a log.
    void dump(int flags, int direction, const void* bytes, int count);

private:
    uint32_t mode_ = 0;
    uint32_t kind_ = 0;
    int direction_ = 0;
    std::string line_;
    qv_log* log_ = nullptr;
    int buffer_size_ = 0;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace qvCODE

// A log size limit from its all.cfg setting in thousands of bytes: at most
// 10000000, at least 10000. The server's main log and the web server's log
// take theirs so.
int64_t tm_log_size_limit(int thousands);
