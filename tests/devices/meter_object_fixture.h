// The test bed of the "PC6806" and "MS1218C" object tests: the Modbus
// master tests' conf.xml loader and fake core (the signals mok, pok, cok,
// s1-s9 measurements and c1-c3 commands), with the meters' own signals
// added and the port "P" on a TCP channel that is never opened.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "devices/tm_ms1218c.h"
#include "devices/tm_pc6806.h"
#include "tests/modbus/tm_mb_master_fixture.h"

namespace meter_object_test {

using mb_master_test::ref;

// dok and tok the devices' states, t1-t8 status signals, o1-o4 output
// states, c4 a fourth command.
inline std::string meter_sigs() {
    std::string sigs;
    auto sig = [&sigs](const std::string& var, const std::string& attrs = "") {
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + var + "\" " + attrs + "/>";
    };
    sig("dok");
    sig("tok");
    for (int i = 1; i <= 8; ++i) sig("t" + std::to_string(i));
    for (int i = 1; i <= 4; ++i) sig("o" + std::to_string(i));
    sig("c4", "sigcmd=\"1\"");
    return sigs;
}

// The port "P" with its channel "C" and the children.
inline std::string port(const std::string& children, const std::string& attrs = "") {
    return ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" " + attrs,
               ref("canalTCP", "C", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1502\"") + children);
}
// "PC6806" "D" at address 1 (state dok).
inline std::string pc6806(const std::string& children, const std::string& attrs = "kp=\"1\"") {
    return ref("PC6806", "D", "var_ok=\"dok\" " + attrs, children);
}
// "MS1218C" "T" at address 2 (state tok).
inline std::string ms1218c(const std::string& children, const std::string& attrs = "kp=\"2\"") {
    return ref("MS1218C", "T", "var_ok=\"tok\" " + attrs, children);
}
inline std::string ts(int inum, const std::string& sig, const std::string& attrs = "") {
    return ref("PC6806ts", "S" + std::to_string(inum),
               "inum=\"" + std::to_string(inum) + "\" isig=\"" + sig + "\" " + attrs);
}
inline std::string ti(int pci, const std::string& sig, const std::string& attrs = "") {
    return ref("PC6806ti", "M" + std::to_string(pci),
               "pci=\"" + std::to_string(pci) + "\" isig=\"" + sig + "\" " + attrs);
}
inline std::string tu(int inum, const std::string& attrs) {
    return ref("PC6806tu", "U" + std::to_string(inum), "inum=\"" + std::to_string(inum) + "\" " + attrs);
}
inline std::string channel(int inum, const std::string& sig, const std::string& attrs = "") {
    return ref("MS1218CRegT", "C" + std::to_string(inum),
               "inum=\"" + std::to_string(inum) + "\" isig=\"" + sig + "\" " + attrs);
}

// Values as "value flags time" ("220 128 5000"), to compare and print.
inline std::vector<std::string> shown(const std::vector<muDS>& values) {
    std::vector<std::string> out;
    char text[80];
    for (const muDS& v : values) {
        std::snprintf(text, sizeof text, "%g %u %lld", v.value, v.flags, v.time);
        out.push_back(text);
    }
    return out;
}

class fixture : public mb_master_test::fixture {
protected:
    struct check_row {
        const char* name;
        std::string body;
        std::string error;  // "" when the checks pass
        bool fatal = false;
    };
    // Each body loaded and checked on a fresh core: its first error.
    static void expect_checks(const std::vector<check_row>& rows) {
        for (const check_row& r : rows) {
            SCOPED_TRACE(r.name);
            bool fatal = false;
            tm_test_conf c;
            tm_reset_auto_name();
            EXPECT_EQ(c.run(mb_master_test::conf_xml(r.body, meter_sigs()), &fatal), r.error);
            EXPECT_EQ(fatal, r.fatal);
            mb_master_test::stop_channels(c);
        }
    }

    // Loads and checks the body with the meters' signals; the first error.
    std::string load(const std::string& body) { return run(body, meter_sigs()); }

    tm_pc6806* pc() { return named<tm_pc6806>("D"); }
    tm_ms1218c* ms() { return named<tm_ms1218c>("T"); }
    tm_ok_state* state(const std::string& id) {
        const auto it = conf.core.ok_states.find(id);
        return it == conf.core.ok_states.end() ? nullptr : it->second;
    }
    // Whether the device is registered as a consumer, under the key it uses.
    bool consumer(tm_meter_device* device) {
        return conf.core.pending.count(static_cast<const tm_meter_device*>(device)) != 0;
    }
    const void* key(tm_meter_device* device) { return static_cast<const tm_meter_device*>(device); }
};

}  // namespace meter_object_test
