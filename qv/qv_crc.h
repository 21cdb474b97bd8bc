// Frame checks and the hexadecimal text coding of the serial protocols: the
// Modbus CRC-16, the Modbus ASCII LRC, the plain 8-bit sum (DCON, FT1.2) and
// two-character hex pairs. Used by the Modbus engines and by every other
// driver that frames with these checks (meters, modems, scripts).
#pragma once

#include <cstdint>

namespace qvCODE {

// CRC-16/MODBUS (initial value 0xFFFF, reflected polynomial 0xA001) of the n
// bytes, packed in transmission order: the high half holds the byte sent
// first (the CRC's low byte), the low half the byte sent second. Senders
// append result >> 8, then result & 0xFF; "123456789" gives 0x374B, i.e. the
// CRC 0x4B37 sent as 37 4B. n below 1 gives 0xFFFF.
uint16_t qv_Crc16Modbus(const uint8_t* data, int n);

// Modbus ASCII LRC: the two's complement of the 8-bit sum of the n bytes.
uint8_t qv_Lrc8(const uint8_t* data, int n);

// *sum = the sum modulo 256 of the bytes from first to last inclusive; 0 when
// last lies before first.
void qv_Sum8(uint8_t* sum, const uint8_t* first, const uint8_t* last);

// Writes the byte as two upper-case hex digits at out (no terminating zero).
void qv_HexByte(char* out, uint8_t byte);
// The byte of the two hex digits at text ("0"-"9", "A"-"F"). Other characters
// are not checked and give a meaningless byte; the frame check behind the
// text catches them.
uint8_t qv_HexPair(const char* text);

}  // namespace qvCODE
