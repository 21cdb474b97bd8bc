// Helpers of the tests that load IEC configuration objects from conf.xml
// documents on the fake core (tests/app/tm_test_conf.h): the channels that
// the checks create are stopped before the core goes.
#pragma once

#include <string>

#include "app/tm_canal.h"
#include "qv/qv_thread.h"
#include "tests/app/tm_test_conf.h"

namespace iec_test {

// Stops every channel of the loaded objects and waits for their threads.
inline void stop_channels(tm_test_conf& c) {
    for (tm_ref* r : c.core.objects) {
        if (tm_canal* ch = r->as_canal()) ch->stop();
    }
    qvCODE::qv_ThreadWaitAll(&c.core.threads, 0, 20000);
}

// The error of the document on a core of its own ("" when it passed);
// fatal, when given, gets the error's flag.
inline std::string error_of(const std::string& xml, bool* fatal = nullptr) {
    tm_test_conf c;
    const std::string e = c.run(xml, fatal);
    stop_channels(c);
    return e;
}

}  // namespace iec_test
