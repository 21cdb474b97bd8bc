// Helpers of the Modbus server engine tests and fuzz harness: the server
// engine of each framing, a source with the four Modbus tables that records
// what the engine writes, and the framing of requests written independently
// of the engines (the bitwise CRC, plain LRC and MBAP of mb_test_support.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modbus/qvtm_mb_server.h"
#include "tests/modbus/mb_test_support.h"

namespace mb_server_test {

using mb_test::framing;

// A new server engine of the framing (for ASCII the text coder), owned by
// the caller.
inline qvCODE::qv_buf_parser* make_server(framing f, const tm_mb_params* params,
                                          qvCODE::qvtm_mb_source* source) {
    switch (f) {
        case framing::rtu:
            return new qvCODE::qvtm_mb_server_RTU(params, source);
        case framing::tcp:
            return new qvCODE::qvtm_mb_server_TCP(params, source);
        case framing::ascii:
            break;
    }
    return new qvCODE::qvtm_mb_server_coder_ASCII(params, source);
}

// The framed request or answer: RTU with its CRC, TCP with the MBAP header
// of the transaction, ASCII as its text.
inline std::vector<uint8_t> frame(framing f, const std::vector<uint8_t>& adu, uint16_t transaction = 1) {
    switch (f) {
        case framing::rtu:
            return mb_test::rtu(adu);
        case framing::tcp:
            return mb_test::mbap(transaction, adu);
        case framing::ascii:
            break;
    }
    return mb_test::text_bytes(mb_test::ascii(adu));
}

// The four tables of a device: 0 coils, 1 discrete inputs, 2 holding and
// 3 input registers, each with one value type. Reads walk consecutive
// addresses; writes need every address of the area.
struct fake_source : qvCODE::qvtm_mb_source {
    struct table {
        int type = 3;
        std::map<int, double> values;
    };
    table tables[4];
    struct t_write {
        int fn, address;
        std::vector<double> values;
    };
    std::vector<t_write> writes;

    static int read_table(int fn) { return fn >= 1 && fn <= 4 ? fn - 1 : 0; }
    static int write_table(int fn) { return fn == 6 || fn == 16 ? 2 : 0; }

    // count values from address in table t.
    void fill(int t, int type, int address, const std::vector<double>& values) {
        tables[t].type = type;
        for (size_t i = 0; i < values.size(); ++i)
            tables[t].values[address + static_cast<int>(i)] = values[i];
    }
    // Coils or inputs from the bytes of a read answer, bit 0 first.
    void fill_bits(int t, int address, int count, const std::vector<uint8_t>& bytes) {
        std::vector<double> v;
        for (int i = 0; i < count; ++i) v.push_back(bytes[static_cast<size_t>(i / 8)] >> (i % 8) & 1);
        fill(t, 1, address, v);
    }

    int check_write(int fn, int address, int count) override {
        const table& t = tables[write_table(fn)];
        if (count <= 0) return 0;
        for (int i = 0; i < count; ++i)
            if (!t.values.count(address + i)) return 0;
        return t.type;
    }
    void write(int fn, int address, int count, const double* values) override {
        writes.push_back(t_write{fn, address, std::vector<double>(values, values + count)});
        for (int i = 0; i < count; ++i) tables[write_table(fn)].values[address + i] = values[i];
    }
    int read(int fn, int& type, int address, int count, double* values) override {
        const table& t = tables[read_table(fn)];
        type = t.type;
        int n = 0;
        for (; n < count; ++n) {
            const auto it = t.values.find(address + n);
            if (it == t.values.end()) break;
            values[n] = it->second;
        }
        return n;
    }
};

}  // namespace mb_server_test
