// The one command of a "tm_send" connection: its framing, the words
// "send" (the configurator's requests: "cmd", "get", "post"), "log" (a
// log's tail, then its live lines), "test", "apply", "backupdb" and "file"
// (an upload into the temporary folder). Everything runs on the "tm_send"
// worker that steps the connection (web/tm_ws_handlers.h).
//
// A message, after the session id and '*' that the framework checks:
//
//   <word> '$' <length: decimal digits> '#' <payload: length bytes>
//
// For "file" the payload is <name> '#' <content>, and the length counts the
// content alone; the content is written as it arrives and never held.
#pragma once

#include <cstddef>
#include <string>

class tm_ws_protocol_SEND;

// What a peer can make the server hold before it knows the length: the
// longest word, the most digits of a length and the longest upload name.
constexpr size_t tm_ws_send_word_limit = 64;
constexpr size_t tm_ws_send_digits_limit = 18;
constexpr size_t tm_ws_send_name_limit = 255;
// The longest payload of every word but "file".
constexpr long long tm_ws_send_payload_limit = 16LL << 20;
// The most bytes of a log's tail.
constexpr long long tm_ws_log_tail_limit = 1024000;

// How far a message has come.
enum class tm_ws_send_state {
    wait,      // more input is needed
    complete,  // the whole payload is there
    upload,    // "file" with its name's '#': the upload starts
    too_long,  // the length is above tm_ws_send_payload_limit
    bad,       // the message can never become valid: close
};

struct tm_ws_send_frame {
    std::string word;
    long long length = 0;
    // Where the payload begins (for "file": the name).
    size_t payload = 0;
};

// Reads the message in text from pos (past the session's '*'). wait while a
// '$', the length's '#', the upload name's '#' or the payload's bytes are
// still to come; bad for a word over tm_ws_send_word_limit bytes, a length
// that is empty, has anything but digits or more than
// tm_ws_send_digits_limit of them, and an upload name over
// tm_ws_send_name_limit bytes. frame is set from complete, upload and
// too_long on (word and length already with too_long).
tm_ws_send_state tm_ws_send_parse(const std::string& text, size_t pos, tm_ws_send_frame& frame);

// Whether name may be an upload's file name: 1 to tm_ws_send_name_limit
// ASCII letters, digits, '.', '_' and '-', not beginning with '.'.
bool tm_ws_upload_name_ok(const std::string& name);

// One step of a "tm_send" connection until its message is complete; then
// the command of its word. An unknown word is answered
// "ERR - not supported " + word without a frame header. A bad message
// closes the connection, as does a length over the limit (with a WAR line
// in the web log). Whatever the command, the connection takes no second
// message: its later input is dropped.
void tm_ws_send_handler(tm_ws_protocol_SEND& connection);

// "send": the field up to '#' from pos selects by its beginning "cmd"
// (tm_ws_cmd_dispatch), "get" or "post" (web/tm_ws_conf.h); any other is
// answered "ERR - UNKNOWN send"; without a '#' nothing is answered.
void tm_ws_send_command(tm_ws_protocol_SEND& connection);

// "file", pos at the name and its '#': length content bytes will follow,
// the first of them maybe already behind the '#'. A name that
// tm_ws_upload_name_ok refuses is a missing file: the connection closes
// without an answer. Otherwise the file of that name in the temporary
// folder is made anew (a symbolic link there is not followed; anything but
// a regular file is refused) and the output becomes "OK" without a frame
// header; the upload then goes on in tm_ws_upload_step. A file that cannot
// be made is answered as a failed write.
void tm_ws_start_upload(tm_ws_protocol_SEND& connection, long long length);
// What arrived is appended to the upload's file and synced, never more
// than the bytes still to come. When they have all come the output becomes
// "END"; a failed write makes it "ERR - error write file" + the system
// error text; either way without a frame header, and the connection closes.
void tm_ws_upload_step(tm_ws_protocol_SEND& connection);

// "log", the message from pos being a log name, '=' and a byte count: of
// the log of that name in the persistent and in the temporary logs folder
// (a registered open log or an existing file), the one modified last. Its
// last min(count, tm_ws_log_tail_limit, size) bytes go to the output, every
// zero byte from the third on made '#', windows-1251 runs made UTF-8, the
// first line dropped when it is not valid UTF-8 (it was cut), and nothing
// at all for a text without a line break. Then the connection takes no
// input and gets every later line of that log until it closes. Without
// '=', for a name with a ".." component, when neither log exists or the
// read fails, the connection closes.
void tm_ws_log_tail(tm_ws_protocol_SEND& connection);
