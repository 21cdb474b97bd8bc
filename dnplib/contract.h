// Contract checks of the DNP3 stack: a broken promise of the program's own
// code (never of received bytes) stops the program with the failed condition,
// in every build type, since the stack's callers rely on it.
#pragma once

namespace dnp {

[[noreturn]] void contractFailed(const char* condition, const char* file, int line);

}  // namespace dnp

#define DNP_ASSERT(cond) ((cond) ? static_cast<void>(0) : ::dnp::contractFailed(#cond, __FILE__, __LINE__))
