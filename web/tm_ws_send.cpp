/*
 * Runs the one command that a connection may send, as steps of the worker that owns it. The
 * handler parses the accumulated work text on each step until the framing is decided, then hands
 * the payload to the word's command or starts an upload. From then on the connection's step is
 * on_drain, or on_upload while file content is still arriving, so later input is not parsed as a
 * command. Most paths end in finish, which leaves the output alone and lets the connection close
 * after it; a log tail leaves the connection open for live lines. The output is shared with the
 * service thread and is changed here under the connection's mutex.
 */
#include "web/tm_ws_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "web/tm_ws_cmd.h"
#include "web/tm_ws_conf.h"
#include "web/tm_ws_handlers.h"
#include "web/tm_ws_protocol.h"
#include "web/tm_ws_sys.h"

using namespace qvCODE;

namespace {

// Uploads and log tails are the configurator's: the opening right of its page.
constexpr int right_configurator = 21;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

qv_log* web_log(const tm_ws_protocol& c) {
    return c.registry ? c.registry->log() : nullptr;
}

// The connection closes once its output is sent and reads nothing more.
void finish(tm_ws_protocol_SEND& c) {
    tm_ws_release_work(c);
    tm_ws_drop_input(c);
    c.set_handler(&tm_ws_protocol_SEND::on_drain);
    tm_ws_set_status(c, -1);
}

// The unframed text in place of any output still pending; then the close.
void finish_with(tm_ws_protocol_SEND& c, const std::string& text) {
    {
        tm_rlock l(&c.mutex);
        c.output.text = text;
    }
    // The text must be in the output before finish sets status -1: in the reverse order the
    // service thread could find the output empty and close without sending it.
    finish(c);
}

void end_upload(tm_ws_protocol_SEND& c, const std::string& text) {
    if (c.upload_file) std::fclose(c.upload_file);
    // Null marks the upload as over: tm_ws_upload_step tests it before it takes input. An "OK"
    // that is still unsent gives way to the final text.
    c.upload_file = nullptr;
    finish_with(c, text);
}

std::string write_error(int error) {
    return "ERR - error write file" + qv_StrError(error);
}

// The part of data that is still to come goes to the upload's file, synced;
// the upload ends once it is all there or a write fails.
void upload_write(tm_ws_protocol_SEND& c, const std::string& data) {
    // Bytes beyond the announced length are ignored: with 10 left and 25 arrived, 10 are written.
    const size_t n =
        static_cast<size_t>(std::min<long long>(c.upload_left, static_cast<long long>(data.size())));
    if (n > 0) {
        // Cleared so that an old error is not reported; a failure that sets no errno is reported
        // as EIO.
        errno = 0;
        if (std::fwrite(data.data(), 1, n, c.upload_file) != n || qv_FileSync(c.upload_file) != 0) {
            end_upload(c, write_error(errno ? errno : EIO));
            return;
        }
        c.upload_left -= static_cast<long long>(n);
    }
    // Reached with nothing written too: a length of 0 leaves an empty file and answers "END" at
    // once.
    if (c.upload_left <= 0) end_upload(c, "END");
}

// The upload's file made anew; null with errno set when it cannot be.
FILE* create_upload(const std::string& path) {
    // O_NONBLOCK: a FIFO planted there must not hold the worker.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    // A FIFO that has a reader opens even with O_NONBLOCK, so the kind of file is checked on the
    // open descriptor, not on the path.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno; the caller builds its answer from it.
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

// The last n bytes of the file; false when they could not be read. A
// buffer that cannot be had throws std::bad_alloc.
bool read_tail(const std::string& path, long long count, std::string& out) {
    qv_file_holder file(std::fopen(path.c_str(), "rb"));
    if (!file.f) return false;
    const int64_t size = qv_FileSizeOf(file.f);
    if (size < 0) return false;
    // For a file of 3000 bytes, a count of 500 reads from offset 2500, and a count of 5000 gives
    // the whole file.
    const long long n = std::max(0LL, std::min({count, tm_ws_log_tail_limit, static_cast<long long>(size)}));
    out.resize(static_cast<size_t>(n));
    if (n == 0) return true;
    return fseeko(file.f, static_cast<off_t>(size - n), SEEK_SET) == 0 &&
           std::fread(&out[0], 1, out.size(), file.f) == out.size();
}

// The log's tail as the browser is to see it.
std::string tail_text(std::string text) {
    for (size_t i = 2; i < text.size(); ++i)
        if (text[i] == '\0') text[i] = '#';
    const size_t line_break = text.find('\n');
    if (line_break == std::string::npos) return "";
    // A tail read from the middle of a character begins with a cut line.
    if (!qv_IsUtf8(text.substr(0, line_break))) text.erase(0, line_break + 1);
    // Repair comes after the check of the first line, because it would turn the bytes of a cut
    // character into valid text and hide the cut.
    std::string out;
    qv_Utf8Repair(text, out);
    return out;
}

// The log of that name that was modified last; empty when neither exists.
std::string newest_log(const std::string& name) {
    std::string chosen;
    time_t chosen_time = 0;
    for (const bool temporary : {false, true}) {
        const std::string path = tm_path_logs_dir(temporary) + name;
        struct stat st;
        const bool file = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!file && !qv_LogByName(path)) continue;
        // A registered log without a regular file counts as time 0, so an existing file with a
        // later time wins. On equal times the persistent log, looked at first, stays chosen.
        const time_t modified = file ? st.st_mtime : 0;
        if (chosen.empty() || modified > chosen_time) {
            chosen = path;
            chosen_time = modified;
        }
    }
    return chosen;
}

}  // namespace

// Keeps nothing between calls: each step parses again from pos. For "log$7#a.log=9" with pos 0,
// '$' is at 3, the payload begins at 6 and its 7 bytes are there, so the result is complete; one
// byte less gives wait.
tm_ws_send_state tm_ws_send_parse(const std::string& text, size_t pos, tm_ws_send_frame& frame) {
    if (pos > text.size()) return tm_ws_send_state::wait;
    const size_t dollar = text.find('$', pos);
    const size_t word_end = dollar == std::string::npos ? text.size() : dollar;
    // Tested before waiting for '$', so that a peer which sends none cannot make the text grow
    // without end.
    if (word_end - pos > tm_ws_send_word_limit) return tm_ws_send_state::bad;
    if (dollar == std::string::npos) return tm_ws_send_state::wait;

    // The scan stops after 18 digits; a nineteenth then stands where '#' is expected and makes the
    // message bad.
    size_t end = dollar + 1;
    while (end < text.size() && is_digit(text[end]) && end - dollar <= tm_ws_send_digits_limit) ++end;
    const size_t digits = end - dollar - 1;
    if (digits > tm_ws_send_digits_limit) return tm_ws_send_state::bad;
    // The number may go on in the next input: "12" can still become "120#".
    if (end == text.size()) return tm_ws_send_state::wait;
    if (text[end] != '#' || digits == 0) return tm_ws_send_state::bad;

    frame.word = text.substr(pos, dollar - pos);
    frame.length = 0;
    // Cannot overflow: 18 digits stay below 10^18, which fits in a long long.
    for (size_t i = dollar + 1; i < end; ++i) frame.length = frame.length * 10 + (text[i] - '0');
    frame.payload = end + 1;
    // Decided before the payload limit, which does not apply to uploads because their content is
    // not collected here.
    if (frame.word == "file") {
        const size_t hash = text.find('#', frame.payload);
        const size_t name_end = hash == std::string::npos ? text.size() : hash;
        if (name_end - frame.payload > tm_ws_send_name_limit) return tm_ws_send_state::bad;
        return hash == std::string::npos ? tm_ws_send_state::wait : tm_ws_send_state::upload;
    }
    if (frame.length > tm_ws_send_payload_limit) return tm_ws_send_state::too_long;
    if (static_cast<long long>(text.size() - frame.payload) < frame.length) return tm_ws_send_state::wait;
    return tm_ws_send_state::complete;
}

// With no '/' allowed and no leading '.', the name cannot lead out of the folder it is appended
// to; "." and ".." are refused, "a..b" passes.
bool tm_ws_upload_name_ok(const std::string& name) {
    if (name.empty() || name.size() > tm_ws_send_name_limit || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
               c == '-';
    });
}

void tm_ws_send_handler(tm_ws_protocol_SEND& c) {
    if (!tm_ws_take_input(c) || !tm_ws_session_proved(c)) return;
    tm_ws_send_frame frame;
    switch (tm_ws_send_parse(c.work.text, c.pos, frame)) {
        case tm_ws_send_state::wait:
            return;
        case tm_ws_send_state::bad:
            finish(c);
            return;
        case tm_ws_send_state::too_long:
            if (qv_log* log = web_log(c))
                log->war(c.name + " длина сообщения " + frame.word + " " + std::to_string(frame.length) +
                         " больше " + std::to_string(tm_ws_send_payload_limit));
            finish(c);
            return;
        case tm_ws_send_state::upload:
            c.pos = frame.payload;
            tm_ws_start_upload(c, frame.length);
            return;
        case tm_ws_send_state::complete:
            break;
    }
    // One command per connection: what follows its payload is not read.
    c.work.text.resize(frame.payload + static_cast<size_t>(frame.length));
    // The commands read through find and next_field, which start at pos; the text was cut to the
    // payload's end, so they cannot run into what follows.
    c.pos = frame.payload;
    tm_ws_drop_input(c);
    c.set_handler(&tm_ws_protocol_SEND::on_drain);

    const std::string& word = frame.word;
    if (word == "send") {
        tm_ws_send_command(c);
        // Released after the command, which reads its fields from work; the status comes last,
        // when the answer is already in the output.
        tm_ws_release_work(c);
        tm_ws_set_status(c, -1);
    } else if (word == "log") {
        tm_ws_log_tail(c);
    } else if (word == "test" || word == "apply") {
        tm_ws_test_apply(c, word == "apply");
    } else if (word == "backupdb") {
        tm_ws_backup_db(c);
    } else {
        finish_with(c, "ERR - not supported " + word);
    }
}

void tm_ws_send_command(tm_ws_protocol_SEND& c) {
    const size_t hash = c.find('#');
    if (hash == std::string::npos) return;
    std::string field;
    c.next_field(hash, field);
    // Only the beginning counts, so "cmd1" is dispatched like "cmd"; pos already lies past the '#'
    // for the command called.
    if (field.compare(0, 3, "cmd") == 0) {
        tm_ws_cmd_dispatch(c);
    } else if (field.compare(0, 3, "get") == 0) {
        tm_ws_get_file(c);
    } else if (field.compare(0, 4, "post") == 0) {
        tm_ws_post_file(c);
    } else {
        c.answer("ERR - UNKNOWN send");
    }
}

void tm_ws_start_upload(tm_ws_protocol_SEND& c, long long length) {
    // check_right has put its refusal in the output, and finish keeps it there to be sent before
    // the close.
    if (!c.check_right(right_configurator)) return finish(c);
    const size_t hash = c.find('#');
    std::string name;
    if (hash != std::string::npos) c.next_field(hash, name);
    if (!tm_ws_upload_name_ok(name)) {
        finish(c);
        return;
    }
    c.upload_file = create_upload(tm_path_temp_dir() + name);
    if (!c.upload_file) {
        finish_with(c, write_error(errno));
        return;
    }
    {
        tm_rlock l(&c.mutex);
        c.output.text = "OK";
    }
    c.upload_left = length;
    c.set_handler(&tm_ws_protocol_SEND::on_upload);
    // Copied before work is released. The write comes last because it may already end the upload
    // and switch the handler to on_drain; setting on_upload after it would undo that. For
    // "file$5#a.txt#hello" all 5 bytes are here, and the upload ends in this call.
    const std::string first = c.work.text.substr(c.pos);
    tm_ws_release_work(c);
    upload_write(c, first);
}

void tm_ws_upload_step(tm_ws_protocol_SEND& c) {
    if (!c.upload_file || !tm_ws_take_input(c)) return;
    const std::string data = c.work.text;
    // Emptied so that the next step does not write and count the same bytes again.
    c.work.clear();
    upload_write(c, data);
}

void tm_ws_log_tail(tm_ws_protocol_SEND& c) {
    if (!c.check_right(right_configurator)) return finish(c);
    const size_t equals = c.find('=');
    if (equals == std::string::npos) {
        finish(c);
        return;
    }
    std::string name;
    c.next_field(equals, name);
    const std::string rest = c.work.text.substr(c.pos);
    const std::string path = name.empty() || tm_ws_has_dotdot(name) ? std::string() : newest_log(name);
    if (path.empty()) {
        finish(c);
        return;
    }
    long long count = 0;
    // Stops at the first non-digit or once the limit is passed, so a long number cannot overflow:
    // "9999999999" stops at 9999999, which read_tail cuts to the limit. Without digits the count
    // is 0: no tail, just the live lines.
    for (size_t i = 0; i < rest.size() && is_digit(rest[i]) && count <= tm_ws_log_tail_limit; ++i)
        count = count * 10 + (rest[i] - '0');

    std::string tail;
    bool read = false;
    // The tail's buffer may not be available; caught here, that costs this connection alone and
    // does not leave the worker's step as an exception.
    try {
        read = read_tail(path, count, tail);
    } catch (const std::bad_alloc&) {
        if (qv_log* log = web_log(c)) log->err("память не выделена: чтение файла " + path);
        finish(c);
        return;
    }
    if (!read) {
        finish(c);
        return;
    }
    const std::string text = tail_text(std::move(tail));
    tm_ws_release_work(c);
    tm_ws_drop_input(c);
    {
        tm_rlock l(&c.mutex);
        // The status stays 0 on this path, so the connection remains open after the tail is sent.
        c.output.text += text;
    }
    // Not under the connection's mutex: the log calls its views with its
    // own lock held and they take that mutex.
    if (qv_LogAddView(path, &c)) c.log_path = path;
}
