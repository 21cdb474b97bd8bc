// Parameter files as the start-up reads them: any text must give a report and
// a map, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/tm_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tm_paths::reset();
    std::string report;
    tm_load_parameter_text(std::string(reinterpret_cast<const char*>(data), size), "pars_default.json",
                           report);
    return 0;
}
