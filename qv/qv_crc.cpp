#include "qv/qv_crc.h"

#include <array>
#include <cstddef>

namespace qvCODE {

namespace {

// The two 256-entry tables of the Modbus protocol's table-driven CRC: for
// the index i = (high CRC byte ^ data byte), hi[i] is XORed into the next
// high byte together with the old low byte, lo[i] becomes the next low byte. Made
// at compile time from the polynomial, so they exist before any static
// initialiser runs.
struct crc_tables {
    std::array<uint8_t, 256> hi{};
    std::array<uint8_t, 256> lo{};
};

constexpr crc_tables make_tables() {
    crc_tables t;
    for (int i = 0; i < 256; ++i) {
        unsigned crc = static_cast<unsigned>(i);
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        // The protocol's "high" register holds the CRC's low byte.
        t.hi[static_cast<size_t>(i)] = static_cast<uint8_t>(crc & 0xFF);
        t.lo[static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> 8);
    }
    return t;
}

constexpr crc_tables tables = make_tables();

const char hex_digits[] = "0123456789ABCDEF";

uint8_t nibble(char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10) & 0x0F;
}

}  // namespace

uint16_t qv_Crc16Modbus(const uint8_t* data, int n) {
    uint8_t hi = 0xFF;
    uint8_t lo = 0xFF;
    for (int i = 0; i < n; ++i) {
        const uint8_t index = hi ^ data[i];
        hi = lo ^ tables.hi[index];
        lo = tables.lo[index];
    }
    return static_cast<uint16_t>(hi << 8 | lo);
}

uint8_t qv_Lrc8(const uint8_t* data, int n) {
    uint8_t sum = 0;
    for (int i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return static_cast<uint8_t>(-sum);
}

void qv_Sum8(uint8_t* sum, const uint8_t* first, const uint8_t* last) {
    uint8_t s = 0;
    for (const uint8_t* p = first; p <= last; ++p) s = static_cast<uint8_t>(s + *p);
    *sum = s;
}

void qv_HexByte(char* out, uint8_t byte) {
    out[0] = hex_digits[byte >> 4];
    out[1] = hex_digits[byte & 0x0F];
}

uint8_t qv_HexPair(const char* text) {
    return static_cast<uint8_t>(nibble(text[0]) << 4 | nibble(text[1]));
}

}  // namespace qvCODE
