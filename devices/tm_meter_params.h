// The names of the 21 measured parameters of the PC6806 and MS1218C meters,
// indexed as in the engines' data records. Each unit that includes this
// header has its own constant copy.
#pragma once

constexpr int tm_meter_param_count = 21;
constexpr const char* tm_meter_param_names[tm_meter_param_count] = {
    "f",  "t",  "Ia", "Ua",  "Pa",  "Qa",  "Ib", "Ub", "Pb", "Qb", "Ic",
    "Uc", "Pc", "Qc", "Uab", "Ubc", "Uca", "U0", "I0", "P",  "Q"};
