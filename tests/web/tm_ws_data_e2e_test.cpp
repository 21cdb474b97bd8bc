// The web client's live data on the whole road: the real tm_gateway polls a
// register of the simulated Modbus device (demo/modbus_sim.py on Debian's
// pymodbus), writes a command signal back to it, calculates a signal that
// changes every second and archives them. npm's ws plays the web client on
// "tm_data": the opening message with the client settings, one message per
// {"OK":1}, values that follow their sources, a manual value whose status
// archive row names its user, a command that reaches the device, an
// acknowledgement that comes back; "tm_ti" answers history requests (of
// more than 10 000 rows: the first 10 000, then the close) and "tm_list"
// the events; headless chromium shows the values change.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv_time.h"
#include "tests/support/tm_test_sqlite.h"
#include "tests/web/tm_web_device.h"
#include "tests/web/tm_web_gateway.h"
#include "tests/web/tm_ws_items.h"

using namespace tm_web_test;
using tm_test::read_file;
using tm_test::wait_for;

namespace {

// users.xml: admin, and oper with the rights given.
void write_users(const std::string& prog, const std::string& rights) {
    tm_test::write_file(prog + "users.xml",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
                        "<user a=\"1\" n=\"admin\"/>\r\n<user a=\"1\" n=\"oper\" g=\"client\"/>\r\n"
                        "<group n=\"client\" r=\"" +
                            rights + "\"/>\r\n</MAIN>\r\n");
}

std::string conf(int port) {
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\">"
           "<ref tp=\"sig\" a=\"1\" var=\"tick\" nm=\"Секунды\" sigtp=\"1\" db=\"1\"><exp>_SEC</exp></ref>"
           "<ref tp=\"sig\" a=\"1\" var=\"reg\" nm=\"Регистр\" sigtp=\"1\" db=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"cmd\" nm=\"Уставка\" sigtp=\"1\" sigcmd=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"man\" nm=\"Ручной ввод\" db=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"okP\"/><ref tp=\"sig\" a=\"1\" var=\"okC\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"okM\"/></ref>"
           "<ref tp=\"INPUT\" a=\"1\"><ref tp=\"port\" a=\"1\" nm=\"PT\" var_ok=\"okP\" log_sz=\"100\" "
           "kpsz=\"1\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"CT\" var_ok=\"okC\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(port) +
           "\"/>"
           "<ref tp=\"MBclient\" a=\"1\" nm=\"MT\" var_ok=\"okM\" kp=\"1\" mbtp=\"2\" mbtin=\"500\" "
           "mbpause=\"100\" log_sz=\"100\">"
           "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\"><ref tp=\"MBRegR\" a=\"1\" sig=\"reg\" "
           "mbn=\"0\"/></ref>"
           "<ref tp=\"MBRegTU\" a=\"1\" sig=\"cmd\" mbrt=\"3\" mbfn=\"6\" mbn=\"5\"/>"
           "</ref></ref></ref>"
           "<ref tp=\"clientPars\" a=\"1\" clmenu=\"1\" clsleep=\"60\">"
           "<ref tp=\"clientUser\" a=\"1\" cluser=\"oper\"/>"
           "<ref tp=\"clientBtn\" a=\"1\" sig=\"cmd\" clbtntp=\"1\"/>"
           "<ref tp=\"clientSch\" a=\"1\" sig=\"tick\" clsch=\"Схема\"/></ref></REFs>";
}

// The value items of a name in the messages, in order.
std::vector<std::string> items_named(const std::vector<std::string>& messages, const std::string& name) {
    std::vector<std::string> out;
    for (size_t m = 1; m < messages.size(); ++m) {
        for (const std::string& i : items_of(messages[m])) {
            if (item_name(i) == name) out.push_back(i);
        }
    }
    return out;
}

class DataRoad : public WebGateway {
protected:
    void SetUp() override {
        WebGateway::SetUp();
        if (IsSkipped()) return;
        if (!modbus_device::available(tmp)) GTEST_SKIP() << "Debian's python3-pymodbus is missing";
        ASSERT_TRUE(modbus.start(R"({"hr": [1234, 0, 0, 0, 0, 0]})")) << read_file(tmp.file("sim/sim.err"));
        lay_out_web("");
        copy_test_pages();
        tm_test::write_file(prog + "conf.xml", conf(modbus.port));
        // oper: the web client, manual values and commands, history and
        // events, acknowledgements.
        write_users(prog, "22,3,4,5,6");
        qvCODE::qv_MkDirs((tmp.path() + "/card/tm_db/").c_str());
        start();
    }

    // The messages that the web client has received so far.
    std::vector<std::string> received() const {
        return talk_lines(read_file(tmp.file("client.out"))).messages;
    }

    modbus_device modbus{tmp.file("sim")};
};

TEST_F(DataRoad, TheWebClientsLiveDataHistoryAndEvents) {
    const std::string id = session("oper", k_oper_hash, 1);
    ASSERT_FALSE(id.empty());
    const pid_t client = talk_async("tm_data",
                                    {{0, id + "*client#"},
                                     {3000, R"({"set":{"cmd":"H","vls":[["man","1",""]]}})"},
                                     {3500, R"({"set":{"vls":[["cmd","77",""]]}})"},
                                     {4000, R"({"cvit":["man"]})"}},
                                    {"--ok", "--for", "9000"}, tmp.file("client.out"));
    ASSERT_GT(client, 0);
    // The register follows the device.
    auto reg_is = [&](const std::string& v) {
        const std::vector<std::string> regs = items_named(received(), "reg");
        return !regs.empty() && item_value(regs.back()) == v;
    };
    ASSERT_TRUE(wait_for([&] { return reg_is("1234"); }, 8000)) << read_file(tmp.file("client.out"));
    modbus.set_holding(0, 4321);
    const auto set_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for([&] { return reg_is("4321"); }, 5000));
    const long long followed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set_at)
            .count();
    // A poll (100 ms apart), NEWS (500 ms) and the client's next message.
    EXPECT_LT(followed_ms, 2500);
    // The command reaches the device.
    EXPECT_TRUE(wait_for([&] { return modbus.holding(5) == 77; }, 8000)) << modbus.holding(5);
    EXPECT_EQ(tm_test::wait_exit(client, 20000), 0);

    const std::vector<std::string> messages = received();
    ASSERT_GT(messages.size(), 5u);
    EXPECT_EQ(messages[0].compare(0, 7, "{\"VER\":"), 0);
    EXPECT_NE(
        messages[0].find(",\"clientPars\":[{\"options\":{\"clmenu\":1,\"clbtns\":0,\"clkiosk\":0,"
                         "\"clconmenu\":0,\"clsleep\":60},\"users\":[\"oper\"],"
                         "\"buttons\":[{\"sig\":\"cmd\",\"tpbtn\":\"1\"}],"
                         "\"schemes\":[{\"sig\":\"tick\",\"sigX\":\"\",\"sigY\":\"\",\"nm\":\"Схема\"}]}]}"),
        std::string::npos)
        << messages[0];
    // The calculated signal changes every second; its first item describes
    // it, the others carry its value and quality.
    const std::vector<std::string> ticks = items_named(messages, "tick");
    ASSERT_GE(ticks.size(), 4u);
    EXPECT_NE(ticks[0].find(",{\"d\":1,\"n\":\"Секунды\"}]"), std::string::npos) << ticks[0];
    std::set<std::string> seconds;
    for (const std::string& t : ticks) seconds.insert(item_value(t));
    EXPECT_GE(seconds.size(), 5u);
    const std::vector<std::string> regs = items_named(messages, "reg");
    EXPECT_NE(regs[0].find("{\"d\":1,\"n\":\"Регистр\"}"), std::string::npos) << regs[0];
    // The manual value, with its hand and replacement letters.
    const std::vector<std::string> man = items_named(messages, "man");
    ASSERT_FALSE(man.empty());
    EXPECT_EQ(item_value(man.back()), "1");
    EXPECT_NE(man.back().find(",\"hn"), std::string::npos) << man.back();
    // The acknowledgement comes back in the user's list.
    const std::vector<std::string> acks = items_named(messages, "*");
    ASSERT_FALSE(acks.empty());
    EXPECT_NE(acks.back().find("[\"man\","), std::string::npos) << acks.back();

    // History with an end: the rows, then the close.
    const long long now = qvCODE::qv_NowMs();
    const talk_result history = talk("tm_ti", {{0, id + "*100;" + std::to_string(now - 60000) + ";" +
                                                       std::to_string(now + 1000) + ";reg,tick#"}});
    EXPECT_EQ(history.close_code, 1000);
    std::string rows;
    for (const std::string& m : history.messages) rows += m;
    EXPECT_NE(rows.find("#reg;"), std::string::npos) << rows;
    EXPECT_NE(rows.find("#tick;"), std::string::npos) << rows;
    // Without an end: the rows of the last minute, then live lines.
    const talk_result live = talk("tm_ti", {{0, id + "*100;60000;;tick#"}}, {"--for", "3500"});
    ASSERT_GE(live.messages.size(), 2u) << "rows, then live lines";
    size_t live_lines = 0;
    for (size_t i = 1; i < live.messages.size(); ++i)
        live_lines += live.messages[i].find("#tick;") != std::string::npos;
    EXPECT_GT(live_lines, 0u) << ::testing::PrintToString(live.messages);
    EXPECT_EQ(live.close_code, 0) << "still open when the client left";

    // The events of the status archive: the manual value by its user.
    const talk_result events = talk("tm_list", {{0, id + "*1;100;;;;;;;man;#"}}, {"--for", "1500"});
    ASSERT_FALSE(events.messages.empty());
    EXPECT_NE(events.messages[0].find("oper"), std::string::npos) << events.messages[0];

    // A browser on the client page sees the values change.
    const std::string missing = browser_missing();
    if (missing.empty()) {
        std::map<std::string, std::string> steps = browse("http", "tick");
        EXPECT_EQ(steps["error"], "");
        EXPECT_EQ(steps["client_data"], "data client");
        const std::string values = steps["client_values"];
        const size_t space = values.find(' ');
        ASSERT_NE(space, std::string::npos) << values;
        EXPECT_NE(values.substr(0, space), values.substr(space + 1));
    }

    // Still serving, and no data connection went wrong on the way.
    EXPECT_EQ(get("/").code, "200");
    EXPECT_EQ(web_log().find(" | ERR | tm_"), std::string::npos) << web_log();
    stop();
    // The manual value's row (the acknowledgement has one of its own).
    EXPECT_EQ(tm_test::sqlite(tmp.path() + "/card/tm_db/ts/ts.sqlite",
                              "SELECT fVL || ' ' || fUN FROM vMESdt WHERE fVR = 'man' AND (fST & 16) <> 0;"),
              "1.0 oper\n");
    if (!missing.empty()) GTEST_SKIP() << missing;
}

// 200 archived signals that change at every time step (10 times a second):
// an archive of more than 10 000 rows within a few seconds.
class LongHistory : public WebGateway {
protected:
    void SetUp() override {
        WebGateway::SetUp();
        if (IsSkipped()) return;
        lay_out_web("");
        copy_test_pages();
        std::string sigs;
        for (int i = 0; i < 200; ++i) {
            sigs += "<ref tp=\"sig\" a=\"1\" var=\"f" + std::to_string(i) +
                    "\" sigtp=\"1\" db=\"1\"><exp>_mSEC</exp></ref>";
            names += (i ? "," : "") + std::string("f") + std::to_string(i);
        }
        tm_test::write_file(prog + "conf.xml", "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">" +
                                                   sigs + "</ref></REFs>");
        write_users(prog, "22,5");
        qvCODE::qv_MkDirs((tmp.path() + "/card/tm_db/").c_str());
        start();
    }

    std::string names;
};

TEST_F(LongHistory, TheFirst10000RowsThenTheClose) {
    const std::string id = session("oper", k_oper_hash, 1);
    const long long from = qvCODE::qv_NowMs();
    // Asked for more than one answer holds, until the archive has that many.
    size_t rows = 0;
    talk_result answer;
    for (int attempt = 0; attempt < 15 && rows < 10000; ++attempt) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long long to = qvCODE::qv_NowMs();
        answer =
            talk("tm_ti",
                 {{0, id + "*20000;" + std::to_string(from) + ";" + std::to_string(to) + ";" + names + "#"}});
        std::string text;
        for (const std::string& m : answer.messages) text += m;
        rows = 0;
        for (size_t at = 0; at < text.size();) {
            const size_t hash = text.find('#', at);
            if (hash == std::string::npos) break;
            if (text.compare(at, 4, "INF;") != 0) ++rows;
            at = hash + 1;
        }
    }
    EXPECT_EQ(rows, 10000u);
    EXPECT_EQ(answer.close_code, 1000);
    EXPECT_EQ(get("/").code, "200");
}

}  // namespace
