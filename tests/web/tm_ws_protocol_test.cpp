// The connection framework of the data sub-protocols: buffers that give
// memory back, frames that never cut a character, the session check of the
// first message, the registries' workers on the moved clock, the handlers'
// services, and connections coming and going while a worker steps them.
#include "web/tm_ws_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_str.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/web/tm_web_test.h"
#include "web/tm_login.h"
#include "web/tm_users.h"

using namespace tm_web_test;
using tm_test::count_of;
using tm_test::read_file;
using tm_test::write_file;

namespace {

// The name ends in a colon because log texts are put straight after it: "MES " + k_name + "старт "
// is a whole line as the tests expect it.
const char* const k_name = "tm_data:127.0.0.1:5000 :";

// The output as the writable callback takes it: the frames in order.
std::vector<std::string> frames(tm_ws_protocol& c) {
    // remaining starts at 1 so that the first take_chunk() call happens. The loop then ends on a
    // remaining of 0 or an empty chunk, and the cap of 100 frames turns output that would not
    // drain into a failed comparison instead of a hang.
    std::vector<std::string> out;
    for (size_t remaining = 1; remaining > 0 && out.size() < 100;) {
        std::string chunk;
        c.take_chunk(chunk, remaining);
        if (chunk.empty()) break;
        out.push_back(chunk);
    }
    return out;
}

// Takes the connection's mutex because a registry's worker may be stepping the connection on its
// own thread; the value is a snapshot that can be outdated once the lock is gone.
int status_of(tm_ws_protocol& c) {
    tm_rlock l(&c.mutex);
    return c.status;
}

// Returns a copy of the text still waiting to be sent. The copy is made under the lock, so it
// stays usable while a worker changes the buffer.
std::string output_of(tm_ws_protocol& c) {
    tm_rlock l(&c.mutex);
    return c.output.text;
}

// Gives the tests a fresh installation, a capture of the web log and a thread registry of their
// own. The registries under test are locals of the test bodies, so they are destroyed before the
// group and the log they point to.
class FrameworkTest : public ::testing::Test, protected web_installation {
protected:
    FrameworkTest() : web(inst.tmp.file("tm_web.log")) {
        qvCODE::qv_ThreadRegistryInit(&group, 10);
        standard();
        tm_users_buff::instance().load(false);
    }
    ~FrameworkTest() override { qvCODE::qv_ThreadRegistryFree(&group); }

    // A connection of registry, stepped by the test.
    std::unique_ptr<tm_ws_protocol> connection(tm_ws_base& registry, const std::string& message = "") {
        // The caller owns this connection and drives it with step(), in contrast to
        // add_connection(), which hands it to a registry with a worker. Writing into work.text
        // lets a test parse a message without received() and step().
        std::unique_ptr<tm_ws_protocol> c(registry.create_connection(k_name));
        c->work.text = message;
        return c;
    }
    // The names of the threads registered now. An empty result is how the tests tell that a worker
    // has ended, so a registry can be destroyed after it without a thread still using it.
    std::vector<std::string> threads() {
        tm_rlock l(&group.lock);
        std::vector<std::string> out;
        for (const auto& t : group.threads) out.push_back(t.second);
        return out;
    }

    tm_core_test::captured_log web;
    qvCODE::qv_thread_registry group;
};

TEST(WsBuffer, TrimsGiveMemoryBackAfterAPeak) {
    // A period of 1 makes each trim() call count; with 100 it is one call in 100, so the loops
    // below scale their number of calls by period.
    for (const int period : {1, 100}) {
        SCOPED_TRACE(period);
        tm_ws_buffer b(period);
        EXPECT_GE(b.text.capacity(), 256u);
        b.text.assign(100000, 'x');
        b.clear();
        b.text.assign(10, 'z');
        // While the peak's capacity was in use since the last trim it stays;
        // trims between the period's calls do nothing.
        for (int i = 0; i < 2 * period - 1; ++i) b.trim();
        // With a period of 100 these are 199 calls, of which one counts, the 100th. It still finds
        // the peak that clear() noted, so the capacity stays. The 200th call, next, is the first
        // to look back on a period without the peak.
        EXPECT_GE(b.text.capacity(), 100000u);
        // One period without a peak: half of it is kept.
        b.trim();
        EXPECT_LT(b.text.capacity(), 100000u);
        EXPECT_GE(b.text.capacity(), 50000u);
        EXPECT_EQ(b.text, "zzzzzzzzzz");
        // Idle on, down to the floor and no further.
        for (int i = 0; i < 20 * period; ++i) b.trim();
        // Twenty effective trims are more than enough: halving 100000 gives about 390 after eight
        // steps and would go below 256 at the ninth, where the floor holds. The bound of 1000
        // leaves room for the string to round its capacity up.
        EXPECT_LT(b.text.capacity(), 1000u);
        EXPECT_GE(b.text.capacity(), 256u);
        EXPECT_EQ(b.text, "zzzzzzzzzz");
        // A busy buffer keeps its size: every clear notes it again.
        b.text.assign(100000, 'x');
        for (int i = 0; i < 10 * period; ++i) {
            b.clear();
            b.trim();
        }
        EXPECT_GE(b.text.capacity(), 100000u);
    }
    tm_ws_buffer f(1);
    // fit() needs no periods: one call brings the capacity down to suit the three bytes left, and
    // the text is unchanged.
    f.text.assign(5000, 'a');
    f.text.resize(3);
    f.fit();
    EXPECT_EQ(f.text, "aaa");
    EXPECT_LT(f.text.capacity(), 5000u);
}

TEST(WsFrames, NoFrameCutsACharacter) {
    const std::string a(4080, 'a');
    // first is the expected length of the first frame. 4079 letters and the two bytes of "Ж" make
    // 4081, and a cut at 4080 would split the letter, so the frame ends at 4079. A multi-byte
    // character that ends exactly at the limit is left to the next frame too, hence 4078 in that
    // row. Bare continuation bytes have no start to go back to, so the full 4080 is used.
    struct row {
        const char* name;
        std::string text;
        size_t first;
    } rows[] = {
        {"up to 4080 bytes go whole", a, 4080},
        {"ASCII at byte 4079", a + "b", 4080},
        {"a two-byte character at bytes 4079-4080", std::string(4079, 'a') + "Ж", 4079},
        {"a two-byte character at bytes 4078-4079 ends before it", std::string(4078, 'a') + "Жb", 4078},
        {"a three-byte character across the cut", std::string(4078, 'a') + "€", 4078},
        {"a four-byte character across the cut", std::string(4077, 'a') + "😀", 4077},
        {"no UTF-8 at the cut goes at 4080", std::string(5000, '\x80'), 4080},
        {"empty", "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_ws_chunk_length(r.text), r.first);
    }
}

TEST_F(FrameworkTest, AnswersGoOutInFramesOfAtMost4080Bytes) {
    tm_ws_base registry("tm_data", nullptr, &web.log, &group);
    std::unique_ptr<tm_ws_protocol> c = connection(registry);
    // "4995#" and 4995 bytes: 5000 in all.
    c->answer(std::string(4995, 'x'));
    // The prefix counts towards the limit: 5 bytes of "4995#" and 4075 of text fill the first
    // frame, and 4995 - 4075 = 920 bytes remain for the second.
    EXPECT_EQ(frames(*c),
              (std::vector<std::string>{"4995#" + std::string(4075, 'x'), std::string(920, 'x')}));
    // The count is of characters; a later answer replaces a pending one.
    c->answer("first");
    // The 11 counts six letters, a comma, a space and three letters, although the text has 20
    // bytes. "first" was not taken before this call, so it is lost; the second frames() call then
    // shows that taken output is gone from the connection.
    c->answer("Привет, мир");
    EXPECT_EQ(frames(*c), std::vector<std::string>{"11#Привет, мир"});
    EXPECT_EQ(frames(*c), std::vector<std::string>{});
    // Frames taken one by one put the text back together.
    std::string long_text;
    // Each round adds 3 characters in 6 bytes, which gives 9000 characters in 18000 bytes. Behind
    // the 5-byte prefix the first limit falls at text byte 4075 = 679 * 6 + 1, the middle of a
    // "Ж", so that frame has to end one byte early.
    for (int i = 0; i < 3000; ++i) long_text += "Ж€a";
    c->answer(long_text);
    std::string joined;
    for (const std::string& f : frames(*c)) {
        EXPECT_LE(f.size(), 4080u);
        EXPECT_TRUE(qvCODE::qv_IsUtf8(f)) << f.size();
        joined += f;
    }
    EXPECT_EQ(joined, "9000#" + long_text);
}

// A socket that takes frames until it is choked, or fails a write.
class fake_socket : public i_ws_socket {
public:
    // room is compared with the frames taken over the socket's whole life, not per callback, so a
    // test unchokes the socket by raising room.
    bool choked() override { return frames.size() >= room; }
    int write(const std::string& frame) override {
        // A failing write stores nothing, so frames holds just what was accepted.
        if (fail) return -1;
        frames.push_back(frame);
        return static_cast<int>(frame.size());
    }
    void want_writable() override { ++asked; }
    void close_normally() override { closed = true; }

    std::vector<std::string> frames;
    size_t room = 100;
    bool fail = false;
    int asked = 0;
    bool closed = false;
};

TEST_F(FrameworkTest, TheWritableCallbackSendsWhatTheSocketTakes) {
    tm_ws_base registry("tm_data", nullptr, &web.log, &group);
    const std::string name = k_name;
    // result is what the callback returns, with -1 ending the connection. An answer of 5000 bytes
    // becomes 5005 with its "5000#" and goes as frames of 4080 and 925, so i=4080 in a log line is
    // the count already sent when the last frame was due. The failed write has 13 bytes, "10#" and
    // ten letters. Status -1 closes after the output has drained, while -2 gives the output up at
    // once.
    struct row {
        const char* name;
        int status;
        size_t output;  // bytes of answer text
        size_t room;
        bool fail;
        int result;
        size_t frames;
        bool asked;
        bool closed;
        const char* line;  // the web log's last line, "" for none
    } rows[] = {
        {"nothing to send keeps the connection", 0, 0, 100, false, 0, 0, false, false, ""},
        {"nothing to send and status -1 closes", -1, 0, 100, false, -1, 0, false, true, ""},
        {"one frame", 0, 10, 100, false, 0, 1, false, false, ""},
        {"two frames, then the close", -1, 5000, 100, false, -1, 2, false, true,
         "MES res_clear i=4080 sz=5005"},
        {"a choked socket gets the rest later", -1, 5000, 1, false, 0, 1, true, false,
         "WAR lws_callback_on_writable i=4080 sz=5005"},
        {"an overflow sends nothing", -2, 5000, 100, false, -1, 0, false, false, "ERR bigBuf sz=5005"},
        {"a failed write closes", 0, 10, 100, true, -1, 0, false, false,
         "ERR ошибка передачи, n = -1 sz = 13"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        web.clear();
        std::unique_ptr<tm_ws_protocol> c = connection(registry);
        if (r.output) c->answer(std::string(r.output, 'x'));
        c->status = r.status;
        fake_socket socket;
        socket.room = r.room;
        socket.fail = r.fail;
        EXPECT_EQ(tm_ws_write_out(*c, socket), r.result);
        EXPECT_EQ(socket.frames.size(), r.frames);
        EXPECT_EQ(socket.asked > 0, r.asked);
        EXPECT_EQ(socket.closed, r.closed);
        const std::vector<std::string> lines = web.lines();
        if (*r.line) {
            ASSERT_FALSE(lines.empty());
            const std::string line = r.line;
            EXPECT_EQ(lines.back(), line.substr(0, 4) + name + line.substr(4));
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
        if (r.asked) {
            // The next callback sends the rest and closes.
            socket.room = 100;
            // The status is still -1 from before the choke, so the close that was held back
            // follows the remaining 925 bytes.
            EXPECT_EQ(tm_ws_write_out(*c, socket), -1);
            EXPECT_EQ(socket.frames.size(), 2u);
            EXPECT_EQ(socket.frames[1], std::string(925, 'x'));
            EXPECT_TRUE(socket.closed);
        }
        if (r.status == -2) {
            EXPECT_EQ(output_of(*c), "");
        }
    }
}

TEST_F(FrameworkTest, TheFirstMessageProvesTheSession) {
    const std::string id = tm_web_sessions::instance().create("op_x", "127.0.0.1:1");
    const std::string masked = tm_session_masked(id);
    ASSERT_FALSE(id.empty());
    // Before the '*' that ends the session id, a '#' or more than 80 bytes closes the connection;
    // less is taken as an id still arriving. The two rows at 80 and 81 bytes pin that limit.
    struct row {
        const char* name;
        std::vector<std::string> parts;  // received one step apart
        int status;                      // after the last step
        const char* user;
        const char* web_line;  // the web log's line, "" for none
    } rows[] = {
        {"three letters wait", {"abc"}, 0, "", ""},
        {"then a '#' closes", {"ab", "c", "#"}, -1, "", " неправильный протокол:\r\nabc#"},
        {"80 bytes without '*' wait", {std::string(80, 'a')}, 0, "", ""},
        {"81 bytes without '*' close", {std::string(81, 'a')}, -1, "", " неправильный протокол:\r\n"},
        {"a valid id: the opening message follows",
         {id.substr(0, 10), id.substr(10) + "*client#"},
         0,
         "op_x",
         "старт "},
    };
    tm_ws_base_DATA registry(nullptr, &web.log, &group);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        web.clear();
        std::unique_ptr<tm_ws_protocol> c = connection(registry);
        // A step after each part makes the connection keep an unfinished start between steps. The
        // "abc#" in the log line proves that the three parts were joined, and the last row cuts
        // the session id itself after ten bytes.
        for (const std::string& p : r.parts) {
            c->received(p.data(), p.size());
            c->step();
        }
        EXPECT_EQ(status_of(*c), r.status);
        EXPECT_EQ(c->user, r.user);
        const std::vector<std::string> lines = web.lines();
        if (*r.web_line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(std::string(k_name) + r.web_line), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        if (*r.user) {
            EXPECT_EQ(lines[0], std::string("MES ") + k_name + "старт " + masked);
            // pos stands just behind the '*', so the handler's own fields start at "client#".
            EXPECT_EQ(c->pos, id.size() + 1);
            // The opening message starts directly with its JSON, without the character count and
            // '#' that answer() puts in front.
            EXPECT_EQ(output_of(*c).compare(0, 7, "{\"VER\":"), 0) << output_of(*c);
            // Input that no step has picked up is left pending here on purpose: the destruction
            // that follows has to cope with it and still log the end.
            c->received("more", 4);
            c.reset();
            EXPECT_EQ(web.lines().back(), std::string("MES ") + k_name + "стоп");
        }
    }
    // The session stays valid: the check refreshed it.
    EXPECT_TRUE(tm_web_sessions::instance().validate(id));
}

TEST_F(FrameworkTest, AnUnknownIdIsLoggedOncePerPeriodAndNeverWhole) {
    tm_test::moved_clock clock;
    const std::string id = "ghost_0123456789abcdef0123456789abcdef";
    tm_ws_base_SEND registry(nullptr, &web.log, &group);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<tm_ws_protocol> c = connection(registry);
        // The secret comes behind the first '#' of the command. The log line expected below stops
        // at "*send$70", before that '#', and shows six characters of the id after its underscore,
        // so neither the payload nor a usable id is written out.
        const std::string hello = id + "*send$70#cmd#setpass#old=secret hash";
        c->received(hello.data(), hello.size());
        c->step();
        EXPECT_EQ(status_of(*c), -1);
        EXPECT_EQ(c->user, "");
    }
    const std::string line = std::string(k_name) + "нет сессии: ghost_012345";
    // Two connections with the same id leave one entry in the main log and one in the web log. The
    // second is refused just the same, as its status shows, but silently.
    EXPECT_EQ(log.count("ERR " + line), 1);
    EXPECT_EQ(web.lines(), std::vector<std::string>{"ERR " + line + "\r\nghost_012345*send$70"});
    for (const std::string& l : web.lines()) EXPECT_EQ(l.find("secret"), std::string::npos);
    // After the next sweep it is noted again.
    clock.advance_ms(301000);
    tm_web_sessions::instance().sweep(qvCODE::qv_MonotonicNs());
    std::unique_ptr<tm_ws_protocol> c = connection(registry);
    c->received((id + "*").data(), id.size() + 1);
    c->step();
    EXPECT_EQ(log.count("ERR " + line), 2);
}

TEST_F(FrameworkTest, TheDefaultRegistrysConnectionIsClosedAtItsFirstStep) {
    tm_ws_base registry("", nullptr, &web.log, &group);
    std::unique_ptr<tm_ws_protocol> c = connection(registry);
    c->received("x*", 2);
    c->answer("pending");
    c->step();
    // An answer queued before the step is dropped together with the received bytes, so the
    // connection closes with nothing left to send and no input kept.
    EXPECT_EQ(status_of(*c), -1);
    EXPECT_EQ(output_of(*c), "");
    EXPECT_EQ(c->input, nullptr);
}

TEST_F(FrameworkTest, TheWorkerStepsEvery10MsAndEndsAfter120sAlone) {
    tm_test::gated_clock clock;
    tm_ws_base_TI registry(nullptr, &web.log, &group);
    tm_ws_protocol* c = registry.add_connection(k_name);
    ASSERT_NE(c, nullptr);
    // The gated clock holds the worker in its sleep. Waiting for it to be asleep first makes each
    // later advance_ms(10) exactly one pass, so the checks between them do not race with the
    // worker.
    ASSERT_TRUE(clock.wait_asleep(1));
    EXPECT_EQ(threads(), std::vector<std::string>{"tm_ti"});
    EXPECT_EQ(web.lines(), std::vector<std::string>{"MES tm_ti: ***старт***"});
    c->received("ab", 2);
    ASSERT_TRUE(clock.advance_ms(10));
    EXPECT_EQ(status_of(*c), 0);
    c->received("#", 1);
    ASSERT_TRUE(clock.advance_ms(10));
    EXPECT_EQ(status_of(*c), -1);
    registry.remove_connection(c);

    // The idle time starts at the first pass without connections.
    ASSERT_TRUE(clock.advance_ms(10));
    // The idle limit has to be exceeded, not reached: at 120000 ms after the first empty pass the
    // worker stays, and the 10 ms added below end it. That last move is a jump_ms() with a wait
    // for the thread's end, since a worker that exits does not go back to sleep.
    clock.jump_ms(120000);
    // The worker's pass at that time, and its next sleep.
    ASSERT_TRUE(clock.advance_ms(0));
    EXPECT_EQ(threads().size(), 1u) << "exactly 120 s stays";
    clock.jump_ms(10);
    EXPECT_TRUE(tm_test::wait_for([&] { return threads().empty(); }, 3000));
    EXPECT_EQ(web.lines().back(), "MES tm_ti: ***стоп****");

    // The next connection starts a new worker.
    c = registry.add_connection(k_name);
    ASSERT_TRUE(clock.wait_asleep(1));
    EXPECT_EQ(count_of(read_file(inst.tmp.file("tm_web.log")), "tm_ti: ***старт***"), 2u);
    // The stop is requested while the worker still sleeps, so it finds the request when release()
    // wakes it. Waiting for the thread's end then keeps the local registry from being destroyed
    // under it.
    registry.request_stop();
    clock.release();
    EXPECT_TRUE(tm_test::wait_for([&] { return threads().empty(); }, 3000));
}

TEST_F(FrameworkTest, MessageFields) {
    tm_ws_base registry("", nullptr, &web.log, &group);
    // Positions in this text: '*' is at 2, the two '#' are at 5 and 7, 'e' is at 9 and the length
    // is 12. A field ends before its delimiter and pos moves one past it, so "12" leads from 3 to
    // 6 and "x" to 8. Without a '#' next_int() gives 0 and does not move; next_field() with npos
    // takes the rest and stops at the length.
    std::unique_ptr<tm_ws_protocol> c = connection(registry, "id*12#x#rest");
    c->pos = 3;
    EXPECT_EQ(c->find('#'), 5u);
    EXPECT_EQ(c->find('*'), std::string::npos) << "only at or after pos";
    EXPECT_EQ(c->next_int(), 12);
    EXPECT_EQ(c->pos, 6u);
    EXPECT_EQ(c->next_int(), 0) << "atoi of \"x\"";
    EXPECT_EQ(c->pos, 8u);
    EXPECT_EQ(c->next_int(), 0) << "no '#' follows";
    EXPECT_EQ(c->pos, 8u);
    std::string field;
    c->next_field(c->find('e'), field);
    EXPECT_EQ(field, "r");
    EXPECT_EQ(c->pos, 10u);
    c->next_field(std::string::npos, field);
    EXPECT_EQ(field, "st");
    EXPECT_EQ(c->pos, 12u);
    EXPECT_EQ(c->find('t'), std::string::npos);
    c->next_field(std::string::npos, field);
    EXPECT_EQ(field, "");
    EXPECT_EQ(c->pos, 12u);
}

TEST_F(FrameworkTest, RightsAndFileServices) {
    tm_ws_base registry("", nullptr, &web.log, &group);
    const std::string file = inst.tmp.file("out.txt");
    std::unique_ptr<tm_ws_protocol> c = connection(registry, "id*Текст файла");
    c->pos = 3;
    c->user = "op";  // rights 22 and 5
    EXPECT_TRUE(c->check_right(5));
    // The right is checked before the file is touched, and pos is not moved by the refusal: the
    // same message is written in full once the user is changed. The 30 in the answer counts
    // characters.
    EXPECT_FALSE(c->write_file(file, 21));
    EXPECT_FALSE(tm_test::file_exists(file));
    EXPECT_EQ(output_of(*c), "30#ERR - Для выполнения нет прав.");
    c->user = "admin";
    EXPECT_TRUE(c->write_file(file, 21));
    EXPECT_EQ(read_file(file), "Текст файла");
    EXPECT_EQ(output_of(*c), "2#OK");
    EXPECT_FALSE(c->write_file(inst.tmp.file("no/such/folder/x"), 21));
    EXPECT_EQ(output_of(*c), "3#ERR");

    // A file in windows-1251 goes out as UTF-8, from the offset, and the
    // connection closes after it.
    write_file(file, "ab\xcf\xf0\xe8\xe2\xe5\xf2");
    c->work.text = "7#";
    c->pos = 0;
    // An offset of -1 means that it is read from the message, here 7. It counts the file's stored
    // bytes, one per letter in windows-1251, so just the last letter is sent. Counted in UTF-8
    // bytes, 7 would fall inside an earlier letter.
    EXPECT_TRUE(c->send_file(file, -1));
    EXPECT_EQ(output_of(*c), "1#т");
    EXPECT_EQ(status_of(*c), -1);
    EXPECT_TRUE(c->send_file(file, 0));
    EXPECT_EQ(output_of(*c), "8#abПривет");
    c->answer("kept");
    // An offset equal to the file's 8 bytes leaves nothing to send. This and a missing file return
    // false and leave the pending answer as it was.
    EXPECT_FALSE(c->send_file(file, 8));
    EXPECT_FALSE(c->send_file(inst.tmp.file("missing"), 0));
    EXPECT_EQ(output_of(*c), "4#kept");
}

TEST_F(FrameworkTest, FileCommands) {
    tm_ws_base registry("", nullptr, &web.log, &group);
    const std::string folder = inst.tmp.file("schemes") + "/";
    put(folder + "a.xml", "<a/>");
    put(folder + "sub/b.xml", "<b/>");
    put(folder + "sub/deep/c.xml", "<c/>");
    put(folder + "note.txt", "x");
    put(folder + "\xd1\xf5\xe5\xec\xe0.xml", "<cp1251/>");  // "Схема" in windows-1251
    std::unique_ptr<tm_ws_protocol> c = connection(registry);
    // Runs one command as if on a new connection. The output and the status are reset because a
    // load leaves the status at -1, and an emptied output makes "" mean that the command wrote
    // nothing. The lock is given up before the end of the lambda because output_of() takes the
    // same mutex.
    const auto run = [&](const std::string& message) {
        c->work.text = message;
        c->pos = 0;
        tm_rlock l(&c->mutex);
        c->output.clear();
        c->status = 0;
        tm_lock_release(&l);
        c->file_command(folder, ".xml");
        return output_of(*c);
    };
    const auto framed = [](const std::string& text) {
        return std::to_string(qvCODE::qv_Utf8Length(text.c_str())) + "#" + text;
    };
    // The list goes one folder deep, so sub/deep/c.xml is absent, and note.txt fails the
    // extension. Names come without ".xml", relative to the folder and in UTF-8 even where the
    // disk has windows-1251.
    EXPECT_EQ(run(""), framed("a\r\nsub/b\r\nСхема\r\n"));
    EXPECT_EQ(run("load#sub/b"), "4#<b/>");
    EXPECT_EQ(status_of(*c), -1);
    // The UTF-8 name finds the windows-1251 file and gives it its UTF-8 name.
    EXPECT_EQ(run("load#Схема"), "9#<cp1251/>");
    EXPECT_TRUE(tm_test::file_exists(folder + "Схема.xml"));
    EXPECT_FALSE(tm_test::file_exists(folder + "\xd1\xf5\xe5\xec\xe0.xml"));
    EXPECT_EQ(run("del#a"), "2#OK");
    EXPECT_FALSE(tm_test::file_exists(folder + "a.xml"));
    EXPECT_EQ(run("del#a"), framed("ERR - " + qvCODE::qv_LocMsg().file_find_err(folder + "a.xml")));
    EXPECT_EQ(run("other#sub/b"), "") << "another action does nothing";
    // A name that leaves the folder is no file of it.
    put(inst.tmp.file("outside.xml"), "<secret/>");
    // With ".xml" added the name leads to a file that does exist, so an error text alone would
    // prove little; the check that the file is still there shows that nothing was deleted. The
    // load below tries the same target through a valid subfolder.
    const std::string outside = run("del#../outside");
    EXPECT_NE(outside.find("ERR - "), std::string::npos) << outside;
    EXPECT_TRUE(tm_test::file_exists(inst.tmp.file("outside.xml")));
    EXPECT_EQ(run("load#sub/../../outside").find("<secret/>"), std::string::npos);
}

TEST_F(FrameworkTest, ScansOfFoldersAndStoredConfigurations) {
    std::set<std::string> files;
    // A folder that does not exist is no error: the set simply stays empty.
    tm_ws_scan_files(files, inst.tmp.file("none") + "/", "*", 1);
    EXPECT_TRUE(files.empty());
    put(tm_path_confs_dir() + "000001conf.xml", "x");
    put(tm_path_confs_dir() + "000002conf.xml", "x");
    put(tm_path_confs_dir() + "other.xml", "x");
    put(tm_path_confs_dir() + "sub/000003conf.xml", "x");
    tm_ws_scan_confs(files);
    EXPECT_EQ(files, (std::set<std::string>{tm_path_confs_dir() + "000001conf.xml",
                                            tm_path_confs_dir() + "000002conf.xml"}));
}

// Connections come and go on one thread while the worker steps them, as the
// service thread and a worker do; run under ThreadSanitizer too.
TEST_F(FrameworkTest, ConnectionsComeAndGoWhileTheWorkerStepsThem) {
    const std::string id = tm_web_sessions::instance().create("op", "127.0.0.1:1");
    tm_ws_base_DATA registry(nullptr, &web.log, &group);
    const int rounds = 200;
    std::thread service([&] {
        std::vector<tm_ws_protocol*> open;
        for (int i = 0; i < rounds; ++i) {
            tm_ws_protocol* c = registry.add_connection("tm_data:127.0.0.1:" + std::to_string(i) + " :");
            // Rounds divisible by 3, 67 of the 200, send a wrong start. Splitting at 3 bytes lets
            // the worker step in between and see "abc" or the start of the id alone, which must
            // wait in both cases.
            const std::string hello = i % 3 ? id + "*client#" : "abc#";
            c->received(hello.data(), 3);
            c->received(hello.data() + 3, hello.size() - 3);
            open.push_back(c);
            // Older connections are sent to and closed meanwhile.
            if (open.size() > 20) {
                tm_ws_protocol* old = open.front();
                open.erase(open.begin());
                std::string chunk;
                size_t remaining = 0;
                // take_chunk() is called from this thread while the worker may be inside step()
                // for the same connection; this overlap is what the test is about. Closing the
                // oldest of 21 does not wait for its session check, so it may go in whatever state
                // it has reached.
                old->take_chunk(chunk, remaining);
                registry.remove_connection(old);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A wrong first message closes, a valid one brings the opening
        // message.
        for (tm_ws_protocol* c : open) {
            EXPECT_TRUE(
                tm_test::wait_for([&] { return status_of(*c) == -1 || !output_of(*c).empty(); }, 5000));
            registry.remove_connection(c);
        }
    });
    // The stop comes after the join because the final waits of the service thread need a worker
    // that is still stepping.
    service.join();
    registry.request_stop();
    EXPECT_TRUE(tm_test::wait_for([&] { return threads().empty(); }, 5000));
    const std::string text = read_file(inst.tmp.file("tm_web.log"));
    // Each accepted session must have logged one end. The colon in ":стоп" is the last character
    // of a connection's name, which keeps the worker's own "***стоп****" line out of the count.
    EXPECT_EQ(count_of(text, "старт " + tm_session_masked(id)), count_of(text, ":стоп"));
    EXPECT_GT(count_of(text, "неправильный протокол"), 0u);
}

}  // namespace
