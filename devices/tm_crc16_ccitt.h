// The CRC-16 table of the meter protocol engines: polynomial 0x1021, most
// significant bit first. Filled before main by this unit's static
// initialiser; the engines only read it.
#pragma once

#include <cstdint>

// Entry i is the CRC of the byte i with initial value 0. All zero until
// crc16_ccitt_table_init has run.
extern uint16_t crc16_ccitt_table[256];
// Fills the table on its first call only; later calls do nothing.
void crc16_ccitt_table_init();
