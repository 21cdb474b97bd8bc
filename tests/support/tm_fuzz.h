// The check of the fuzz harnesses: a broken invariant aborts, which is what
// libFuzzer and the corpus replay report as a failure. Header-only, as
// harnesses link no test support library.
#pragma once

#include <cstdlib>

namespace tm_fuzz {

inline void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace tm_fuzz
