#include "dnplib/contract.h"

#include <cstdio>
#include <cstdlib>

namespace dnp {

void contractFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assertion \"%s\" failed\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace dnp
