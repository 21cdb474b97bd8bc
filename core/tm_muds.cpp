#include "core/tm_muds.h"

#include <cmath>

namespace {

// Halves away from zero; 0 stays 0.
double round_to(double value, int decimals) {
    if (value == 0) return 0;
    const double f = std::pow(10.0, decimals);
    return value > 0 ? std::floor(value * f + 0.5) / f : std::ceil(value * f - 0.5) / f;
}

}  // namespace

bool muds_changed(unsigned char kind, int precision, const muDS& a, const muDS& b) {
    if (kind == 0 || kind == 1) {
        if (muds_int64(a.value) != muds_int64(b.value)) return true;
    } else if (kind == 2) {
        if (!(round_to(a.value, precision) == round_to(b.value, precision))) return true;
    } else {
        return true;
    }
    if ((a.flags ^ b.flags) & muds_carry_mask) return true;
    return (a.flags & aFORCE) != 0;
}
