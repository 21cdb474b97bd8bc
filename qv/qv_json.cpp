#include "qv/qv_json.h"

#include <algorithm>
#include <cstring>

#include "qv/qv_str.h"

namespace qvCODE {

namespace {

const char* const obj_begin_err = "obj_begin: '{' not found";
const char* const array_begin_err = "array_begin: '[' not found";
const char* const obj_end_err = "obj_end: '}' not found";
const char* const array_end_err = "array_end: ']' not found";
const char* const param_quote_err = "next_param: '\"' not found";
const char* const param_char_err = "next_param: unexpected char";
const char* const param_end_err = "next_param: unexpected end json";
const char* const value_colon_err = "next_value: ':' not found";
const char* const value_end_err = "next_value: unexpected end json";
const char* const skip_char_err = "skip: unexpected char";
const char* const skip_end_err = "skip: unexpected end json";
const char* const escape_err = "escape err \\";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_blank_or_comma(char c) {
    return is_blank(c) || c == ',';
}
bool ends_token(char c) {
    return is_blank_or_comma(c) || c == ']' || c == '}';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

qv_json_read::qv_json_read(const char* text, int name_max, int value_max)
    : qv_json_read(text, name_max, value_max, false) {}

qv_json_read::qv_json_read(const char* text, int name_max, int value_max, bool next_at_comma)
    : text_(text ? text : ""),
      name_max_(std::max(1, name_max)),
      value_max_(std::max(1, value_max)),
      next_at_comma_(next_at_comma) {
    name_.reset(new char[name_max_ + 1]);
    value_.reset(new char[value_max_ + 1]);
    name_[0] = 0;
    value_[0] = 0;
    escape_[0] = 0;
}

qv_json_read::~qv_json_read() = default;

void qv_json_read::set_text(const char* text) {
    text_ = text ? text : "";
    rewind();
}

void qv_json_read::rewind() {
    position_ = 0;
    // A mark left from a longer text would send error_row past the new one.
    mark_ = 0;
    arrays_begun_ = 0;
    objects_begun_ = 0;
}

void qv_json_read::begin(char open, const char* not_found) {
    mark_ = position_;
    for (;;) {
        char c = text_[position_];
        if (c == 0) throw qv_exception_json(not_found);
        ++position_;
        if (c == open) return;
    }
}

void qv_json_read::obj_begin() {
    begin('{', obj_begin_err);
    ++objects_begun_;
}

void qv_json_read::array_begin() {
    begin('[', array_begin_err);
    ++arrays_begun_;
}

void qv_json_read::close_level(char open, char close, int begun, const char* not_found) {
    mark_ = position_;
    if (begun == 0) throw qv_exception_json(not_found);
    int level = 1;
    for (;;) {
        char c = text_[position_];
        if (c == 0) throw qv_exception_json(not_found);
        ++position_;
        if (c == '"') {
            // Brackets inside a string are text, not structure.
            for (;;) {
                c = text_[position_];
                if (c == 0) throw qv_exception_json(not_found);
                ++position_;
                if (c == '"') break;
                if (c == '\\' && text_[position_] != 0) ++position_;
            }
        } else if (c == open) {
            ++level;
        } else if (c == close && --level == 0) {
            return;
        }
    }
}

void qv_json_read::obj_end() {
    close_level('{', '}', objects_begun_, obj_end_err);
}

void qv_json_read::array_end() {
    close_level('[', ']', arrays_begun_, array_end_err);
}

bool qv_json_read::has_next() {
    bool first = true;
    for (int p = position_;; ++p) {
        char c = text_[p];
        switch (c) {
            case 0:
                next_kind_ = kind_end;
                return false;
            case '"':
                next_kind_ = kind_value;
                return true;
            case '{':
                next_kind_ = kind_object;
                return true;
            case '[':
                next_kind_ = kind_array;
                return true;
            case '}':
                next_kind_ = kind_object_end;
                return false;
            case ']':
                next_kind_ = kind_array_end;
                return false;
            default:
                break;
        }
        if (is_blank(c)) continue;
        // The plug-in walks arrays of bare values; an element right at the
        // position counts too, or [7] would look empty.
        if (next_at_comma_ && (c == ',' || (first && c != ':'))) {
            next_kind_ = kind_value;
            return true;
        }
        first = false;
    }
}

bool qv_json_read::read_string(char* buf, int max, bool in_name) {
    int len = 0;
    buf[0] = 0;
    for (;;) {
        const int at = position_;
        char c = text_[position_];
        if (c == 0) return false;
        ++position_;
        if (c == '"') return true;
        const char* bytes = &c;
        int count = 1;
        if (c == '\\') {
            char e = text_[position_];
            if (e == 0) return false;
            ++position_;
            switch (e) {
                case '"':
                    c = '"';
                    break;
                case '\\':
                    c = '\\';
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        char h = text_[position_];
                        if (h == 0) return false;
                        int d = hex_digit(h);
                        if (d < 0) throw qv_exception_json(escape_err);
                        cp = cp * 16 + static_cast<unsigned>(d);
                        ++position_;
                    }
                    count = cp == 0 ? 0 : qv_Utf8Encode(cp, escape_);  // \u0000 gives nothing
                    escape_[count] = 0;
                    bytes = escape_;
                    break;
                }
                default:
                    throw qv_exception_json(escape_err);
            }
        }
        if (in_name && count == 1 && (bytes[0] == ':' || is_blank(bytes[0]))) {
            mark_ = at;
            throw qv_exception_json(param_char_err);
        }
        for (int i = 0; i < count && len < max; ++i) buf[len++] = bytes[i];
        buf[len] = 0;
    }
}

void qv_json_read::pass_to(char target, const char* end_err, const char* not_found) {
    mark_ = position_;
    for (;;) {
        char c = text_[position_];
        if (c == target) break;
        if (c == 0) throw qv_exception_json(end_err);
        if (!is_blank_or_comma(c)) {
            mark_ = position_;
            throw qv_exception_json(not_found);
        }
        ++position_;
    }
    ++position_;
}

int qv_json_read::next_param() {
    name_[0] = 0;
    pass_to('"', param_end_err, param_quote_err);
    if (!read_string(name_.get(), name_max_, true)) throw qv_exception_json(param_end_err);
    return position_;
}

const char* qv_json_read::next_value() {
    value_[0] = 0;
    pass_to(':', value_end_err, value_colon_err);
    return read_value();
}

const char* qv_json_read::read_value() {
    value_is_string_ = false;
    value_[0] = 0;
    while (is_blank_or_comma(text_[position_])) ++position_;
    char c = text_[position_];
    if (c == 0) throw qv_exception_json(value_end_err);
    if (c == '"') {
        value_is_string_ = true;
        ++position_;
        if (!read_string(value_.get(), value_max_, false)) throw qv_exception_json(value_end_err);
        return value_.get();
    }
    int len = 0;
    for (;;) {
        c = text_[position_];
        if (c == 0 || ends_token(c)) break;
        if (len < value_max_) value_[len++] = c;
        ++position_;
    }
    value_[len] = 0;
    if (c == 0) throw qv_exception_json(value_end_err);
    return value_.get();
}

void qv_json_read::skip() {
    mark_ = position_;
    int colon = -1;
    for (;;) {
        char c = text_[position_];
        if (c == 0) {
            mark_ = position_;
            throw qv_exception_json(skip_end_err);
        }
        if (is_blank_or_comma(c)) {
            ++position_;
        } else if (c == ':') {
            colon = position_++;
        } else if (c == '[') {
            ++arrays_begun_;
            ++position_;
            array_end();
            return;
        } else if (c == '{') {
            ++objects_begun_;
            ++position_;
            obj_end();
            return;
        } else if (colon >= 0) {
            position_ = colon;
            next_value();
            return;
        } else if (c == '}' || c == ']') {
            mark_ = position_;
            throw qv_exception_json(skip_char_err);
        } else {
            // An array element: a string (a name's rules do not apply) or a token.
            read_value();
            return;
        }
    }
}

bool qv_json_read::is_param(const char* text) const {
    return text && std::strcmp(name_.get(), text) == 0;
}

bool qv_json_read::is_value(const char* text) const {
    return text && std::strcmp(value_.get(), text) == 0;
}

int qv_json_read::error_row() const {
    int row = 1;
    for (int i = 0; i < mark_ && text_[i] != 0; ++i)
        if (text_[i] == '\n') ++row;
    return row;
}

int qv_json_read::error_col() const {
    int col = 1;
    for (int i = 0; i < mark_ && text_[i] != 0; ++i)
        col = (text_[i] == '\n' || text_[i] == '\r') ? 1 : col + 1;
    return col;
}

}  // namespace qvCODE
