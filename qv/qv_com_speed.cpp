// Custom line rates through termios2. Kept apart from the rest of the serial
// transport: the kernel's termios headers clash with the C library's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "qv/qv_com.h"

namespace qvCODE {

int qv_com_speed_set(int fd, int baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return 1;
    // Both directions at the custom rate, also where the input rate field
    // held a code of its own.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(baud);
    t.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &t) != 0) return 2;
    return 0;
}

}  // namespace qvCODE
