#include "qv/qv_sys.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

namespace qvCODE {

std::string qv_StrError(int error_number) {
    char head[64];
    std::snprintf(head, sizeof head, ". strerror: %x (%u) ", static_cast<unsigned>(error_number),
                  static_cast<unsigned>(error_number));
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(error_number, buf, sizeof buf);
#else
    const char* text = strerror_r(error_number, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
    return std::string(head) + text;
}

void qv_backtrace(std::string& text) { text = "qv_backtrace not supported"; }

bool qv_PidAlive(int id) { return id != 0 && kill(id, 0) == 0; }

}  // namespace qvCODE
