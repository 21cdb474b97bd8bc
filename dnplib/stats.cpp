#include "dnplib/stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dnplib/contract.h"
#include "qv/qv_sys.h"

namespace dnp {

Stats::Stats()
    : name_{},
      buf_{},
      debugLevel_(nullptr),
      stationAddr_(0),
      basePointType_(0),
      x_(nullptr),
      num_(0),
      events_(nullptr) {}

Stats::Stats(const char* name, uint16_t stationAddr, int* debugLevel, Element* x, int num,
             EventInterface* events, int basePointType)
    : name_{},
      buf_{},
      debugLevel_(debugLevel),
      stationAddr_(stationAddr),
      basePointType_(basePointType),
      x_(x),
      num_(num),
      events_(events) {
    std::snprintf(name_, sizeof name_, "%s", name ? name : "");
    for (int i = 0; i < num_; ++i) {
        DNP_ASSERT(x[i].index == i);
        if (events_)
            events_->registerName(stationAddr_, i, x_[i].type + basePointType_, x_[i].name,
                                  x_[i].initialValue);
    }
    reset(-1);
}

void Stats::increment(int index) {
    const int num = num_;
    DNP_ASSERT(index < num);
    DNP_ASSERT(num > 0);
    ++x_[index].value;
    report(index);
}

void Stats::set(int index, uint32_t v) {
    const int num = num_;
    Element* x = x_;
    DNP_ASSERT(index < num);
    DNP_ASSERT(num > 0);
    DNP_ASSERT(x[index].value != v);
    x_[index].value = v;
    report(index);
}

void Stats::reset(int index) {
    const int num = num_;
    DNP_ASSERT(index < num);
    if (index == -1) {
        for (int i = 0; i < num_; ++i) x_[i].value = static_cast<uint32_t>(x_[i].initialValue);
    } else {
        x_[index].value = static_cast<uint32_t>(x_[index].initialValue);
    }
}

void Stats::report(int index) {
    const Element& e = x_[index];
    if (events_) events_->changePoint(stationAddr_, index, e.type + basePointType_, e.value, 0);
    const bool info = (e.type == COUNTER && basePointType_ != 12) || (e.type == STATE && e.value != 0);
    if (info)
        logInfo("%s = %u", e.name, e.value);
    else
        logWarn(false, "%s = %u", e.name, e.value);
}

int Stats::format(const char* tag, const char* fmt, va_list args) {
    int n = std::snprintf(buf_, sizeof buf_, "%s%s", name_, tag);
    if (n < 0) n = 0;
    if (n < LINE_SIZE) {
        const int m = std::vsnprintf(buf_ + n, sizeof buf_ - n, fmt, args);
        if (m > 0) n += m;
    }
    return n < LINE_SIZE ? n : LINE_SIZE;
}

void Stats::logInfo(const char* fmt, ...) {
    if (level() < 1) return;
    va_list args;
    va_start(args, fmt);
    format(" Info: ", fmt, args);
    va_end(args);
    if (events_) events_->logMessage(buf_);
}

void Stats::logWarn(bool withErrno, const char* fmt, ...) {
    const int saved = errno;
    if (level() < 0) return;
    va_list args;
    va_start(args, fmt);
    int n = format(" Warn: ", fmt, args);
    va_end(args);
    if (withErrno && n < LINE_SIZE) {
        std::snprintf(buf_ + n, sizeof buf_ - n, ": %s", qvCODE::qv_ErrorText(saved).c_str());
    }
    if (events_) events_->logError(buf_);
}

}  // namespace dnp
