// Signal definitions as conf.xml brings them: any document must load and
// check to a result or a configuration error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/tm_sig.h"
#include "tests/app/tm_test_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tm_test::conf_builder conf;
    conf.only_tags = {"SIGS", "vol", "sig", "sigClass", "sigClPar", "folder"};
    conf.run(std::string(reinterpret_cast<const char*>(data), size));
    std::string text;
    for (const auto& entry : conf.core.signals) entry.second->expression_text(text);
    return 0;
}
