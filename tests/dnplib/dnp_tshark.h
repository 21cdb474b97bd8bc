// An independent witness for the wire bytes: frames go into a capture made by
// text2pcap (one TCP segment each, port 20000 both ways; nothing is sent
// anywhere) and are read back by tshark's DNP3 dissector.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/tm_test_support.h"

namespace dnp_test {

inline bool haveTshark() {
    return std::system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") == 0;
}

// One line per packet: the fields asked for, joined by '|', every occurrence
// of a field joined by ','. frames: hex strings as tm_test::bytes takes them.
inline std::vector<std::string> tsharkFields(const std::vector<std::string>& frames,
                                             const std::vector<std::string>& fields) {
    tm_test::temp_dir dir;
    std::string text;
    for (const std::string& f : frames) {
        const std::vector<uint8_t> b = tm_test::bytes(f);
        for (size_t at = 0; at < b.size(); at += 16) {
            char line[80];
            std::snprintf(line, sizeof line, "%06zx", at);
            text += line;
            for (size_t i = at; i < b.size() && i < at + 16; ++i) {
                std::snprintf(line, sizeof line, " %02x", b[i]);
                text += line;
            }
            text += "\n";
        }
        text += "\n";
    }
    tm_test::write_file(dir.file("frames.txt"), text);
    std::string cmd = "text2pcap -q -T 20000,20000 '" + dir.file("frames.txt") + "' '" + dir.file("f.pcap") +
                      "' >/dev/null 2>&1 && tshark -r '" + dir.file("f.pcap") +
                      "' -d tcp.port==20000,dnp3 -T fields -E separator='|' -E occurrence=a -E aggregator=,";
    for (const std::string& f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return lines;
    char buf[8192];
    std::string cur;
    while (std::fgets(buf, sizeof buf, p)) {
        cur += buf;
        if (!cur.empty() && cur.back() == '\n') {
            cur.pop_back();
            lines.push_back(cur);
            cur.clear();
        }
    }
    pclose(p);
    return lines;
}

}  // namespace dnp_test
