#include "muParser/tm_muds.h"

#include <cmath>

#include "qv/qv_file.h"

bool muds_changed(unsigned char kind, int precision, const muDS& a, const muDS& b) {
    if (kind == 0 || kind == 1) {
        if (muds_int64(a.value) != muds_int64(b.value)) return true;
    } else if (kind == 2) {
        if (!(qvCODE::qv_RoundTo(a.value, precision) == qvCODE::qv_RoundTo(b.value, precision))) return true;
    } else {
        return true;
    }
    if ((a.flags ^ b.flags) & muds_carry_mask) return true;
    return (a.flags & aFORCE) != 0;
}
