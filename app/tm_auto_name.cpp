/*
 * Serves numbered names from one process-wide count that can be reset.
 */
#include "app/tm_auto_name.h"

namespace {
unsigned auto_name_counter = 0;
}  // namespace

std::string tm_next_auto_name() {
    return "_" + std::to_string(++auto_name_counter);
}

void tm_reset_auto_name() {
    auto_name_counter = 0;
}
