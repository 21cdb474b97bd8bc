// The main/reserve protocol engines on the engine harness: the value record
// from literal bytes, the main's sequence and stream, the reserve's answers,
// configuration transfer, value mirroring, clock correction, answer time-outs
// and what either end refuses.
#include "archive/tm_reserve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_sig.h"
#include "qv/qv_file.h"
#include "qv/qv_time.h"
#include "tests/app/tm_default_log.h"
#include "tests/archive/reserve_test_support.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"

using reserve_test::msg;
using reserve_test::parse;
using tm_core_test::installation;
using tm_test::bytes;
using tm_test::hex;

namespace {

// Milliseconds, written low byte first as eight bytes. In the records below it reads 00 84 4F F7
// 8D 01 00 00, which is 0x018DF74F8400.
const long long k_time = 1709251200000LL;

std::string str(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// The records of an "sData" body by identifier, in order.
std::vector<tm_reserve_value> records(const std::string& body) {
    // The reader takes whole records until one does not fit. A refused read leaves the position
    // where it was, so bytes of a cut record stay in the reader and the emptiness check below
    // reports them.
    std::vector<tm_reserve_value> out;
    qvCODE::qv_reader in(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    tm_reserve_value rec;
    while (tm_reserve_get_value(in, rec)) out.push_back(rec);
    EXPECT_TRUE(in.empty()) << "a body ends with a whole record";
    return out;
}

// A core whose archives list the files a test names and copy a listed one
// as an archive would; anything else is refused as the archive refuses it.
class listing_core : public tm_buff {
public:
    using tm_buff::tm_buff;
    // Appends to the caller's list and leaves its earlier entries in place. The entries are whole
    // paths, as the tests put them in, while the protocol sends bare names.
    void list_ts_files(std::list<std::string>& out) override { out.insert(out.end(), ts.begin(), ts.end()); }
    void list_ti_files(std::list<std::string>& out) override { out.insert(out.end(), ti.begin(), ti.end()); }
    std::string backup_ts_file(const std::string& source, const std::string& target,
                               qvCODE::i_backupdb_progress*) override {
        return copy(ts, source, target);
    }
    std::string backup_ti_file(const std::string& source, const std::string& target,
                               qvCODE::i_backupdb_progress*) override {
        return copy(ti, source, target);
    }
    std::list<std::string> ts;
    std::list<std::string> ti;

private:
    static std::string copy(const std::list<std::string>& files, const std::string& source,
                            const std::string& target) {
        // The source must equal a listed entry character for character, path included. An empty
        // result means the copy was made; other text is the reason it was not.
        if (std::find(files.begin(), files.end(), source) == files.end()) return "не найден файл: " + source;
        return qvCODE::qv_FileCopy(source.c_str(), target.c_str()) ? "" : "copy failed";
    }
};

// Each row is checked in both directions: the value must encode to exactly the literal bytes, and
// those bytes must decode to the value that arrives. The layout is a length byte, the identifier,
// the whole part and the fraction as signed 32-bit numbers, four bytes for the flags and eight for
// the time, low byte first. For 12.34 at two places that gives 0C for 12 and 22 for 34. Both parts
// carry the sign, so -3.745 becomes -3 and -75.
TEST(ReserveValue, RecordsFromLiteralBytes) {
    struct row {
        const char* name;
        double value;
        int precision;
        uint32_t flags;
        long long time;
        const char* record;
        double arrives;
        bool saturated;
    } rows[] = {
        {"12.34 at two places", 12.34, 2, 0, k_time,
         "01 61 0C 00 00 00 22 00 00 00 00 00 00 00 00 84 4F F7 8D 01 00 00", 12.34, false},
        {"-0.5 at one place, invalid", -0.5, 1, 0x80, k_time,
         "01 61 00 00 00 00 FB FF FF FF 80 00 00 00 00 84 4F F7 8D 01 00 00", -0.5, false},
        {"1.29: 29 hundredths, not 28", 1.29, 2, 0, k_time,
         "01 61 01 00 00 00 1D 00 00 00 00 00 00 00 00 84 4F F7 8D 01 00 00", 1.29, false},
        {"-3.745 at two places, halves away from zero", -3.745, 2, 0, 1,
         "01 61 FD FF FF FF B5 FF FF FF 00 00 00 00 01 00 00 00 00 00 00 00", -3.75, false},
        {"2^31 saturates", 2147483648.0, 0, 0, k_time,
         "01 61 FF FF FF 7F 00 00 00 00 00 00 00 00 00 84 4F F7 8D 01 00 00", 2147483647.0, true},
        {"below -2^31 saturates", -3e9, 0, 0, k_time,
         "01 61 00 00 00 80 00 00 00 00 00 00 00 00 00 84 4F F7 8D 01 00 00", -2147483648.0, true},
        {"NaN is 0", std::numeric_limits<double>::quiet_NaN(), 2, 0, k_time,
         "01 61 00 00 00 00 00 00 00 00 00 00 00 00 00 84 4F F7 8D 01 00 00", 0, true},
        {"the low 16 flag bits of 0x3E0081", 0, 0, 0x3E0081, k_time,
         "01 61 00 00 00 00 00 00 00 00 81 00 00 00 00 84 4F F7 8D 01 00 00", 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string out;
        bool saturated = false;
        // The flag is reset for each row because it is an output of this call. It turns true for
        // NaN as well as for a value outside 32 bits, and the call still succeeds, since a
        // replaced value is sent and not dropped.
        ASSERT_TRUE(tm_reserve_put_value(out, "a", muDS{r.value, r.flags, r.time}, r.precision, saturated));
        EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(out.data()), out.size()), r.record);
        EXPECT_EQ(saturated, r.saturated);

        const std::vector<uint8_t> golden = bytes(r.record);
        // Every shorter prefix, the empty one included, must be refused without moving the reader.
        // A caller can then keep the bytes and try again from the same place when more have come.
        for (size_t n = 0; n < golden.size(); ++n) {
            qvCODE::qv_reader part(golden.data(), n);
            tm_reserve_value rec;
            EXPECT_FALSE(tm_reserve_get_value(part, rec)) << n << " bytes";
            EXPECT_EQ(part.pos(), 0u);
        }
        qvCODE::qv_reader in(golden.data(), golden.size());
        tm_reserve_value rec;
        ASSERT_TRUE(tm_reserve_get_value(in, rec));
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(rec.id, "a");
        // The upper half of the flags does not travel: 0x3E0081 is sent as 0x0081, so the decoded
        // record is compared with the masked value and not with the original.
        EXPECT_EQ(rec.flags, r.flags & 0xFFFFu);
        EXPECT_EQ(rec.time, r.time);
        // The record does not carry the precision, so the receiver has to supply the same one.
        // With two places, 12 and 34 make 12.34; with another precision the same 34 would be
        // scaled differently.
        EXPECT_DOUBLE_EQ(tm_reserve_value_of(rec, r.precision), r.arrives);
    }
}

TEST(ReserveValue, IdentifiersFitTheLengthByte) {
    std::string out;
    bool saturated = false;
    EXPECT_FALSE(tm_reserve_put_value(out, "", muDS{1, 0, 1}, 0, saturated));
    EXPECT_FALSE(tm_reserve_put_value(out, std::string(256, 'x'), muDS{1, 0, 1}, 0, saturated));
    // A refused identifier must leave nothing behind in the output. A stray length byte would
    // shift every record appended after it to the same body.
    EXPECT_EQ(out, "");
    ASSERT_TRUE(tm_reserve_put_value(out, std::string(255, 'x'), muDS{1, 0, 1}, 0, saturated));
    // 21 is the cost of a record beyond its identifier: one length byte, twice four bytes for the
    // value, four for the flags and eight for the time.
    EXPECT_EQ(out.size(), 255u + 21u);
    // Plain char may be signed, in which case the length byte 0xFF would compare as -1 without the
    // cast.
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 255);
}

// The body of news: what does not fit is left out, and each identifier is
// warned about once however often it comes.
TEST(ReserveValue, DataBodyWarnsOncePerIdentifier) {
    installation inst;
    tm_default_log log(inst.tmp.file("main.log"));
    auto core = inst.core();
    reserve_test::test_owner owner(core.get(), &core->threads, false);
    tm_sig small, long_name, huge, low, nan;
    small.name = "m";
    small.precision = 1;
    long_name.name = std::string(300, 'L');
    huge.name = "H";
    low.name = "L";
    nan.name = "N";
    // The news records hold pointers to the signals above, so those signals must outlive the list.
    // Precision and name are read through the pointer, which is why each signal is filled in
    // first.
    std::list<tm_news_rec> news{{muDS{2.25, 0, 5}, &small, tm_news_change},
                                {muDS{1, 0, 5}, &long_name, tm_news_change},
                                {muDS{5e9, 0, 5}, &huge, tm_news_snapshot},
                                {muDS{-5e9, 0, 5}, &low, tm_news_change},
                                {muDS{std::numeric_limits<double>::quiet_NaN(), 0, 5}, &nan, tm_news_change}};
    // The second round uses the same owner, because that is where the memory of identifiers
    // already warned about has to live. It must give the same four records again, while the log
    // counts after the loop stay at one.
    for (int i = 0; i < 2; ++i) {
        const std::vector<tm_reserve_value> got = records(tm_reserve::data_body(news, &owner));
        // Five news records go in and four come out. The 300-character name cannot be described by
        // one length byte and is left out, whereas the two values out of range and the NaN are
        // replaced and still sent.
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].id, "m");
        // 2.25 at one place: 2.3, halves away from zero.
        EXPECT_EQ(got[0].fraction, 3);
        EXPECT_EQ(got[1].id, "H");
        EXPECT_EQ(got[1].whole, 2147483647);
        // The lowest 32-bit number is written as a subtraction because 2147483648 does not fit an
        // int, and a minus sign in front applies only after the literal has its type.
        EXPECT_EQ(got[2].whole, -2147483647 - 1);
        EXPECT_EQ(got[3].whole, 0);
        EXPECT_EQ(got[3].fraction, 0);
    }
    EXPECT_EQ(log.count_prefix("WAR RES: идентификатор длиннее 255 символов не передается: LLLL"), 1);
    EXPECT_EQ(log.count("WAR RES: значение H вне 32-битного диапазона, передается 2147483647"), 1);
    EXPECT_EQ(log.count("WAR RES: значение L вне 32-битного диапазона, передается -2147483648"), 1);
    EXPECT_EQ(log.count("WAR RES: значение N не число, передается 0"), 1);
}

// Runs one protocol engine against a scripted peer on a clock the test moves. An owner is made on
// the core, the owner creates the engine, and the harness drives that engine, so a test that
// reconnects drops the harness first, then the engine, and asks the same owner for a new one.
// State kept by the owner survives such a reconnect; a new call of open starts with a fresh owner.
class ReserveEngine : public ::testing::Test {
protected:
    ReserveEngine() : log(inst.tmp.file("main.log")) {
        core = inst.core();
        EXPECT_EQ(core->load_config(reserve_test::conf_text(), false, false), 1)
            << ::testing::PrintToString(inst.log().lines());
        qvCODE::qv_ThreadRegistryInit(&group, 1);
        tm_reserve_server::forget_guard_checked();
        // The recorded clock settings are shared by the tests of the process. Taking them also
        // clears them, so a correction left by an earlier test cannot be counted in this one.
        reserve_test::take_clock_sets();
    }
    ~ReserveEngine() override {
        // The engine goes before the owner that created it, and the owner before the core and the
        // thread group, to which it was given plain pointers. The remaining members are then
        // destroyed in reverse order of declaration.
        engine.reset();
        owner.reset();
    }

    // An owner of the role, started, and its engine for a connection.
    void open(int mode, bool loaded = true) {
        // Mode 1 gives the engine of the main and mode 2 that of the reserve. The owner keeps the
        // pointer to the core it gets here, so a test that wants another core must replace it
        // before calling this.
        owner.reset(new reserve_test::test_owner(core.get(), &group, false));
        EXPECT_FALSE(owner->start(reserve_test::settings(mode, &server, 5000, loaded)));
        engine.reset(owner->create(nullptr, "127.0.0.1"));
        ASSERT_NE(engine, nullptr);
        h.reset(new tm_test::engine_harness(*engine, setup()));
    }
    tm_test::engine_setup setup() {
        tm_test::engine_setup s;
        s.rule = tm_test::carrier_rule::tcp;
        // The engine harness shares the fixture's clock, so a wait in a test passes time for the
        // engine without real delay and the limits can be checked to the millisecond.
        s.clock = &clock;
        return s;
    }
    // One pass with the bytes, what the engine sent.
    std::string pass(const std::string& in = "") { return str(h->pass(in)); }
    std::string next() { return str(h->until_sent()); }
    bool ended() { return h->ended(); }

    // The main up to its stream: version, configuration, stop, each
    // answered.
    void main_to_stream() {
        tm_test::write_file(tm_path_conf_xml(), "<REFs ver=\"5\"/>");
        open(1);
        EXPECT_EQ(parse(pass()).keys["cmd"], "sVer");
        pass(msg("sOK"));
        EXPECT_EQ(parse(next()).keys["cmd"], "sConf");
        pass(msg("sOK"));
        EXPECT_EQ(parse(next()).keys["cmd"], "sStop");
        pass(msg("sOK"));
    }
    tm_sig* sig(const char* name) { return core->find_signal(name, false); }
    tm_ok_state* state(const char* id) { return core->ok_states.at(id); }

    // Declared first so that it is destroyed last: the harness holds a pointer to it.
    tm_test::moved_clock clock;
    // Must stay above the log, whose constructor takes a file name from this installation's
    // temporary folder. Members are initialised in the order of declaration, not in that of the
    // initialiser list.
    installation inst;
    tm_default_log log;
    std::unique_ptr<tm_buff> core;
    qvCODE::qv_thread_registry group;
    reserve_test::fake_restart server;
    std::unique_ptr<reserve_test::test_owner> owner;
    std::unique_ptr<qvCODE::qv_buf_parser> engine;
    std::unique_ptr<tm_test::engine_harness> h;
};

// Follows one connection of the main from its first message into the stream. Each message goes out
// only after the previous one was answered with "sOK", so the test alternates between feeding an
// answer and taking the next message. Skipping an answer would stall the sequence at that point,
// as the empty pass after "sVer" shows.
TEST_F(ReserveEngine, MainSendsVersionConfigurationStopThenStreams) {
    const std::string conf = "<REFs ver=\"5\"><!-- main --></REFs>";
    tm_test::write_file(tm_path_conf_xml(), conf);
    open(1);
    EXPECT_EQ(engine->name(), "RESmain");
    // A reserve connected before the main works: the core waits meanwhile.
    EXPECT_EQ(owner->calls(), std::vector<std::string>{"wait"});

    reserve_test::parsed m = parse(pass());
    EXPECT_EQ(owner->link(), 2);
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.keys["cmd"], "sVer");
    EXPECT_EQ(m.keys["ver"], tm_version_text());
    EXPECT_EQ(pass(), "") << "waits for the answer";
    pass(msg("sOK"));
    m = parse(next());
    EXPECT_EQ(m.keys["cmd"], "sConf");
    EXPECT_EQ(m.keys["fn"], "conf.xml");
    EXPECT_EQ(m.body, conf);
    EXPECT_TRUE(m.ok);
    pass(msg("sOK"));
    EXPECT_EQ(next(), msg("sStop"));
    // The main works once its stop went out.
    pass();
    EXPECT_EQ(owner->calls(), (std::vector<std::string>{"wait", "stop", "work"}));

    pass(msg("sOK"));
    m = parse(next());
    EXPECT_EQ(m.keys["cmd"], "sData");
    // The time of the main in milliseconds, sent even with an empty body. The reserve compares it
    // with its own clock, see ClockCorrection.
    EXPECT_EQ(m.keys["tm"], std::to_string(qvCODE::qv_NowMs()));
    EXPECT_EQ(m.body, "") << "no news yet";

    // The snapshot of every signal and state, then the changes.
    core->send_new_snapshots();
    pass(msg("sOK"));
    m = parse(next());
    std::map<std::string, tm_reserve_value> got;
    for (const tm_reserve_value& r : records(m.body)) got[r.id] = r;
    for (const char* name : {"a", "b", "c", "okD", "y", "_okD"}) EXPECT_EQ(got.count(name), 1u) << name;

    // The order matters: the pushed value is taken in by the calculation cycle, which also derives
    // y from a, and the news turn afterwards hands both changes to the connection. Reading the
    // stream before that turn would not show them.
    core->calc_prepare();
    tm_upd_list list;
    tm_upd_list_push(list, sig("a"), muDS{12.34, 0, k_time});
    core->push_values(list);
    core->calc_cycle();
    core->news_turn();
    pass(msg("sOK"));
    m = parse(next());
    got.clear();
    for (const tm_reserve_value& r : records(m.body)) got[r.id] = r;
    ASSERT_EQ(got.count("a"), 1u);
    EXPECT_EQ(got["a"].whole, 12);
    // The fraction is a whole number scaled by the signal's precision: at the two places of a,
    // 0.34 travels as 34.
    EXPECT_EQ(got["a"].fraction, 34);
    ASSERT_EQ(got.count("y"), 1u) << "calculated from a";
    EXPECT_EQ(got["y"].whole, 24);
    EXPECT_EQ(got["y"].fraction, 7);

    // Without news, one "sData" a second.
    pass(msg("sOK"));
    // The two waits bracket the one-second period: nothing may come within 990 ms of the last
    // exchange, and exactly one message must come in the 20 ms after that.
    EXPECT_TRUE(h->wait(990).empty());
    const std::vector<std::vector<uint8_t>> sent = h->wait(20);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(parse(str(sent[0])).body, "");
    EXPECT_FALSE(ended());
}

TEST_F(ReserveEngine, MainEngineGoneSetsTheLinkBack) {
    open(1);
    EXPECT_EQ(owner->link(), 1);
    pass();
    EXPECT_EQ(owner->link(), 2);
    // The harness works on a reference to the engine, so it is dropped first. The link falls back
    // from 2 to 1 when the engine itself is destroyed, with no message or call to the owner from
    // the test.
    h.reset();
    engine.reset();
    EXPECT_EQ(owner->link(), 1);
    EXPECT_EQ(owner->state(), tm_reserve_server::state_working);
}

TEST_F(ReserveEngine, ReserveAnswersTheVersionAndLogsADifferentOneOnce) {
    open(2);
    EXPECT_EQ(engine->name(), "RESres");
    EXPECT_EQ(pass(), "") << "the reserve speaks when spoken to";
    pass(msg("sVer", {{"ver", tm_version_text()}}));
    EXPECT_EQ(next(), msg("sOK"));

    // However often the main connects, one line until the versions match.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        h.reset();
        // A new engine from the same owner stands for a new connection. The log line must still
        // come once for three of them, so the memory of a reported mismatch cannot live in the
        // engine.
        engine.reset(owner->create(nullptr, "127.0.0.1"));
        h.reset(new tm_test::engine_harness(*engine, setup()));
        const long long before = clock.mono_ns();
        pass(msg("sVer", {{"ver", "9.9.9"}}));
        EXPECT_TRUE(ended());
        // Measured on the monotonic clock, in nanoseconds: 1000 ms times 1000000. The pause passes
        // inside the call that delivers the version, so the time before it has to be taken first.
        EXPECT_GE(clock.mono_ns() - before, 1000LL * 1000000LL) << "a second's pause before the close";
    }
    const std::string line =
        std::string("ERR разные версии: резервный ") + tm_version_text() + ", основной 9.9.9";
    EXPECT_EQ(log.count(line), 1);
    h.reset();
    engine.reset(owner->create(nullptr, "127.0.0.1"));
    h.reset(new tm_test::engine_harness(*engine, setup()));
    // A matching version clears the remembered mismatch. The next 9.9.9 is therefore reported
    // again and brings the count of the same line to two.
    pass(msg("sVer", {{"ver", tm_version_text()}}));
    EXPECT_EQ(next(), msg("sOK"));
    h.reset();
    engine.reset(owner->create(nullptr, "127.0.0.1"));
    h.reset(new tm_test::engine_harness(*engine, setup()));
    pass(msg("sVer", {{"ver", "9.9.9"}}));
    EXPECT_EQ(log.count(line), 2) << "written again after a match";
}

// A header split over reads is completed; the empty "sData" still
// refreshes the clock and is answered.
TEST_F(ReserveEngine, SplitHeaderAndEmptyData) {
    open(2);
    const std::string ver = msg("sVer", {{"ver", tm_version_text()}});
    // Each cut leaves at least one byte on either side. The first part must neither be answered
    // nor end the connection, and the loop stays on one connection, so a header must also leave no
    // rest behind for the next round.
    for (size_t cut = 1; cut < ver.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(pass(ver.substr(0, cut)), "");
        EXPECT_FALSE(ended());
        pass(ver.substr(cut));
        EXPECT_EQ(next(), msg("sOK"));
    }
    // The main's time lies 60000 ms behind the own clock, beyond the 5000 ms that are tolerated,
    // so this message without values sets the clock once.
    pass(msg("sData", {{"tm", std::to_string(qvCODE::qv_NowMs() - 60000)}}));
    EXPECT_EQ(next(), msg("sOK"));
    EXPECT_EQ(reserve_test::take_clock_sets().size(), 1u);
    // Two messages in one read.
    pass(msg("sStop") + ver);
    EXPECT_EQ(next(), msg("sOK"));
    EXPECT_EQ(next(), msg("sOK"));
}

TEST_F(ReserveEngine, MalformedMessagesEndTheConnection) {
    // The log is shared by the rows and each text is expected once, so every row needs an error
    // text of its own. In the row with the cut record the length byte promises five characters and
    // two follow, three bytes in all, as the message says. Its literal is split because "\x05ab"
    // would be read as one hexadecimal escape.
    struct row {
        const char* name;
        int mode;
        std::string in;
        const char* error;
    } rows[] = {
        {"no header end within the input", 2, std::string(1100, 'x'), "ERR RESres: Заголовок не найден:"},
        {"an unknown command", 2, msg("sFoo"), "ERR RESres: Неизвестная команда 'sFoo'"},
        {"a command with control bytes", 2, msg("s\x1b[2Jx"), "ERR RESres: Неизвестная команда 's.[2Jx'"},
        {"no sz", 2, "cmd=sOK\r\n\r\n", "ERR RESres: неверное значение sz: ''"},
        {"sz not a number", 2, "cmd=sData\r\ntm=1\r\nsz=-1\r\n\r\n",
         "ERR RESres: неверное значение sz: '-1'"},
        {"sz beyond the cap", 2, "cmd=sData\r\ntm=1\r\nsz=99999999999\r\n\r\n",
         "ERR RESres: неверное значение sz: '99999999999'"},
        {"a body where none belongs", 2, msg("sStop", {}, "x"), "ERR RESres: Команда 'sStop' без тела, sz=1"},
        {"sData without its clock", 2, msg("sData"), "ERR RESres: неверное значение tm: ''"},
        {"a body ending inside a record", 2,
         msg("sData", {{"tm", "1"}},
             std::string("\x05"
                         "ab",
                         3)),
         "ERR RESres: sData: неполная запись в конце тела (3 байт)"},
        {"a configuration sent to the main", 1, msg("sConf", {{"fn", "conf.xml"}}, "<REFs/>"),
         "ERR RESmain: Команда 'sConf' не принимается основным"},
        {"values sent to the main", 1, msg("sData", {{"tm", "1"}}),
         "ERR RESmain: Команда 'sData' не принимается основным"},
        {"a stop sent to the main", 1, msg("sStop"), "ERR RESmain: Команда 'sStop' не принимается основным"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        open(r.mode);
        // The main speaks first. This pass lets it send its version, so that the bad message
        // arrives where it expects an answer.
        if (r.mode == 1) pass();
        // Delivered in two reads, so the refusal must not depend on the whole message arriving at
        // once, and it must be logged once, not once per read.
        const size_t half = r.in.size() / 2;
        pass(r.in.substr(0, half));
        pass(r.in.substr(half));
        h->until_sent(3);
        EXPECT_TRUE(ended());
        EXPECT_EQ(log.count_prefix(r.error), 1) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(server.restarts, 0);
        h.reset();
        engine.reset();
    }
}

TEST_F(ReserveEngine, ConfigurationReplacedOnlyWhenItDiffers) {
    const std::string mine = "<REFs ver=\"5\"><!-- reserve --></REFs>";
    const std::string main = "<REFs ver=\"5\"><!-- main --></REFs>";
    tm_test::write_file(tm_path_conf_xml(), mine);
    tm_test::write_file(tm_path_conf_back_xml(), "<REFs ver=\"5\"><!-- older --></REFs>");
    open(2);
    // The same configuration: answered, nothing restarts; conf_back.xml
    // takes it too.
    pass(msg("sConf", {{"fn", "conf.xml"}}, mine));
    EXPECT_EQ(next(), msg("sOK"));
    EXPECT_EQ(server.restarts, 0);
    // The backup is brought up to date even when nothing else changes: it held an older text and
    // now equals the configuration in use. The received copy in the temporary folder is removed.
    EXPECT_EQ(tm_test::read_file(tm_path_conf_back_xml()), mine);
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_dir() + "conf.xml"));

    // Another one, in pieces and under a hostile name: both files replaced,
    // the server restarts, the connection ends.
    const std::string m = msg("sConf", {{"fn", "../../etc/passwd"}}, main);
    // Seven bytes at a time, so header and body are both cut across reads. The name in "fn" has no
    // say in the destination: the body ends up in conf.xml and conf_back.xml.
    for (size_t at = 0; at < m.size(); at += 7) pass(m.substr(at, 7));
    EXPECT_TRUE(ended());
    EXPECT_EQ(server.restarts, 1);
    EXPECT_EQ(tm_test::read_file(tm_path_conf_xml()), main);
    EXPECT_EQ(tm_test::read_file(tm_path_conf_back_xml()), main);
    EXPECT_EQ(log.count_prefix("MES RESres: получена новая конфигурация"), 1);
}

TEST_F(ReserveEngine, StopCommandAndValuesMirrored) {
    open(2);
    EXPECT_EQ(owner->calls(), std::vector<std::string>{"wait"});
    pass(msg("sStop"));
    EXPECT_EQ(next(), msg("sOK"));
    EXPECT_EQ(owner->state(), tm_reserve_server::state_reserve);

    std::string body;
    bool saturated = false;
    tm_reserve_put_value(body, "a", muDS{12.34, 0x20, k_time}, 2, saturated);
    // An identifier the core does not know is passed over. The records after it are still applied
    // and the message is answered, so a difference in signals does not end the connection.
    tm_reserve_put_value(body, "nosuch", muDS{1, 0, k_time}, 0, saturated);
    tm_reserve_put_value(body, "_okD", muDS{1, 0, k_time + 1}, 0, saturated);
    // The flags above the low 16 bits are lost on the way, so 0x3E0081 is expected as 0x81 on the
    // mirrored signal.
    tm_reserve_put_value(body, "b", muDS{-7, 0x3E0081, k_time + 2}, 0, saturated);
    const std::string m = msg("sData", {{"tm", std::to_string(qvCODE::qv_NowMs())}}, body);
    // Records cut anywhere wait for their rest.
    for (size_t at = 0; at < m.size(); at += 9) EXPECT_EQ(pass(m.substr(at, 9)), "");
    EXPECT_EQ(next(), msg("sOK"));
    EXPECT_FALSE(ended());
    {
        // Signal values are read under the signal mutex; the states further down are guarded by a
        // different lock, the one of the thread group.
        tm_rlock l(&core->signal_mutex);
        EXPECT_DOUBLE_EQ(sig("a")->value.value, 12.34);
        EXPECT_EQ(sig("a")->value.flags, 0x20u);
        EXPECT_EQ(sig("a")->value.time, k_time);
        EXPECT_DOUBLE_EQ(sig("b")->value.value, -7);
        EXPECT_EQ(sig("b")->value.flags, 0x81u);
    }
    {
        tm_rlock l(&core->threads.lock);
        EXPECT_DOUBLE_EQ(state("_okD")->value.value, 1);
        EXPECT_EQ(state("_okD")->value.time, k_time + 1);
    }
    // The message carried the same time as the own clock, so mirroring values alone must not set
    // it.
    EXPECT_TRUE(reserve_test::take_clock_sets().empty());
}

// The clock follows the main only beyond 5 s of difference, and at most
// once per 121 s of the main's time.
TEST_F(ReserveEngine, ClockCorrection) {
    open(2);
    struct row {
        const char* name;
        long long main_ms;
        long long behind_ms;  // own clock minus the main's
        bool corrected;
    } rows[] = {
        {"5000 ms ahead", k_time, 5000, false},
        {"5000 ms behind", k_time, -5000, false},
        {"5001 ms ahead", k_time, 5001, true},
        {"120.999 s of main time later", k_time + 120999, 6000, false},
        {"121 s later", k_time + 121000, -6000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Places the own clock relative to the main's before the message arrives. Exactly 5000 ms
        // either way is tolerated and 5001 ms is corrected, to the main's time as sent. The
        // corrected row at the same main time shows that the two uncorrected ones before it do not
        // start the 121 s interval.
        clock.set_wall_ms(r.main_ms + r.behind_ms);
        pass(msg("sData", {{"tm", std::to_string(r.main_ms)}}));
        EXPECT_EQ(next(), msg("sOK"));
        const std::vector<long long> sets = reserve_test::take_clock_sets();
        // The interval runs from the last correction, made at k_time: 120999 ms later a difference
        // of 6000 ms is left alone, and at 121000 ms it is corrected.
        EXPECT_EQ(sets, r.corrected ? std::vector<long long>{r.main_ms} : std::vector<long long>{});
    }
    EXPECT_EQ(log.count("WAR Коррекция времени от ОСНОВНОГО на 5001 мс"), 1);
    EXPECT_EQ(log.count("WAR Коррекция времени от ОСНОВНОГО на -6000 мс"), 1);

    // Another time source keeps the clock.
    {
        tm_rlock l(&core->timesync_mutex);
        // With this source set, the message below meets both other conditions, a difference of
        // 300000 ms and 779000 ms of main time since the last correction, yet the clock must stay
        // as it is.
        core->timesync_source = 1;
    }
    clock.set_wall_ms(k_time + 600000);
    pass(msg("sData", {{"tm", std::to_string(k_time + 900000)}}));
    EXPECT_EQ(next(), msg("sOK"));
    EXPECT_TRUE(reserve_test::take_clock_sets().empty());
}

TEST_F(ReserveEngine, AnswerTimeOuts) {
    struct row {
        const char* name;
        int mode;
        long long limit_ms;
        const char* error;
    } rows[] = {
        {"the main without an answer to its version", 1, 10000, "ERR RESmain: истек таймаут ответа (10 сек)"},
        {"the reserve without a next message", 2, 11000, "ERR RESres: истек таймаут ответа (11 сек)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        open(r.mode);
        if (r.mode == 1) {
            pass();
        } else {
            // The reserve's limit is measured here from an answer it has just sent, so it is first
            // given a message to answer. The main needs no such step, since its own version starts
            // the wait.
            pass(msg("sStop"));
            EXPECT_EQ(next(), msg("sOK"));
        }
        // The limit counts 1 ms per byte just sent.
        const std::string sent = r.mode == 1 ? msg("sVer", {{"ver", tm_version_text()}}) : msg("sOK");
        // The message is rebuilt here just for its length: n bytes sent move the limit from 11000
        // ms to 11000 + n ms on the reserve. At the limit itself the connection still stands, and
        // 2 ms later it must be gone.
        const long long limit = r.limit_ms + static_cast<long long>(sent.size());
        h->wait(limit);
        EXPECT_FALSE(ended());
        h->wait(2);
        EXPECT_TRUE(ended());
        EXPECT_EQ(log.count(r.error), 1);
        h.reset();
        engine.reset();
    }
}

// "fn" of a received archive file is a bare name of that archive's files;
// the file stays in the temporary folder.
TEST_F(ReserveEngine, ArchiveFileNames) {
    // The command decides which names pass: "sDBts" takes names in ts, "sDBti" names in ti, and
    // "sDBarh" either. Between the prefix and "arh" stand twelve digits, so ts2012151430arh with
    // ten is refused, as are another suffix, a folder in front and an empty name.
    struct row {
        const char* cmd;
        const char* fn;
        bool ok;
    } rows[] = {
        {"sDBts", "ts.sqlite", true},
        {"sDBts", "ts201215143005arh.sqlite", true},
        {"sDBti", "ti201215143005arh_long.sqlite", true},
        {"sDBarh", "ti201215143005arh.sqlite", true},
        {"sDBarh", "ts201215143005arh.sqlite", true},
        {"sDBts", "ti.sqlite", false},
        {"sDBti", "ts201215143005arh.sqlite", false},
        {"sDBts", "ts2012151430arh.sqlite", false},
        {"sDBts", "ts201215143005err.sqlite", false},
        {"sDBts", "../ts.sqlite", false},
        {"sDBarh", "ts/ts201215143005arh.sqlite", false},
        {"sDBarh", "..", false},
        {"sDBarh", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cmd) + " " + r.fn);
        open(2);
        pass(msg(r.cmd, {{"fn", r.fn}}, "SQLite"));
        if (r.ok) {
            EXPECT_EQ(next(), msg("sOK"));
            EXPECT_EQ(tm_test::read_file(tm_path_temp_dir() + r.fn), "SQLite");
            // Removed by the test because the engine leaves a received file in the temporary
            // folder after answering.
            std::remove((tm_path_temp_dir() + r.fn).c_str());
        } else {
            EXPECT_TRUE(ended());
            EXPECT_EQ(
                log.count_prefix(std::string("ERR RESres: Недопустимое имя файла '") + r.fn + "' в " + r.cmd),
                1);
        }
        h.reset();
        engine.reset();
    }
    // A received current status archive puts the reserve into wait mode.
    EXPECT_EQ(owner->calls(), std::vector<std::string>{"wait"});
}

// The archive list commands are answered; no archive is listed without the
// archive engine, so none can be asked for.
TEST_F(ReserveEngine, ArchiveListsAndRequests) {
    open(2);
    pass(msg("sGetDBfns"));
    reserve_test::parsed m = parse(next());
    EXPECT_EQ(m.keys["cmd"], "sDBfns");
    EXPECT_EQ(m.keys["FILE_COUNT"], "0");
    EXPECT_EQ(m.keys["FILE_SIZE"], "0");
    EXPECT_EQ(m.keys["res_work"], "0");
    EXPECT_EQ(m.keys["TI"], "0");
    pass(msg("sGetDBTIfns"));
    // TI tells the two lists apart: 0 marks the status list and 1 the measurement list.
    EXPECT_EQ(parse(next()).keys["TI"], "1");
    // An empty status list from the peer asks for the measurement list.
    pass(msg("sDBfns", {{"FILE_COUNT", "1"}, {"FILE_SIZE", "2"}, {"res_work", "1"}, {"TI", "0"}},
             "ts.sqlite\r\n"));
    EXPECT_EQ(next(), msg("sGetDBTIfns"));
    // Even the name of the current archive is refused here, because the core lists no files and a
    // request is checked against that list. The next test lists it.
    pass(msg("sGetDBarh", {{"fn", "ts.sqlite"}}));
    EXPECT_TRUE(ended());
    EXPECT_EQ(log.count("ERR RESres: Недопустимое имя файла 'ts.sqlite' в sGetDBarh"), 1);
}

// The archives' own files go out on request: the lists, a listed file by
// its bare name, the current archives; no other name, not even one of the
// archive's pattern or a listed file's whole path.
TEST_F(ReserveEngine, ListedArchiveFilesAreSentAndNoOthers) {
    std::unique_ptr<listing_core> listing = inst.core<listing_core>();
    ASSERT_EQ(listing->load_config(reserve_test::conf_text(), false, false), 1);
    // The part must end with a separator, as the file name is appended to it directly below.
    const std::string ts_dir = qvCODE::qv_PathPart(tm_path_ts_db().c_str(), 3);
    qvCODE::qv_MkDirs(ts_dir.c_str());
    qvCODE::qv_MkDirs(qvCODE::qv_PathPart(tm_path_ti_db().c_str(), 3).c_str());
    const std::string old = ts_dir + "ts201215143005arh.sqlite";
    tm_test::write_file(old, "OLD");
    tm_test::write_file(tm_path_ts_db(), "CURRENT");
    tm_test::write_file(tm_path_ti_db(), "TI");
    listing->ts = {old, tm_path_ts_db()};
    listing->ti = {tm_path_ti_db()};
    // Has to happen before open, since the owner is given the pointer of the core that the fixture
    // holds at that moment.
    core = std::move(listing);

    open(2);
    pass(msg("sGetDBfns"));
    reserve_test::parsed m = parse(next());
    EXPECT_EQ(m.keys["cmd"], "sDBfns");
    EXPECT_EQ(m.keys["FILE_COUNT"], "2");
    // The two files hold 3 and 7 bytes, so this key is not a count of bytes.
    EXPECT_EQ(m.keys["FILE_SIZE"], "1");
    EXPECT_EQ(m.keys["TI"], "0");
    // The bare names in the order of the core's list, each ended by CR LF, although the list
    // itself holds whole paths.
    EXPECT_EQ(m.body, "ts201215143005arh.sqlite\r\nts.sqlite\r\n");

    pass(msg("sGetDBarh", {{"fn", "ts201215143005arh.sqlite"}}));
    m = parse(next());
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.keys["cmd"], "sDBarh");
    EXPECT_EQ(m.keys["fn"], "ts201215143005arh.sqlite");
    EXPECT_EQ(m.body, "OLD");
    // The file is first copied by the core under a name of its own in the temporary folder and
    // sent from there. By the time the message is out, that copy must be deleted.
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_dir() + "res_send_ts201215143005arh.sqlite"))
        << "the copy goes once sent";
    pass(msg("sOK"));
    EXPECT_EQ(pass(), "") << "the reserve asks for no list of its own";

    // The measurement archive, then the status archive, each answered.
    pass(msg("sGetDBti"));
    m = parse(next());
    EXPECT_EQ(m.keys["cmd"], "sDBti");
    EXPECT_EQ(m.keys["fn"], "ti.sqlite");
    EXPECT_EQ(m.body, "TI");
    pass(msg("sOK"));
    m = parse(next());
    EXPECT_EQ(m.keys["cmd"], "sDBts");
    EXPECT_EQ(m.keys["fn"], "ts.sqlite");
    EXPECT_EQ(m.body, "CURRENT");
    pass(msg("sOK"));
    EXPECT_EQ(pass(), "") << "no stream on the reserve";
    EXPECT_FALSE(ended());

    // The first name differs from a listed one by its last digit, and the second is the listed
    // entry itself with its folder. Each refusal ends the connection, so every name gets a new
    // engine from the same owner.
    for (const std::string& fn : {std::string("ts201215143006arh.sqlite"), old}) {
        SCOPED_TRACE(fn);
        h.reset();
        engine.reset(owner->create(nullptr, "127.0.0.1"));
        h.reset(new tm_test::engine_harness(*engine, setup()));
        pass(msg("sGetDBarh", {{"fn", fn}}));
        EXPECT_TRUE(ended());
        EXPECT_EQ(log.count("ERR RESres: Недопустимое имя файла '" + fn + "' в sGetDBarh"), 1);
    }
}

}  // namespace
