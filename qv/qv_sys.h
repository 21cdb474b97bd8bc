// Operating-system services: error texts, process and thread liveness, child
// processes, the CPU load, the executable's path, disk space and file helpers.
#pragma once

#include <string>

namespace qvCODE {

// ". strerror: %x (%u) " with the number, followed by strerror of it.
std::string qv_StrError(int error_number);
// Leaves "qv_backtrace not supported" in text: no stack traces on this platform.
void qv_backtrace(std::string& text);
// True when id is non-zero and kill(id, 0) succeeds.
bool qv_PidAlive(int id);

}  // namespace qvCODE
