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

Application::~Application() {
    delete transport;
    transport = nullptr;
}

}  // namespace dnp
