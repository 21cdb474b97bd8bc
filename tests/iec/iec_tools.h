// The independent decoders the IEC tests run as child programs: tshark's
// dissectors and the scapy peer (tests/iec/iec104_peer.py on Debian's
// python3-scapy). Header-only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

namespace iec_test {

inline bool have_tool(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The output of a command line; empty when it fails.
inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Debian's python3: the one on PATH may be another without scapy.
inline const char* python() {
    return "/usr/bin/python3";
}

inline std::string peer_script() {
    return std::string(TM_SOURCE_DIR) + "/tests/iec/iec104_peer.py";
}

// Whether Debian's python3 has scapy's IEC 104 layers.
inline bool have_scapy() {
    const std::string cmd =
        std::string("timeout 60 ") + python() + " -c 'import scapy.contrib.scada.iec104' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Why the real program cannot meet its IEC peers here (socat, scapy); empty
// when it can.
inline std::string gateway_peers_missing() {
    if (tm_test::under_emulation()) return "exec of a target program fails under user-mode qemu";
    if (access("/usr/bin/socat", X_OK) != 0) return "Debian's socat is missing";
    if (!have_scapy()) return "Debian's python3-scapy is missing";
    return "";
}

// all.cfg of a test installation: no watchdog, the web server on a free port.
inline std::string gateway_settings() {
    return "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n";
}

// The peer script with its arguments, bounded to a minute.
inline std::string run_peer(const std::string& args) {
    return run_command(std::string("timeout 60 ") + python() + " " + peer_script() + " " + args);
}

}  // namespace iec_test
