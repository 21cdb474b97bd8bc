#include "dnplib/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dnplib/contract.h"
#include "dnplib/prf.h"

namespace dnp {

namespace {

// The kernel's generator; /dev/urandom where getrandom is missing (old
// kernels). False when neither gives n octets.
bool systemRandom(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(p + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            break;
        }
    }
    if (got == n) return true;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    got = 0;
    while (got < n) {
        const ssize_t r = read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return got == n;
}

}  // namespace

void fillRandom(Bytes& q, int count) {
    uint8_t seed[16];
    // Challenges and session keys must not be predictable: no key without
    // an unpredictable seed.
    const bool seeded = systemRandom(seed, sizeof seed);
    DNP_ASSERT(seeded);
    const int n = count > 0 ? (count + 39) / 40 * 40 : 0;
    q.clear();
    if (n == 0) return;
    t_buff<unsigned char> out(static_cast<uint32_t>(n));
    prfFips186(seed, sizeof seed, out.data, n);
    q.append(out.data, static_cast<size_t>(count));
    std::memset(out.data, 0, out.size);
    std::memset(seed, 0, sizeof seed);
}

}  // namespace dnp
