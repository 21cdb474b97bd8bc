// Golden frames of the Mercury tests, written out by hand from the frame
// layout for the test meter at address 37 (0x25); their CRC-16/MODBUS was
// computed apart from the engine and the tests (low byte first).
#pragma once

namespace mercury_golden {

// The test request; the same bytes are the status answer 0.
inline constexpr const char* k_test = "25 00 1B 20";
inline constexpr const char* k_status_80 = "25 80 1A 80";
// Level 2, password "123456".
inline constexpr const char* k_open = "25 01 02 31 32 33 34 35 36 AA 44";
inline constexpr const char* k_parameters = "25 08 01 A6 0B";
// Serial 12345678, made 15.06.23, software 07.01.00, constant code 4.
inline constexpr const char* k_parameters_answer = "25 0C 22 38 4E 0F 06 17 07 01 00 00 04 00 00 00 00 A0 AE";
// 03:00:00 local.
inline constexpr const char* k_correction = "25 03 0D 00 00 03 01 83";
// Friday 01.03.2024 03:00:00, no summer time.
inline constexpr const char* k_setting = "25 03 0C 00 00 03 05 01 03 24 00 3F 28";
inline constexpr const char* k_freeze = "25 03 08 61 3D";
inline constexpr const char* k_freeze_time = "25 08 14 E0 84 62";
// Friday 01.03.2024 03:00:05.
inline constexpr const char* k_freeze_time_answer = "25 05 00 03 05 01 03 24 00 4A 91";
inline constexpr const char* k_group_p = "25 08 14 00 85 EA";
// P 1234.56, Pa -100.00, Pb all FF (0), Pc 0.
inline constexpr const char* k_group_p_answer = "25 01 00 40 E2 00 80 10 27 FF FF FF FF 00 00 00 00 D4 6E";
inline constexpr const char* k_group_u = "25 08 14 10 84 26";
// Ua 220.15, Ub three FF (0xFFFFFF / 100), Uc 230.00.
inline constexpr const char* k_group_u_answer = "25 00 FF 55 FF FF FF 00 D8 59 81 49";
inline constexpr const char* k_profile_last = "25 08 13 26 06";
// Energy for the month of April (array 3, month 4), tariff 0.
inline constexpr const char* k_energy_april = "25 05 34 00 0D E9";

// A fresh engine's first cycle with the groups of P and U and the clock
// correction due: test, open, parameters, correction, freeze, freeze time,
// both groups.
inline constexpr const char* k_first_cycle = R"(
<== 25 00 1B 20
--> 25 00 1B 20
<== 25 01 02 31 32 33 34 35 36 AA 44
--> 25 00 1B 20
<== 25 08 01 A6 0B
--> 25 0C 22 38 4E 0F 06 17 07 01 00 00 04 00 00 00 00 A0 AE
<== 25 03 0D 00 00 03 01 83
--> 25 00 1B 20
<== 25 03 08 61 3D
--> 25 00 1B 20
<== 25 08 14 E0 84 62
--> 25 05 00 03 05 01 03 24 00 4A 91
<== 25 08 14 00 85 EA
--> 25 01 00 40 E2 00 80 10 27 FF FF FF FF 00 00 00 00 D4 6E
<== 25 08 14 10 84 26
--> 25 00 FF 55 FF FF FF 00 D8 59 81 49
)";

}  // namespace mercury_golden
