// The names of the 21 measured parameters of the PC6806 and MS1218C meters,
// indexed as in the engines' data records, and the PC6806 data group that
// carries each. Each unit that includes this header has its own constant
// copy.
#pragma once

#include <cstdint>

constexpr int tm_meter_param_count = 21;
constexpr const char* tm_meter_param_names[tm_meter_param_count] = {
    "f",  "t",  "Ia", "Ua",  "Pa",  "Qa",  "Ib", "Ub", "Pb", "Qb", "Ic",
    "Uc", "Pc", "Qc", "Uab", "Ubc", "Uca", "U0", "I0", "P",  "Q"};
// The request-mask bit of the group that carries each parameter: phases A,
// B and C 0x1, 0x2, 0x4, the state group 0x80, total powers 0x2000, line
// values 0x8000.
constexpr uint32_t tm_meter_param_groups[tm_meter_param_count] = {
    0x80, 0x80, 0x1, 0x1,    0x1,    0x1,    0x2,    0x2,    0x2,    0x2,   0x4,
    0x4,  0x4,  0x4, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x2000, 0x2000};
