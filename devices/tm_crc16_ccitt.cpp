#include "devices/tm_crc16_ccitt.h"

uint16_t crc16_ccitt_table[256];

static bool fill_table() {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        crc16_ccitt_table[i] = static_cast<uint16_t>(crc);
    }
    return true;
}

void crc16_ccitt_table_init() {
    static const bool filled = fill_table();
    (void)filled;
}

namespace {
struct tm_crc16_ccitt_init {
    tm_crc16_ccitt_init() { crc16_ccitt_table_init(); }
} const tm_crc16_ccitt;
}  // namespace
