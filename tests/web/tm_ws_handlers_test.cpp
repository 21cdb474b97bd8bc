// The connections of the data sub-protocols over a core with fake archives:
// "tm_ti" and "tm_list" check their rights and sizes and follow the
// archive's answers, "tm_send" carries a watched log and backup progress,
// and "tm_data" sends its opening message and cleans up after itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "tests/web/tm_ws_data_test.h"

using namespace tm_web_test;
using strings = std::vector<std::string>;

namespace {

// The class "sost" stands before "avar" on purpose of the test: the opening message must list them
// in name order, not in this one. "sost" has no cltxtQf and no level, so its entry must come
// without "Qf" and "pars". Its &quot; becomes a plain quote once the XML is read and has to be
// escaped again in the JSON.
const char* const k_signals =
    "<ref tp=\"sig\" a=\"1\" var=\"A\"/>"
    "<ref tp=\"sigClass\" a=\"1\" clnm=\"sost\" cltp=\"Положение &quot;Q&quot;\" cltxt0=\"откл\" "
    "cltxt1=\"вкл\"/>"
    "<ref tp=\"sigClass\" a=\"1\" clnm=\"avar\" cltp=\"Аварийный\" cltxt0=\"норма\" cltxt1=\"АВАРИЯ\" "
    "cltxtQf=\"недост\"><ref tp=\"sigClPar\" a=\"1\" clvl=\"1\" clack=\"1\"/></ref>";
// Of the options clsleep alone is given, so the expected text in the opening message test shows
// the others as 0.
const char* const k_client_pars =
    "<ref tp=\"clientPars\" a=\"1\" clsleep=\"10\"><ref tp=\"clientUser\" a=\"1\" cluser=\"Иван\"/></ref>";

// The fixture of the tests that need both fakes: after SetUp, fake_ti answers the history queries
// and fake_ts the event queries.
class Handlers : public WebCore {
protected:
    // The loading is done here and not in a constructor because load() uses ASSERT_EQ, and a fatal
    // failure in SetUp keeps the test body from running on a half-made core. The client parameters
    // are passed as "after", which puts them beside the SIGS section instead of inside it.
    void SetUp() override { load(k_signals, k_client_pars); }
};

TEST_F(Handlers, HistoryNeedsRight5AndAShortRequest) {
    const std::string ok_request = "1;1709251200000;1709254800000;A";
    struct row {
        const char* name;
        const char* user;
        std::string tail;  // after "<session>*"
        const char* output;
        int status;
        strings calls;
    } rows[] = {
        {"without right 5", "r4", ok_request + "#", "30#ERR - Для выполнения нет прав.", -1, {}},
        {"over 10000 bytes", "r5", std::string(10000, 'x') + "#", "", -1, {}},
        {"no '#' yet waits", "r5", ok_request, "", 0, {}},
        {"a request", "r5", ok_request + "#", "", 0, {"history " + ok_request}},
        {"up to the last '#'", "r5", "a#b#c", "", 0, {"history a#b"}},
    };
    // Each row gets its own connection, and taken_calls() empties the list, so a row sees its own
    // calls alone. The size row's tail is 10000 characters and the '#', 10001 bytes in all. An
    // empty call list proves that a refused or unfinished request did not reach the archive.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_ws_protocol_TI* c = connect<tm_ws_protocol_TI>(1);
        send(*c, session(r.user) + "*" + r.tail);
        EXPECT_EQ(take(*c), r.output);
        EXPECT_EQ(status_of(*c), r.status);
        EXPECT_EQ(fake_ti->taken_calls(), r.calls);
        drop(c);
        // Deleting the connection must tell the archive exactly once, even when its request was
        // refused and no query was made.
        EXPECT_EQ(fake_ti->taken_calls(), strings{"remove"});
    }
    // A refused query closes.
    fake_ti->history_ok = false;
    tm_ws_protocol_TI* c = connect<tm_ws_protocol_TI>(1);
    send(*c, session("r5") + "*" + ok_request + "#");
    EXPECT_EQ(status_of(*c), -1);
}

// The number beside a scripted chunk is what next_history_chunk returns: 1 ends the answer and
// closes the connection, 0 leaves it open for live lines.
TEST_F(Handlers, HistoryFollowsTheArchivesChunksAndLiveLines) {
    // A request with an end: its one chunk completes the answer.
    fake_ti->chunks = {{"A;1;100;5;0#", 1}};
    tm_ws_protocol_TI* c = connect<tm_ws_protocol_TI>(1);
    send(*c, session("r5") + "*1;;;A");
    EXPECT_EQ(fake_ti->taken_calls(), strings{}) << "waits for its '#'";
    send(*c, "#");
    EXPECT_EQ(fake_ti->taken_calls(), strings{"history 1;;;A"});
    EXPECT_EQ(c->input, nullptr) << "later input is dropped";
    c->step();
    EXPECT_EQ(take(*c), "A;1;100;5;0#");
    EXPECT_EQ(status_of(*c), -1) << "complete: the connection closes once that is sent";

    // A live request: the rows, then what waits for the connection, until
    // the archive has no entry for it.
    fake_ti->chunks = {{"A;1;100;5;0#", 0}};
    c = connect<tm_ws_protocol_TI>(1);
    send(*c, session("r5") + "*1;3600000;;A#");
    c->step();
    EXPECT_EQ(take(*c), "A;1;100;5;0#");
    EXPECT_EQ(status_of(*c), 0);
    fake_ti->waiting = "A;1;200;6;0#";
    c->step();
    // take_output clears what it hands over, so two steps give the line once. An empty answer
    // while the entry exists is no reason to close.
    c->step();
    EXPECT_EQ(take(*c), "A;1;200;6;0#");
    EXPECT_EQ(status_of(*c), 0);
    // query_history set has_entry when the request was accepted; clearing it makes take_output
    // return false, which ends the connection.
    fake_ti->has_entry = false;
    c->step();
    EXPECT_EQ(status_of(*c), -1);
}

// Unlike a history connection, which answers with an error text and closes, this one ignores both
// the request in its first message and a later one.
TEST_F(Handlers, EventListsWithoutRight5GetNothingAndStayOpen) {
    tm_ws_protocol_LIST* c = connect<tm_ws_protocol_LIST>(2);
    send(*c, session("r4") + "*1;10#");
    send(*c, "1;10#");
    EXPECT_EQ(take(*c), "");
    EXPECT_EQ(status_of(*c), 0);
    EXPECT_EQ(fake_ts->taken_calls(), strings{});

    struct row {
        const char* name;
        std::string tail;
        bool events_ok;
        const char* output;
        int status;
        strings calls;
    } rows[] = {
        {"a request up to its first '#'", "1;10#2#", true, "events#", 0, {"events 1;10"}},
        {"a refused one closes", "1;10#", false, "", -1, {"events 1;10"}},
        {"over 10000 bytes", std::string(10001, 'x'), true, "", -1, {}},
    };
    // The request ends at the first '#': "1;10#2#" asks for "1;10". A history request runs to the
    // last one, where "a#b#c" asks for "a#b".
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_ts->events_ok = r.events_ok;
        c = connect<tm_ws_protocol_LIST>(2);
        send(*c, session("r5") + "*" + r.tail);
        EXPECT_EQ(take(*c), r.output);
        EXPECT_EQ(status_of(*c), r.status);
        EXPECT_EQ(fake_ts->taken_calls(), r.calls);
        drop(c);
        EXPECT_EQ(fake_ts->taken_calls(), strings{"remove"});
    }
}

TEST_F(Handlers, EventListsFollowTheArchiveUntilTooMuchWaits) {
    tm_ws_protocol_LIST* c = connect<tm_ws_protocol_LIST>(2);
    send(*c, session("r5") + "*1;10#");
    EXPECT_EQ(take(*c), "events#");
    fake_ts->waiting = "A;1;#";
    c->step();
    EXPECT_EQ(take(*c), "A;1;#");
    // Output that the client does not take: past 1024000 bytes the next
    // notice closes the connection without sending.
    fake_ts->waiting = std::string(1024000, 'e');
    c->step();
    EXPECT_EQ(status_of(*c), 0);
    // The size is tested before the new text is added. With 1024000 bytes held, "x" is still taken
    // and makes 1024001; the step for "y" then finds more than the limit and closes with -2.
    fake_ts->waiting = "x";
    c->step();
    EXPECT_EQ(status_of(*c), 0) << "exactly 1024000 bytes still take more";
    fake_ts->waiting = "y";
    c->step();
    EXPECT_EQ(status_of(*c), -2);
    // Without an entry in the archive the connection closes.
    c = connect<tm_ws_protocol_LIST>(2);
    send(*c, session("r5") + "*1;10#");
    // This has to follow the request, because query_events sets has_entry again when it accepts
    // one.
    fake_ts->has_entry = false;
    c->step();
    EXPECT_EQ(status_of(*c), -1);
}

class NoArchives : public WebCore {
protected:
    // Without the factory no fakes are made: fake_ts and fake_ti stay null and must not be used in
    // these tests.
    void SetUp() override { load(k_signals, "", false); }
};

// The user holds right 5, so a close cannot come from a missing right; it comes from there being
// no archive to ask.
TEST_F(NoArchives, HistoryAndEventsClose) {
    tm_ws_protocol* ti = connect<tm_ws_protocol_TI>(1);
    tm_ws_protocol* list = connect<tm_ws_protocol_LIST>(2);
    for (tm_ws_protocol* c : {ti, list}) {
        send(*c, session("r5") + "*1;10#");
        EXPECT_EQ(status_of(*c), -1);
    }
}

// A "tm_send" connection whose commands are done: it drains.
class drained_send : public tm_ws_protocol_SEND {
public:
    using tm_ws_protocol_SEND::tm_ws_protocol_SEND;
    // Sets the handler directly, so that draining can be tested without running a command first.
    void drain() { handler_ = &tm_ws_protocol_SEND::on_drain; }
};

TEST_F(Handlers, SendCarriesAWatchedLogAndBackupProgress) {
    drained_send c(registries[3].get(), k_connection);
    qvCODE::qv_log watched;
    const std::string path = inst.tmp.file("watched.log");
    ASSERT_TRUE(watched.open(path.c_str(), 100000, 0));
    // No command has run that would choose a log, so the test sets the path itself and registers
    // the connection as a view under the same path.
    c.log_path = watched.file_path();
    ASSERT_TRUE(qvCODE::qv_LogAddView(c.log_path, &c));
    watched.mes("first");
    watched.write_string("more", false);
    // No step runs before this: the logging calls themselves put the lines into the connection's
    // output.
    const std::string out = take(c);
    EXPECT_NE(out.find(" | MES | first"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "more");

    // Each part has a whole-number share of 100. For 0x203, index 2 of 3 parts, the share is 100 /
    // 3 = 33; two finished parts give 66 and half of this one 16, so 82 and not 83. For 0x102 with
    // 25 of 100 remaining it is 50 + 37 = 87. With no parts or a total of 0 there is nothing to
    // divide by, and nothing is sent.
    struct row {
        int steps;  // part index << 8 | parts
        int remaining;
        int total;
        const char* output;
    } rows[] = {
        {0x102, 25, 100, "%%%87#"}, {0x002, 100, 100, "%%%0#"}, {0x001, 0, 100, "%%%100#"},
        {0x203, 50, 100, "%%%82#"}, {0x100, 25, 100, ""},       {0x102, 0, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.steps);
        c.progress_steps = r.steps;
        c.progress(r.remaining, r.total);
        EXPECT_EQ(take(c), r.output);
    }

    // Drained: the output's memory goes back once it is sent.
    c.drain();
    {
        tm_rlock l(&c.mutex);
        c.output.text.assign(100000, 'x');
    }
    c.step();
    EXPECT_GE(c.output.text.capacity(), 100000u) << "not sent yet";
    take(c);
    c.step();
    EXPECT_LT(c.output.text.capacity(), 1000u);
    // Being idle must not close a draining connection, however many steps pass.
    for (int i = 0; i < 300; ++i) c.step();
    EXPECT_EQ(status_of(c), 0);

    // The log closes: so does the connection.
    watched.close();
    // No step is needed here either: closing the log sets the status of its view.
    EXPECT_EQ(status_of(c), -1);
}

TEST_F(Handlers, SendLeavesItsLogWhenItGoes) {
    qvCODE::qv_log watched;
    ASSERT_TRUE(watched.open(inst.tmp.file("watched.log").c_str(), 100000, 0));
    {
        // The inner scope deletes the connection while the log is still open. Its destructor has
        // to take it off the log's views, or the next line would be written to an object that is
        // gone.
        tm_ws_protocol_SEND c(registries[3].get(), k_connection);
        c.log_path = watched.file_path();
        ASSERT_TRUE(qvCODE::qv_LogAddView(c.log_path, &c));
    }
    // A line after the connection went reaches no one.
    watched.mes("after");
    // A new connection proves its session with its first message, then it
    // closes after its answer.
    tm_ws_protocol_SEND* c = connect<tm_ws_protocol_SEND>(3);
    send(*c, session("admin") + "*send$4#xyz#");
    // The message names no user; the name is found through the session.
    EXPECT_EQ(c->user, "admin");
    EXPECT_EQ(status_of(*c), -1);
}

TEST_F(Handlers, TheOpeningMessageOfAWebClientAndOfTheConfigurator) {
    tm_ws_protocol_DATA* client = data("none");
    EXPECT_EQ(client->ok_wanted, 0) << "a web client takes no availability news";
    std::string modified;
    qvCODE::qv_DateToText(modified, "%Y.%m.%d %H:%M:%S",
                          qvCODE::qv_MsFromTimeT(qvCODE::qv_FileMTime(qvCODE::qv_GetExePath().c_str())));
    std::string prots;
    for (const char* p : tm_protocol_names())
        prots += std::string(prots.empty() ? "" : ",") + "\"" + p + "\":{\"a\":1}";
    const std::string expected_head = std::string("{\"VER\":") + tm_version_text() +
                                      ",\"VERARH\":\"GwR2\",\"VERDT\":\"" + modified + "\",\"PROTS\":{" +
                                      prots + "},\"ClassTS\":{";
    // This is an ASSERT because the next line cuts the message at the length of the head, and
    // substr throws when the text is shorter.
    ASSERT_EQ(opening.substr(0, expected_head.size()), expected_head) << opening;
    const std::string classes = opening.substr(expected_head.size());
    // In name order, only the texts that are set, the levels as "pars".
    EXPECT_NE(
        classes.find("\"avar\":{\"tp\":\"Аварийный\",\"v0\":\"норма\",\"v1\":\"АВАРИЯ\",\"Qf\":\"недост\","
                     "\"pars\":[{\"vl\":1,\"ack\":1}]}"),
        std::string::npos)
        << classes;
    EXPECT_NE(classes.find("\"sost\":{\"tp\":\"Положение \\\"Q\\\"\",\"v0\":\"откл\",\"v1\":\"вкл\"}"),
              std::string::npos)
        << classes;
    EXPECT_LT(classes.find("\"avar\""), classes.find("\"sost\""));
    EXPECT_EQ(core->client_pars(),
              "[{\"options\":{\"clmenu\":0,\"clbtns\":0,\"clkiosk\":0,\"clconmenu\":0,\"clsleep\":10},"
              "\"users\":[\"Иван\"]}]");
    const std::string pars = ",\"clientPars\":" + core->client_pars() + "}";
    EXPECT_EQ(opening.substr(opening.size() - pars.size()), pars) << opening;

    // data() overwrites "opening", so the checks of the web client's message have to come before
    // this line.
    tm_ws_protocol_DATA* conf = data("none", "conf");
    EXPECT_EQ(conf->ok_wanted, 1);
    EXPECT_EQ(opening.find("clientPars"), std::string::npos);
    EXPECT_EQ(opening.back(), '}');
    // The configurator gets the same head and classes, and its message ends where the client
    // parameters would follow.
    EXPECT_EQ(opening.substr(0, expected_head.size()), expected_head);
}

// The acknowledgements are held per user and counted by connection: they appear with the first of
// the user's connections and go with the last.
TEST_F(Handlers, ADataConnectionHoldsItsUsersAcknowledgementsAndNewsWhileItLives) {
    std::string text;
    EXPECT_EQ(core->cvit_text("r6", text), 0) << "no entry before a connection";
    tm_ws_protocol_DATA* first = data("r6");
    tm_ws_protocol_DATA* second = data("r6");
    EXPECT_NE(core->cvit_text("r6", text), 0);
    tm_ws_post_file_change(ws.get(), "(SCH)", "a.xml");
    std::map<std::string, std::string> changes;
    drop(first);
    EXPECT_NE(core->cvit_text("r6", text), 0) << "the second connection holds it";
    drop(second);
    EXPECT_EQ(core->cvit_text("r6", text), 0);
    // Gone from the notice queue and the news: changes go nowhere.
    EXPECT_FALSE(tm_ws_take_file_changes(ws.get(), second, changes));
    // Runs a whole CALC and NEWS turn, which would reach a deleted connection if it were still
    // registered for news.
    change("A", muDS{1, 0, 1000});
    // A connection that never proved its session holds no reference.
    tm_ws_protocol_DATA* stranger = connect<tm_ws_protocol_DATA>(0);
    data("r6");
    // The count for "r6" is one at this point, so deleting a connection that added nothing must
    // not lower it.
    drop(stranger);
    EXPECT_NE(core->cvit_text("r6", text), 0);
}

}  // namespace
