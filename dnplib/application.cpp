#include "dnplib/application.h"

namespace dnp {

Application::Application(int* debugLevel, uint16_t address, uint8_t userNumber,
                         const DataLinkConfig& dataLinkConfig, EventInterface* events, TimerInterface* timers)
    : timers(timers),
      debugLevel(debugLevel),
      address(address),
      userNumber(userNumber),
      dataLink(dataLinkConfig, events),
      factory(events),
      events(events),
      strbuf{} {}

void Application::appendSized(Bytes& fragment, Stats& stats, const ObjectHeader& oh, const DnpObject& obj) {
    stats.logInfo("%s", oh.str(strbuf, sizeof strbuf));
    oh.encode(fragment);
    appendU16(fragment, static_cast<uint16_t>(obj.size()));
    obj.encode(fragment);
}

Application::~Application() {
    delete transport;
    transport = nullptr;
}

}  // namespace dnp
