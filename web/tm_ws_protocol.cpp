/*
 * Carries WebSocket messages between libwebsockets and a worker thread per registry. The callback
 * appends received bytes to a connection's input; the worker steps the connections in turn, and
 * what they leave in output is sent in chunks by a writable callback, which closes on a negative
 * status. A registry owns its connections and adds, steps and deletes them under its own mutex,
 * while each connection's mutex guards the input, output and status that both threads touch. The
 * parsing helpers share pos, the read position in work.text, so they must be called in the order
 * of the message's fields.
 */
#include "web/tm_ws_protocol.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_ptr.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "web/tm_login.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"

using namespace qvCODE;

namespace {

constexpr size_t frame_limit = 4080;
constexpr int step_ms = 10;
// Two minutes without a connection end a registry's worker thread.
constexpr long long idle_limit_ms = 120000;
constexpr size_t hello_wait_limit = 81;
constexpr int scan_limit = 1000;

// windows-1251 text as UTF-8; stops at a zero byte, as the converter does.
std::string from_cp1251(const std::string& text) {
    // One windows-1251 character needs at most three UTF-8 bytes, as the euro sign does. The four
    // spare bytes leave room for a terminator and keep the buffer from being empty for an empty
    // text.
    qv_buff<char> out(static_cast<int>(text.size()) * 3 + 4);
    const int n = qv_Cp1251ToUtf8(text.c_str(), out.data, out.count);
    return std::string(out.data, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

// ---- Buffers ----

tm_ws_buffer::tm_ws_buffer(int period, int floor) : floor(floor), countdown(period), period(period) {
    // The floor is both the starting capacity and the size below which trim does not shrink the
    // buffer.
    text.reserve(static_cast<size_t>(floor));
}

void tm_ws_buffer::clear() {
    // string::clear keeps the allocation, so the mark takes the whole capacity. A buffer cleared
    // between two passes of trim therefore keeps its size, and one left alone shrinks.
    if (static_cast<int>(text.capacity()) > mark) mark = static_cast<int>(text.capacity());
    text.clear();
}

// Does its work on every period-th call. With a short text, a floor of 1000 and capacity and mark
// both at 8000, the first pass just halves the mark to 4000; the next ones reallocate to about
// 4000, 2000 and 1000, unless a clear lifts the mark in between. At the floor it returns early.
void tm_ws_buffer::trim() {
    if (--countdown > 0) return;
    countdown = period;
    const size_t capacity = text.capacity();
    if (capacity <= static_cast<size_t>(floor)) return;
    if (static_cast<size_t>(mark) < capacity) {
        std::string fitted;
        fitted.reserve(std::max(text.size(), static_cast<size_t>(std::max(mark, floor))));
        fitted.append(text);
        text.swap(fitted);
    }
    mark /= 2;
}

void tm_ws_buffer::fit() {
    // A copy allocates for the text's size, not for the old capacity. After the swap the local
    // holds the large allocation and frees it on return.
    std::string fitted(text);
    text.swap(fitted);
}

// Tells how many leading bytes go out next. Each chunk is a text message of its own and must be
// valid UTF-8, so a cut may not split a character: with the first byte of a two-byte letter at
// index 4079 the result is 4079, and the letter opens the next chunk. A letter that fills 4078 and
// 4079 is carried over whole, with 4078 as the result.
size_t tm_ws_chunk_length(const std::string& text) {
    if (text.size() <= frame_limit) return text.size();
    const size_t last = frame_limit - 1;
    if (static_cast<unsigned char>(text[last]) < 0x80) return frame_limit;
    // A character spans at most 4 bytes: output that is no UTF-8 would
    // otherwise walk back to nothing and never be sent.
    for (size_t at = last; at > last - 4; --at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return at;
    }
    return frame_limit;
}

// ---- Connections ----

tm_ws_protocol::tm_ws_protocol(tm_ws_base* registry, const std::string& name)
    : input(new tm_ws_buffer(1)), output(100), registry(registry), work(1), name(name) {}

tm_ws_protocol::~tm_ws_protocol() {
    // check_session fills user when it accepts a session, so the stop line is logged for
    // connections that had a start line.
    if (!user.empty() && registry && registry->log()) registry->log()->mes(name + "стоп");
    delete input;
}

// Ends the connection: unsent output is dropped, and the next tm_ws_write_out finds status -1 and
// closes. With input gone, received ignores whatever still arrives.
void tm_ws_protocol::step() {
    tm_rlock l(&mutex);
    delete input;
    input = nullptr;
    output.clear();
    status = -1;
}

// Does nothing here. check_session calls it with the accepted id before user and pos are set, so
// neither can be relied on inside it.
void tm_ws_protocol::set_session(const std::string&) {}

void tm_ws_protocol::received(const void* data, size_t size) {
    tm_rlock l(&mutex);
    if (input && data) input->text.append(static_cast<const char*>(data), size);
}

// Takes the chunk out under the lock, so the socket write that follows needs no lock and the
// worker is not held up by it. remaining is the number of bytes left behind. The last part goes
// through clear, which keeps the buffer's mark up to date.
void tm_ws_protocol::take_chunk(std::string& chunk, size_t& remaining) {
    tm_rlock l(&mutex);
    const size_t n = tm_ws_chunk_length(output.text);
    if (n < output.text.size()) {
        chunk.assign(output.text, 0, n);
        output.text.erase(0, n);
        remaining = output.text.size();
    } else {
        chunk = output.text;
        output.clear();
        remaining = 0;
    }
}

// Returns true when the text before the first '*' is a valid session id: for "abc*load#x" the id
// is "abc" and pos becomes 4. False has two meanings that status tells apart: left unchanged, the
// id may still be incomplete and the call can be repeated with more text; set to -1, the
// connection is to close.
bool tm_ws_protocol::check_session(const std::string& text) {
    qv_log* log = registry ? registry->log() : nullptr;
    const size_t star = text.find('*');
    if (star == std::string::npos) {
        // Up to 80 bytes without a '#' may still be the start of an id, so the caller waits. A '#'
        // ends a field, and one that comes with no '*' at all means that this is no id.
        if (text.size() < hello_wait_limit && text.find('#') == std::string::npos) return false;
        if (log) log->err(name + " неправильный протокол:\r\n" + text);
        tm_rlock l(&mutex);
        status = -1;
        return false;
    }
    const std::string id = text.substr(0, star);
    const std::string masked = tm_session_masked(id);
    tm_web_sessions& sessions = tm_web_sessions::instance();
    if (sessions.validate(id)) {
        set_session(id);
        user = tm_session_user(id);
        pos = star + 1;
        if (log) log->mes(name + "старт " + masked);
        return true;
    }
    // note_unknown decides whether this id is reported; the connection is closed either way.
    if (sessions.note_unknown(id)) {
        const std::string line = name + "нет сессии: " + masked;
        qv_LogDefault().err(line);
        // What follows the id may carry password hashes or a file: only its
        // first field is shown.
        const size_t hash = text.find('#', star);
        // With "id*5#rest" the field is "*5". Without a '#' nothing behind the '*' is shown.
        const std::string field = hash == std::string::npos ? "*" : text.substr(star, hash - star);
        if (log) log->err(line + "\r\n" + masked + field);
    }
    tm_rlock l(&mutex);
    status = -1;
    return false;
}

// Puts the length and '#' in front of the text, so "OK" goes out as "2#OK". Output not yet sent is
// replaced, not added to. One lock covers both parts, or the sender could take the header without
// its text.
void tm_ws_protocol::answer(const std::string& text) {
    const std::string header = std::to_string(qv_Utf8Length(text.c_str())) + "#";
    tm_rlock l(&mutex);
    output.text.assign(header);
    output.text.append(text);
}

// On false the refusal is already in output, so the caller must return without another answer,
// which would replace it.
bool tm_ws_protocol::check_right(int right) {
    if (tm_users_buff::instance().has_right(user, right)) return true;
    answer("ERR - Для выполнения нет прав.");
    return false;
}

// Reads the number up to the next '#' and steps past it: "12#ab" gives 12 and leaves pos at the
// 'a'. Without a '#' the result is 0 and pos stays, so a missing field looks the same as a zero.
int tm_ws_protocol::next_int() {
    const size_t hash = find('#');
    if (hash == std::string::npos) return 0;
    const int value = std::atoi(work.text.substr(pos, hash - pos).c_str());
    pos = hash + 1;
    return value;
}

size_t tm_ws_protocol::find(char c) const {
    return pos < work.text.size() ? work.text.find(c, pos) : std::string::npos;
}

// Takes the text from pos up to end and steps over the separator. An end past the text, npos
// included, is cut to its size, so the last field needs no closing '#'. In "del#a", read from 0,
// the fields are "del" and "a"; pos is then 5 and further fields come out empty.
void tm_ws_protocol::next_field(size_t end, std::string& out) {
    const size_t size = work.text.size();
    if (end > size) end = size;
    out = pos < end ? work.text.substr(pos, end - pos) : std::string();
    pos = end < size ? end + 1 : size;
}

// Everything from pos on is the content, '#' signs included; with pos at the end an empty text is
// written. The right is checked before the file is touched.
bool tm_ws_protocol::write_file(const std::string& path, int right) {
    if (!check_right(right)) return false;
    const bool ok =
        qv_FileWriteStr(path.c_str(), pos < work.text.size() ? work.text.substr(pos) : std::string(), true);
    answer(ok ? "OK" : "ERR");
    return ok;
}

// A negative offset means that the message carries it as its next number field. With a size of
// 100, an offset of 90 sends the last 10 bytes, while an offset of 100 returns false and queues no
// answer.
bool tm_ws_protocol::send_file(const std::string& path, long long offset) {
    if (offset < 0) offset = next_int();
    const long long size = qv_FileSize(path.c_str());
    if (size <= offset) return false;
    // The buffer is sized by an int, so one call reads at most INT_MAX bytes.
    const long long count = std::min(size - offset, static_cast<long long>(INT_MAX));
    qv_buff<char> buffer(static_cast<int>(count));
    const int n = qv_FileReadAt(path.c_str(), buffer.data, buffer.count, offset, SEEK_SET);
    if (n <= 0) return false;
    send_text(std::string(buffer.data, static_cast<size_t>(n)));
    return true;
}

// Queues its text as the connection's last: status -1 is set under the same lock, and
// tm_ws_write_out closes after the final chunk. Bytes that are no valid UTF-8 are taken for
// windows-1251 and converted, as a text message must be UTF-8.
void tm_ws_protocol::send_text(const std::string& read) {
    const std::string text = qv_Utf8Check(read.c_str()) ? read : from_cp1251(read);
    const std::string header = std::to_string(qv_Utf8Length(text.c_str())) + "#";
    tm_rlock l(&mutex);
    output.text.assign(header);
    output.text.append(text);
    status = -1;
}

// The rest of the message is "action#name", with load and del as actions; with nothing left at pos
// the answer is the list of files. The extension is added to a received name and cut from the
// listed ones, so the browser deals in names without it.
void tm_ws_protocol::file_command(const std::string& folder_in, const std::string& extension, int del_right) {
    std::string folder = folder_in;
    qv_AddSlash(folder);
    if (pos < work.text.size()) {
        std::string action;
        next_field(find('#'), action);
        std::string name;
        next_field(std::string::npos, name);
        // check_right has queued its refusal by then. A del_right of 0 or less asks for no right.
        if (action == "del" && del_right > 0 && !check_right(del_right)) return;
        const std::string path = folder + name + extension;
        // The name comes from the browser: it names a file of this folder.
        if (tm_ws_has_dotdot(name)) {
            answer("ERR - " + qv_LocMsg().file_find_err(path));
            return;
        }
        // Comes before the existence test, so that a file stored under its windows-1251 name is
        // found under the UTF-8 one.
        tm_ws_fix_name(folder, name + extension);
        if (!qv_FileExists(path.c_str())) {
            answer("ERR - " + qv_LocMsg().file_find_err(path));
        } else if (action == "load") {
            // The name took the rest of the message, so next_int finds no field, gives 0, and the
            // file is sent from its start.
            send_file(path, -1);
        } else if (action == "del") {
            if (std::remove(path.c_str()) == 0) {
                answer("OK");
            } else {
                answer("ERR - " + qv_LocMsg().file_del_err(path));
            }
        }
        return;
    }
    std::set<std::string> files;
    tm_ws_scan_files(files, folder, "*" + extension, 2);
    std::string list;
    for (const std::string& f : files) {
        if (f.compare(0, folder.size(), folder) != 0) continue;
        // With folder "/d/" and extension ".xml", "/d/a/b.xml" is listed as "a/b". std::min keeps
        // the unsigned subtraction from wrapping around.
        std::string below = f.substr(folder.size());
        below.resize(below.size() - std::min(below.size(), extension.size()));
        list += (qv_Utf8Check(below.c_str()) ? below : from_cp1251(below)) + "\r\n";
    }
    answer(list);
}

// ---- Registries ----

tm_ws_base::tm_ws_base(const std::string& name, tm_ws* owner, qv_log* log, qv_thread_registry* group)
    : name_(name), owner_(owner), log_(log), group_(group) {}

// The connections' destructors log through this registry, so its log must still exist here.
tm_ws_base::~tm_ws_base() {
    tm_rlock l(&mutex_);
    for (tm_ws_protocol* c : connections_) delete c;
    connections_.clear();
}

tm_ws_protocol* tm_ws_base::create_connection(const std::string& name) {
    return new tm_ws_protocol(this, name);
}

// Starts the worker on demand. stopped_ is cleared before the start, because the thread leaves as
// soon as it reads true there, and set back if the start fails, so that the next connection tries
// again. A null from create_connection is returned without being registered.
tm_ws_protocol* tm_ws_base::add_connection(const std::string& name) {
    tm_rlock l(&mutex_);
    if (stopped_) {
        stopped_ = false;
        if (qv_ThreadStart(group_, worker_body, this) != 0) stopped_ = true;
    }
    tm_ws_protocol* c = create_connection(name);
    if (c) connections_.insert(c);
    return c;
}

// The worker holds this lock for a whole pass, so no step can be running on the connection deleted
// here. A pointer that is not registered is ignored, which rules out a second delete.
void tm_ws_base::remove_connection(tm_ws_protocol* connection) {
    tm_rlock l(&mutex_);
    if (connections_.erase(connection)) delete connection;
}

// Does not wait for the thread: the worker reads the flag at the start of its next round.
void tm_ws_base::request_stop() {
    tm_rlock l(&mutex_);
    stopped_ = true;
}

void* tm_ws_base::worker_body(void* base) {
    static_cast<tm_ws_base*>(base)->worker();
    return nullptr;
}

void tm_ws_base::worker() {
    qv_ThreadBegin(group_, name_.c_str());
    if (log_) log_->mes(name_ + ": ***старт***");
    long long idle_since = -1;
    for (;;) {
        {
            tm_rlock l(&mutex_);
            if (stopped_) break;
            if (!connections_.empty()) {
                idle_since = -1;
                for (tm_ws_protocol* c : connections_) {
                    // An exception costs the connection that threw it its life, not the worker:
                    // the pass goes on with the others.
                    try {
                        c->step();
                    } catch (const std::exception& e) {
                        if (log_) log_->err(c->name + e.what());
                        tm_rlock cl(&c->mutex);
                        c->status = -1;
                    }
                }
            } else {
                const long long now = qv_NowMs();
                if (idle_since < 0) {
                    idle_since = now;
                } else if (now - idle_since > idle_limit_ms) {
                    // Set under the lock that add_connection takes: a new connection is either
                    // seen by the test above or finds stopped_ true and starts a worker.
                    stopped_ = true;
                    break;
                }
            }
        }
        // The sleep is outside the lock, which gives the callbacks their chance to add and remove
        // connections.
        qv_SleepMs(step_ms);
    }
    if (log_) log_->mes(name_ + ": ***стоп****");
    qv_ThreadEnd(group_);
}

// ---- The callback ----

int tm_ws_write_out(tm_ws_protocol& c, i_ws_socket& socket) {
    qv_log* log = c.registry ? c.registry->log() : nullptr;
    int status;
    size_t size;
    {
        tm_rlock l(&c.mutex);
        // This copy decides how the call ends; a status changed during the sending counts at the
        // next call. With -2 the output is dropped unsent and the connection closes without the
        // normal close reason.
        status = c.status;
        size = c.output.text.size();
        if (status == -2) c.output.clear();
    }
    if (status == -2) {
        if (log) log->err(c.name + "bigBuf sz=" + std::to_string(size));
        return -1;
    }
    size_t last = 0;
    while (size > 0) {
        // Returns 0 even when status is -1: the connection has to stay open until a later writable
        // callback has sent the rest, and that call then closes it.
        if (socket.choked()) {
            if (log)
                log->war(c.name + "lws_callback_on_writable i=" + std::to_string(last) +
                         " sz=" + std::to_string(size));
            socket.want_writable();
            return 0;
        }
        std::string chunk;
        size_t remaining = 0;
        c.take_chunk(chunk, remaining);
        if (chunk.empty()) break;
        if (remaining && log)
            log->mes(c.name + "res_clear i=" + std::to_string(chunk.size()) + " sz=" + std::to_string(size));
        const int n = socket.write(chunk);
        if (n < 0) {
            if (log)
                log->err(c.name + "ошибка передачи, n = " + std::to_string(n) +
                         " sz = " + std::to_string(size));
            return -1;
        }
        last = chunk.size();
        if (!remaining) break;
    }
    // A close the connection asked for ends with a close frame.
    if (status == -1) socket.close_normally();
    return status;
}

namespace {

// The connection's socket as libwebsockets gives it to a writable callback.
class lws_socket : public i_ws_socket {
public:
    explicit lws_socket(lws* wsi) : wsi_(wsi) {}
    bool choked() override { return lws_send_pipe_choked(wsi_) != 0; }
    // Sends the frame as a complete text message, with no continuation. A negative result makes
    // tm_ws_write_out close the connection. The buffer is a member, so later chunks of one
    // callback can reuse its memory.
    int write(const std::string& frame) override {
        // The library writes its frame header into the bytes in front.
        buffer_.resize(LWS_PRE + frame.size());
        std::memcpy(buffer_.data() + LWS_PRE, frame.data(), frame.size());
        return lws_write(wsi_, buffer_.data() + LWS_PRE, frame.size(), LWS_WRITE_TEXT);
    }
    void want_writable() override { lws_callback_on_writable(wsi_); }
    void close_normally() override { lws_close_reason(wsi_, LWS_CLOSE_STATUS_NORMAL, nullptr, 0); }

private:
    lws* wsi_;
    std::vector<unsigned char> buffer_;
};

}  // namespace

// The slot is memory that libwebsockets keeps per connection; it holds a pointer to an object the
// registry owns. The subprotocol's name selects the registry, and -1 closes the connection.
int tm_ws_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    tm_ws_protocol** slot = static_cast<tm_ws_protocol**>(user);
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED: {
            const lws_protocols* protocol = lws_get_protocol(wsi);
            const std::string sub = protocol && protocol->name ? protocol->name : "";
            const std::string name = sub + ":" + tm_ws_peer_text(wsi) + " :";
            qv_log* log = tm_ws_web_log();
            tm_ws* ws = tm_ws::of(wsi);
            if (!ws) {
                if (log) log->err(name + "ws=0");
                return -1;
            }
            tm_ws_base* base = ws->registry(sub);
            if (!base) {
                if (log) log->err(name + "base=0");
                return -1;
            }
            tm_ws_protocol* c = slot ? base->add_connection(name) : nullptr;
            if (!c) {
                if (log) log->err(name + "prot=0");
                return -1;
            }
            *slot = c;
            return 0;
        }
        case LWS_CALLBACK_CLOSED:
            if (slot && *slot) {
                // The slot is emptied before the delete, so no later callback finds a dangling
                // pointer. A connection turned down in ESTABLISHED has nothing in its slot and is
                // skipped.
                tm_ws_protocol* c = *slot;
                *slot = nullptr;
                c->registry->remove_connection(c);
            }
            return 0;
        case LWS_CALLBACK_RECEIVE:
            if (slot && *slot) {
                (*slot)->received(in, len);
                lws_callback_on_writable(wsi);
            }
            return 0;
        case LWS_CALLBACK_SERVER_WRITEABLE: {
            if (!slot || !*slot) return 0;
            lws_socket socket(wsi);
            return tm_ws_write_out(**slot, socket);
        }
        default:
            return 0;
    }
}

// ---- Files ----

void tm_ws_scan_files(std::set<std::string>& result, const std::string& folder, const std::string& pattern,
                      int depth) {
    if (!qv_PathExists(folder.c_str())) return;
    qv_ScanFiles(result, qv_ScanSpec{depth, scan_limit, folder, pattern});
}

void tm_ws_scan_confs(std::set<std::string>& result) {
    tm_ws_scan_files(result, tm_path_confs_dir(), "*conf.xml", 1);
}

// Gives a file stored under its windows-1251 name the UTF-8 name. A file that already has the
// UTF-8 name ends the call first, so it is not overwritten. An ASCII name converts to itself and
// is left alone.
void tm_ws_fix_name(const std::string& folder, const std::string& name) {
    const std::string path = folder + name;
    if (qv_FileExists(path.c_str())) return;
    // windows-1251 takes one byte per character, so the result is no longer than the UTF-8 name;
    // the extra byte is for the terminator.
    std::vector<char> cp(name.size() + 1);
    const int n = qv_Utf8ToCp1251(name.c_str(), cp.data());
    const std::string old_name(cp.data(), static_cast<size_t>(n > 0 ? n : 0));
    if (old_name.empty() || old_name == name) return;
    const std::string old_path = folder + old_name;
    if (qv_FileExists(old_path.c_str())) std::rename(old_path.c_str(), path.c_str());
}

// Compares whole components between slashes: "a/../b" and ".." count, "a..b" and "..." do not.
// After a trailing slash begin equals the size, which compare accepts as an empty component.
bool tm_ws_has_dotdot(const std::string& path) {
    size_t begin = 0;
    for (;;) {
        const size_t end = path.find('/', begin);
        if (path.compare(begin, end == std::string::npos ? std::string::npos : end - begin, "..") == 0)
            return true;
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}
