#include "qv/qv_exception.h"

#include "qv/qv_sys.h"

namespace qvCODE {

static std::string backtrace_text(const std::string& text) {
    std::string s = text;
    qv_backtrace(s);
    return s;
}

qv_exception_backtrace::qv_exception_backtrace(const std::string& text)
    : qv_exception(backtrace_text(text)) {}

}  // namespace qvCODE

std::string tm_exception_text(const qvCODE::qv_exception& e) {
    return e.what();
}
