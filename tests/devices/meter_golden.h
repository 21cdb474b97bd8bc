// Golden frames of the meter tests, written out by hand from the frame
// layout (their CRCs computed by the bitwise form of the test support, never
// by the engines).
#pragma once

#include <cstdint>

namespace meter_golden {

inline constexpr const char* k_pc_identify = "05 64 00 00 01 00 08 00 00 00 00 00 00 00 00 00 CD A4";
inline constexpr const char* k_pc_outputs_off = "05 64 00 00 01 00 05 00 00 00 00 00 9C 39 00 00 37 66";
inline constexpr const char* k_pc_data_a = "05 64 00 00 01 00 07 01 00 00 00 00 00 00 00 00 60 88";
// A device without registers asks for no group.
inline constexpr const char* k_pc_data_none = "05 64 00 00 01 00 07 00 00 00 00 00 00 00 00 00 4D BB";
// After the telecontrol request its bytes 12-13 stay.
inline constexpr const char* k_pc_data_all = "05 64 00 00 01 00 07 87 A0 00 00 00 9C 39 00 00 EB EC";
inline constexpr const char* k_pc_output_1 = "05 64 00 00 01 00 05 01 00 00 00 00 9C 39 00 00 1A 55";
inline constexpr const char* k_ms_identify = "05 64 00 00 02 00 08 00 00 00 00 00 00 00 00 00 44 41";
inline constexpr const char* k_ms_count = "05 64 00 00 02 00 88 00 00 00 00 00 00 00 00 00 05 D6";
inline constexpr const char* k_ms_data = "05 64 00 00 02 00 89 01 00 00 00 00 00 00 00 00 C2 CA";

// ПЦ6806-02/3, submodule 4, software 5, serial 7 and 12345.
inline constexpr const char* k_pc_identity = "05 64 0E 00 01 00 68 06 02 31 40 05 00 07 39 30 C6 E6";
// Ten bytes of zeros: no group, or the payload of a device without any.
inline constexpr const char* k_pc_zeros = "05 64 0E 00 01 00 00 00 00 00 00 00 00 00 00 00 52 A9";
// Phase A only: I 5000, U 2200, P -1000, Q 500, two bytes of padding.
inline constexpr const char* k_pc_phase_a = "05 64 0E 00 01 00 88 13 98 08 18 FC F4 01 00 00 85 75";
// Every group (L 54, four blocks): phases A to C, the state group (period
// 49152, outputs 05, inputs A3, t 781), P -123456 and Q 654321, then Uab
// 3810, Ubc 3805, Uca 3800, I0 25, U0 12.
inline constexpr const char* k_pc_all =
    "05 64 36 00 01 00 88 13 98 08 18 FC F4 01 E8 03 23 C5 A2 08 D0 07 D4 FE 00 00 8E 08 00 00 00 00 B8 14 "
    "00 C0 05 A3 00 00 00 0D 03 00 C0 1D FE F1 F7 01 FB 09 E2 0E DD 0E D8 0E 19 00 0C 00 56 C8";
inline constexpr uint32_t k_all_groups = 0x1 | 0x2 | 0x4 | 0x80 | 0x2000 | 0x8000;
// МС1218Ц, hardware 3, software 4, serial 9 and 10000.
inline constexpr const char* k_ms_identity = "05 64 0E 00 02 00 12 18 03 04 00 00 00 09 10 27 AD 3B";
inline constexpr const char* k_ms_count_8 = "05 64 0E 00 02 00 08 00 00 00 00 00 00 00 00 00 6E 4B";
inline constexpr const char* k_ms_count_0 = "05 64 0E 00 02 00 00 00 00 00 00 00 00 00 00 00 DB 4C";
inline constexpr const char* k_ms_count_129 = "05 64 0E 00 02 00 81 00 00 00 00 00 00 00 00 00 70 F4";
// Eight channels (L 21, two blocks): 21.5, -0.5, 0, 100.0625, then zeros;
// channels 0, 1 and 3 valid.
inline constexpr const char* k_ms_eight =
    "05 64 15 00 02 00 58 01 F8 FF 00 00 41 06 00 00 79 64 00 00 00 00 00 00 0B 11 E7";

}  // namespace meter_golden
