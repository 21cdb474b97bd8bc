// The configurator's configuration files over "tm_send": "get" reads a
// file, "post" writes one (an uploaded conf.xml becomes the next numbered
// stored copy, conf.xml itself is written only by an apply), "test" checks
// a configuration text in a private runtime core while its check lines
// reach the browser live, and "apply" installs it as conf.xml and restarts
// the server. Uploads of users, schemes, maps and configuration-folder
// files tell the open data connections which file changed. Each command
// works on the connection's current message from pos (its fields are '#'
// separated; the rest is the content) on the "tm_send" worker.
#pragma once

#include <string>

class tm_ws_protocol;
class tm_ws_protocol_SEND;

// The most stored copies kept: CONF_MAX_BACK of all.cfg, default 10,
// clamped to 10..100.
constexpr int tm_ws_conf_back_default = 10;
constexpr int tm_ws_conf_back_max = 100;

// Whether name may be a "CFG" file: one path component of ASCII letters,
// digits, '.', '_' and '-', not beginning with '.', ending in ".json", and
// neither "pars_default.json" nor "pars_replace.json" (which move the
// installation's folders). The file itself must also be a regular file,
// reached without a symbolic link; that is checked when it is opened.
bool tm_ws_cfg_name_ok(const std::string& name);

// "get": the fields target, then (for a file) the read offset; "CFG" has a
// file name field before the offset. The file is sent from the offset as
// the answer and the connection closes after it; a missing file answers
// "ERR - not found " + target, an unknown target "ERR - UNKNOWN get".
// Needs right 21 (the configurator).
void tm_ws_get_file(tm_ws_protocol& connection);

// "post": the field target, then per target a name field, then the
// content. Each target checks its own right; the answer is "OK" or "ERR"
// (or the rights answer), "ERR - 'tms' scripts read only" for a user script
// named "tms...", "ERR - not found <post>" for an unknown target. Names
// with a ".." component, and "CFG" names that tm_ws_cfg_name_ok refuses,
// answer "ERR".
void tm_ws_post_file(tm_ws_protocol& connection);

// A named upload into folder: the name field (sub-folders allowed, no ".."
// component), then the content, written to folder + name + extension with
// the folders on the way made. Needs right; "OK" and the notice (key, name)
// to every data connection, else "ERR".
void tm_ws_upload_named(tm_ws_protocol& connection, const std::string& folder, const std::string& extension,
                        const std::string& key, int right);

// Stores text as the next numbered copy, "%06d" + "conf.xml" in the
// stored-configurations folder, numbered one above the newest copy left
// after the oldest ones beyond CONF_MAX_BACK - 1 were deleted (at most 100
// per call). False, with "Не удалось сохранить файл " + path in the main
// log, when the copy could not be written.
bool tm_ws_save_conf_copy(const std::string& text);

// "test" (apply false, right 8) and "apply" (apply true, right 7) of the
// configuration text that is the rest of the message. Every line of the
// private test log reaches the connection's output as it is written;
// "Ошибка инициализации." or "OK." end the check in that log and in the
// main log. An apply then writes conf.xml (a temporary file renamed over
// it, so that a failed write leaves the old one whole), copies it to
// conf_back.xml and restarts the server, unless the node works as a
// reserve. The connection closes once its output is sent.
void tm_ws_test_apply(tm_ws_protocol_SEND& connection, bool apply);
