// The items of a web client's data message as the tests read them: each
// top-level array as its text, its name and its value.
#pragma once

#include <string>
#include <vector>

namespace tm_web_test {

// The top-level items of a data message, each as its text.
inline std::vector<std::string> items_of(const std::string& message) {
    std::vector<std::string> out;
    int depth = 0;
    bool in_string = false;
    size_t begin = 0;
    for (size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (in_string) {
            if (c == '\\') ++i;
            if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[') {
            if (++depth == 2) begin = i;
        } else if (c == ']') {
            if (depth-- == 2) out.push_back(message.substr(begin, i + 1 - begin));
        }
    }
    return out;
}

// The name of an item: its first text.
inline std::string item_name(const std::string& item) {
    const size_t a = item.find('"');
    const size_t b = item.find('"', a + 1);
    return a == std::string::npos || b == std::string::npos ? "" : item.substr(a + 1, b - a - 1);
}

// The value of a value item: its second element as written ("" when none).
inline std::string item_value(const std::string& item) {
    const size_t a = item.find('"');
    const size_t b = item.find('"', a + 1);
    if (a == std::string::npos || b == std::string::npos || b + 1 >= item.size() || item[b + 1] != ',')
        return "";
    const size_t end = item.find_first_of(",]", b + 2);
    return item.substr(b + 2, end == std::string::npos ? std::string::npos : end - b - 2);
}

}  // namespace tm_web_test
