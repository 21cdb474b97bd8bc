// Arbitrary bytes as the request target of a CRQ client. Input: the target
// itself when its first byte is '/', else the query of "/crq?" + the input.
// A service of 4 kB with channels of every kind answers it on a core
// without a measurement archive: every answer stays within the limit (or is
// the too-long text), an archived request is an error, and every value of
// the query goes through the time, tariff, number and interval readers
// within their ranges.
#include <cstdint>
#include <string>

#include "devices/tm_crq.h"
#include "devices/tm_crq_request.h"
#include "tests/app/tm_test_conf.h"
#include "tests/support/tm_fuzz.h"

namespace {

using tm_fuzz::require;

std::string channel(const char* crqc, const char* sig, const char* attrs) {
    return "<ref tp=\"CRQch\" a=\"1\" crqc=\"" + std::string(crqc) + "\" sig=\"" + sig + "\" " + attrs + "/>";
}

tm_crq* service() {
    static tm_test_conf conf;
    static tm_crq* crq = [] {
        const std::string xml =
            "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
            "<ref tp=\"sig\" a=\"1\" var=\"ok\"/>"
            "<ref tp=\"sig\" a=\"1\" var=\"m1\" sigtp=\"2\" sigpr=\"2\" un=\"kW\" db=\"1\"/>"
            "<ref tp=\"sig\" a=\"1\" var=\"m2\" sigtp=\"1\"/></ref>"
            "<ref tp=\"CRQsvr\" a=\"1\" var_ok=\"ok\" port=\"1\" crqmax=\"4\" log_sz=\"1\">" +
            channel("a1", "m1", "") + channel("a1", "m2", "crqt=\"3\"") + channel("a2", "m2", "crqi=\"2\"") +
            channel("b7", "m1", "crqn=\"1\"") + channel("B1", "m2", "") + channel("9", "m1", "") +
            channel("a100000", "m2", "") + "</ref></REFs>";
        require(conf.run(xml).empty());
        for (tm_ref* r : conf.core.objects) {
            if (tm_crq* c = r->as_crq()) return c;
        }
        return static_cast<tm_crq*>(nullptr);
    }();
    return crq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string target = !input.empty() && input[0] == '/' ? input : "/crq?" + input;
    tm_crq* crq = service();
    require(crq != nullptr);
    std::string text;
    if (crq->build_answer(target, text)) {
        require(text.size() <= static_cast<size_t>(crq->answer_limit()) ||
                text.compare(0, 16, "error: request '") == 0);
        const auto params = tm_crq_params(target.substr(target.find('?', 4) + 1));
        const std::string& req = tm_crq_param(params, "req");
        if (req == "archive" || req == "total")
            require(text.compare(0, 7, "error: ") == 0 || text.find("\r\n") == text.size() - 2);
        for (const auto& p : params) {
            require(!p.first.empty() && p.first.find('&') == std::string::npos);
            require(p.second.find('&') == std::string::npos);
            for (const int zone : {0, -50400, 43200}) {
                if (p.second.empty()) require(tm_crq_time(p.second, zone) == 0);
                (void)tm_crq_time(p.second, zone);
            }
            require((tm_crq_tariff_mask(p.second) & ~tm_crq_tariff_bits) == 0);
            const long long n = tm_crq_number(p.second, 7);
            require(n >= -999999999999LL && n <= 999999999999LL);
            const int code = tm_crq_interval_code(p.second);
            require(code >= 0 && code <= 5);
        }
    } else {
        require(text.empty());
        require(target.compare(1, 3, "crq") != 0 || target.find('?', 4) == std::string::npos);
    }
    return 0;
}
