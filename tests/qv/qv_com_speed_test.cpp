// Custom rates read back through termios2; the kernel's termios headers
// clash with the C library's, so this file uses only the kernel's.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "qv/qv_com.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

// A pty opened on both sides; -1 in slave when none could be made.
struct pty {
    int master = -1;
    int slave = -1;
    pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            return;
        slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    pty(const pty&) = delete;
    pty& operator=(const pty&) = delete;
};

}  // namespace

TEST(ComSpeed, CustomRateReadBack) {
    pty p;
    ASSERT_GE(p.slave, 0);
    struct termios2 probe;
    if (ioctl(p.slave, TCGETS2, &probe) != 0 && tm_test::under_emulation())
        GTEST_SKIP() << "the emulator does not pass termios2 through";
    for (int baud : {250000, 1000000, 31250}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(qv_com_speed_set(p.slave, baud), 0) << errno;
        struct termios2 t;
        ASSERT_EQ(ioctl(p.slave, TCGETS2, &t), 0);
        EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
        EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(baud));
        EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(baud));
    }
}

// Anything but a tty refuses the read of the settings.
TEST(ComSpeed, NotATtyFailsOnTheRead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    errno = 0;
    EXPECT_EQ(qv_com_speed_set(fds[0], 250000), 1);
    EXPECT_NE(errno, 0);
    close(fds[0]);
    close(fds[1]);
}
