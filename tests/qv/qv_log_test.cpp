#include "qv/qv_log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

// Every line of a log file; a file begins with its first line's line feed,
// so the empty text before it is dropped.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t pos = text[0] == '\n' ? 1 : 0;
    for (;;) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            return out;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

const std::regex level_line(
    R"(\n\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d( \| ERR \| | \| WAR \| | \| MES \| | \|INFO \| | \|DEBUG\| | \|TRACE\| )(.*))");

// The text after the tag of one level line (with its leading line feed).
std::string body_of(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, level_line)) return "<not a level line: " + line + ">";
    return m[2];
}

struct recorder : i_log_view {
    std::vector<std::string> texts;
    int closes = 0;
    void line(const std::string& text) override { texts.push_back(text); }
    void closed() override { ++closes; }
};

std::string day_stamp(long long date) {
    std::string out;
    return qv_DateToText(out, "%y%m%d", date);
}

}  // namespace

TEST(Log, SizeLimitFromSetting) {
    struct row {
        int setting;
        int64_t bytes;
    } rows[] = {{5, 10000},        {10, 10000}, {11, 11000}, {1000, 1000000},       {10000, 10000000},
                {20000, 10000000}, {0, 10000},  {-7, 10000}, {2147483647, 10000000}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.setting);
        EXPECT_EQ(tm_log_size_limit(r.setting), r.bytes);
    }
}

TEST(Log, FileNameRules) {
    tm_test::temp_dir dir;
    const std::string exe = qv_GetExePath();
    const std::string bare = "qv_log_test_" + std::to_string(getpid());
    struct row {
        const char* name;
        std::string path;
        std::string expected;
    } rows[] = {
        {"empty path: the program's name with .log", "", qv_PathPart(exe.c_str(), 2 | 4) + ".log"},
        {"bare name: program folder, .log added", bare, qv_ExeDir() + bare + ".log"},
        {"bare name with extension kept", bare + ".txt", qv_ExeDir() + bare + ".txt"},
        {"path with folder unchanged", dir.file("x"), dir.file("x")},
        {"path with folder and extension", dir.file("y.log"), dir.file("y.log")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const bool existed = tm_test::file_exists(r.expected);
        qv_log log;
        ASSERT_TRUE(log.open(r.path.c_str(), 1000, 0));
        EXPECT_EQ(log.file_path(), r.expected);
        EXPECT_TRUE(tm_test::file_exists(r.expected));
        EXPECT_EQ(qv_LogByName(r.expected), &log);
        log.close();
        EXPECT_EQ(log.file_path(), "");
        EXPECT_EQ(qv_LogByName(r.expected), nullptr);
        if (!existed) std::remove(r.expected.c_str());
    }
}

TEST(Log, LevelLinesBeginWithTimeAndTag) {
    tm_test::temp_dir dir;
    qv_log log;
    ASSERT_TRUE(log.open(dir.file("a.log").c_str(), 100000, 0));
    log.err("e1");
    log.war("w1");
    log.mes("m1");
    log.info("i1");
    log.debug("d1");
    log.trace("t1");
    log.mes_n("abcdef", 3);
    log.err_n("whole", 0);
    log.war_n("minus", -1);
    log.mes(std::string("nul\0inside", 10));
    const std::string text = tm_test::read_file(dir.file("a.log"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '\n');
    const std::vector<std::string> lines = lines_of(text);
    const char* tags[] = {" | ERR | ", " | WAR | ", " | MES | ", " |INFO | ", " |DEBUG| ",
                          " |TRACE| ", " | MES | ", " | ERR | ", " | WAR | ", " | MES | "};
    const std::string bodies[] = {"e1", "w1",  "m1",    "i1",    "d1",
                                  "t1", "abc", "whole", "minus", std::string("nul\0inside", 10)};
    ASSERT_EQ(lines.size(), 10u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string line = "\n" + lines[i];
        EXPECT_EQ(body_of(line), bodies[i]);
        EXPECT_EQ(line.substr(22, 9), tags[i]);
    }
    // The time is the local time of the write.
    std::string today;
    qv_DateToText(today, "%y.%m.%d", qv_NowMs());
    EXPECT_EQ(lines[0].substr(0, 8), today);
}

TEST(Log, RawAndTextWritesHaveNoTimeNorTag) {
    tm_test::temp_dir dir;
    qv_log log;
    ASSERT_TRUE(log.open(dir.file("r.log").c_str(), 1, 0));
    log.write_raw("raw");
    log.write_string("text", true);
    log.write_string("more", false);
    log.write_text("abcdef", 2, true);
    log.write_text("zero", 0, false);
    // max size 1 would trim at once: raw writes make no size test.
    EXPECT_EQ(tm_test::read_file(dir.file("r.log")), "raw\n textmore\n abzero");
}

TEST(Log, ClosedLogWritesNothing) {
    tm_test::temp_dir dir;
    qv_log log;
    log.mes("nothing");
    log.write_raw("nothing");
    EXPECT_FALSE(log.sync());
    EXPECT_FALSE(log.open(dir.file("missing/a.log").c_str(), 1000, 0));
    EXPECT_EQ(log.file_path(), "");
    log.mes("still nothing");
    ASSERT_TRUE(log.open(dir.file("b.log").c_str(), 1000, 0));
    EXPECT_TRUE(log.sync());
    log.close();
    log.mes("after close");
    EXPECT_EQ(tm_test::read_file(dir.file("b.log")), "");
}

// Over its limit a log in trim mode keeps its last nine tenths, cut where
// they fall, before the next line; the size test sees the size before it.
TEST(Log, TrimKeepsTheLastNinetyPercent) {
    tm_test::temp_dir dir;
    struct row {
        const char* name;
        int64_t max_size;
        size_t size;
    } rows[] = {
        {"1005 bytes over 1000", 1000, 1005},
        {"exactly at the limit: no trim", 1000, 1000},
        {"larger than one move block", 200000, 300001},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file("t.log");
        std::string content(r.size, ' ');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
        tm_test::write_file(path, content);
        qv_log log;
        ASSERT_TRUE(log.open(path.c_str(), r.max_size, 0));
        log.mes("next");
        const std::string text = tm_test::read_file(path);
        const std::string kept =
            static_cast<int64_t>(r.size) > r.max_size ? content.substr(r.size / 10) : content;
        ASSERT_GT(text.size(), kept.size());
        EXPECT_TRUE(text.compare(0, kept.size(), kept) == 0);
        EXPECT_EQ(body_of(text.substr(kept.size())), "next");
        log.close();
        std::remove(path.c_str());
    }
}

// Sizes are 64-bit also where long is 32: a file over 4 GiB under a limit
// over 4 GiB is left alone.
TEST(Log, LimitsAboveFourGigabytes) {
    tm_test::temp_dir dir;
    const std::string path = dir.file("big.log");
    const int64_t four_gib = int64_t(1) << 32;
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const bool sized = ftruncate(fileno(f), static_cast<off_t>(four_gib + 100)) == 0;
        struct stat st;
        fstat(fileno(f), &st);
        std::fclose(f);
        if (!sized || st.st_blocks > 1024) {
            std::remove(path.c_str());
            GTEST_SKIP() << "no sparse files here";
        }
    }
    qv_log log;
    ASSERT_TRUE(log.open(path.c_str(), four_gib + 1000, 0));
    log.mes("x");
    EXPECT_EQ(qv_FileSize(path.c_str()), four_gib + 100 + 32);
    log.close();
    std::remove(path.c_str());
}

TEST(Log, RotationRenamesAndDeletesOldFiles) {
    tm_test::temp_dir dir;
    const long long now = qv_NowMs();
    const std::string old_file = dir.file("name-" + day_stamp(now - 5 * 86400000LL) + "-080000.log");
    const std::string recent = dir.file("name-" + day_stamp(now - 86400000LL) + "-235959.log");
    const std::string undated = dir.file("name-old.log");
    const std::string other = dir.file("other-" + day_stamp(now - 30 * 86400000LL) + "-000000.log");
    const std::string other_ext = dir.file("name-" + day_stamp(now - 30 * 86400000LL) + "-000000.txt");
    for (const std::string& f : {old_file, recent, undated, other, other_ext}) tm_test::write_file(f, "x");

    const std::string path = dir.file("name.log");
    const std::string before(50, 'o');
    tm_test::write_file(path, before);
    qv_log log;
    ASSERT_TRUE(log.open(path.c_str(), 40, 3));
    const long long t0 = qv_NowMs();
    log.mes("in the new file");
    const long long t1 = qv_NowMs();

    EXPECT_FALSE(tm_test::file_exists(old_file));
    EXPECT_TRUE(tm_test::file_exists(recent));
    EXPECT_TRUE(tm_test::file_exists(undated));
    EXPECT_TRUE(tm_test::file_exists(other));
    EXPECT_TRUE(tm_test::file_exists(other_ext));
    EXPECT_EQ(log.file_path(), path);
    const std::vector<std::string> now_lines = lines_of(tm_test::read_file(path));
    ASSERT_EQ(now_lines.size(), 1u);
    EXPECT_EQ(body_of("\n" + now_lines[0]), "in the new file");

    std::string stamp0, stamp1;
    qv_DateToText(stamp0, "-%y%m%d-%H%M%S", t0);
    qv_DateToText(stamp1, "-%y%m%d-%H%M%S", t1);
    const std::string rotated = tm_test::file_exists(dir.file("name" + stamp0 + ".log"))
                                    ? dir.file("name" + stamp0 + ".log")
                                    : dir.file("name" + stamp1 + ".log");
    EXPECT_EQ(tm_test::read_file(rotated), before);
}

// A rotation never replaces a rotated file of the same second: the log then
// grows on until the name is free.
TEST(Log, RotationKeepsAnEarlierFileOfTheSameSecond) {
    tm_test::temp_dir dir;
    const std::string path = dir.file("fast.log");
    const long long now = qv_NowMs();
    std::vector<std::string> taken;
    for (int s = 0; s < 3; ++s) {
        std::string stamp;
        qv_DateToText(stamp, "-%y%m%d-%H%M%S", now + s * 1000LL);
        taken.push_back(dir.file("fast" + stamp + ".log"));
        tm_test::write_file(taken.back(), "earlier");
    }
    tm_test::write_file(path, std::string(50, 'o'));
    qv_log log;
    ASSERT_TRUE(log.open(path.c_str(), 40, 3));
    log.mes("still here");
    for (const std::string& f : taken) EXPECT_EQ(tm_test::read_file(f), "earlier");
    const std::string text = tm_test::read_file(path);
    ASSERT_EQ(text.substr(0, 50), std::string(50, 'o'));
    EXPECT_EQ(body_of(text.substr(50)), "still here");
}

TEST(Log, ListenersGetEveryTextAndOneClose) {
    tm_test::temp_dir dir;
    const std::string path = dir.file("v.log");
    recorder a, b;
    EXPECT_FALSE(qv_LogAddView(path, &a));
    qv_log log;
    ASSERT_TRUE(log.open(path.c_str(), 100000, 0));
    ASSERT_TRUE(qv_LogAddView(path, &a));
    ASSERT_TRUE(qv_LogAddView(path, &b));
    ASSERT_TRUE(qv_LogAddView(path, &a));  // a set: still one call per text
    log.mes("one");
    log.write_raw("raw");
    log.write_string("str", true);
    ASSERT_TRUE(qv_LogRemoveView(path, &b));
    log.err("two");
    ASSERT_EQ(a.texts.size(), 5u);
    EXPECT_EQ(body_of(a.texts[0]), "one");
    EXPECT_EQ(a.texts[1], "raw");
    EXPECT_EQ(a.texts[2], "\n ");
    EXPECT_EQ(a.texts[3], "str");
    EXPECT_EQ(body_of(a.texts[4]), "two");
    // What the listener got is exactly what the file holds.
    std::string joined;
    for (const std::string& t : a.texts) joined += t;
    EXPECT_EQ(joined, tm_test::read_file(path));
    EXPECT_EQ(b.texts.size(), 4u);
    EXPECT_EQ(b.closes, 0);  // removing does not call closed

    log.close();
    log.close();
    EXPECT_EQ(a.closes, 1);
    EXPECT_EQ(b.closes, 0);
    EXPECT_FALSE(qv_LogAddView(path, &a));
    EXPECT_FALSE(qv_LogRemoveView(path, &a));

    // Reopening closes first: the listener hears of it and is dropped.
    ASSERT_TRUE(log.open(path.c_str(), 100000, 0));
    ASSERT_TRUE(qv_LogAddView(path, &b));
    ASSERT_TRUE(log.open(path.c_str(), 100000, 0));
    EXPECT_EQ(b.closes, 1);
    log.mes("not seen");
    EXPECT_EQ(b.texts.size(), 4u);
}

TEST(Log, RegistryKeepsTheLatestLogOfAPath) {
    tm_test::temp_dir dir;
    const std::string path = dir.file("same.log");
    qv_log first, second;
    ASSERT_TRUE(first.open(path.c_str(), 1000, 0));
    ASSERT_TRUE(second.open(path.c_str(), 1000, 0));
    EXPECT_EQ(qv_LogByName(path), &second);
    first.close();
    EXPECT_EQ(qv_LogByName(path), &second);
    {
        qv_log third;
        ASSERT_TRUE(third.open(dir.file("third.log").c_str(), 1000, 0));
        EXPECT_EQ(qv_LogByName(dir.file("third.log")), &third);
    }
    EXPECT_EQ(qv_LogByName(dir.file("third.log")), nullptr);
    second.close();
    EXPECT_EQ(qv_LogByName(path), nullptr);
}

// Eight writers at once, a listener watching and one thread adding and
// removing another listener: every line arrives whole, in file and listener.
TEST(Log, ConcurrentWritersGiveWholeLines) {
    tm_test::temp_dir dir;
    const std::string path = dir.file("mt.log");
    qv_log log;
    ASSERT_TRUE(log.open(path.c_str(), 100000000, 0));
    recorder watch, churn;
    ASSERT_TRUE(qv_LogAddView(path, &watch));
    const int threads = 8, per_thread = 300;
    std::atomic<bool> done{false};
    std::thread churner([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            qv_LogAddView(path, &churn);
            qv_LogRemoveView(path, &churn);
        }
    });
    std::vector<std::thread> writers;
    writers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&log, t] {
            const std::string pad(40 + 10 * t, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i) {
                if (i % 3 == 0)
                    log.mes("T" + std::to_string(t) + " " + std::to_string(i) + " " + pad);
                else
                    log.err_n(("T" + std::to_string(t) + " " + std::to_string(i) + " " + pad).c_str(), 0);
            }
        });
    }
    for (std::thread& w : writers) w.join();
    done = true;
    churner.join();
    log.close();

    const std::regex body(R"(T(\d) (\d+) ([a-h]+))");
    std::vector<std::vector<int>> seen(threads, std::vector<int>(per_thread, 0));
    const std::vector<std::string> lines = lines_of(tm_test::read_file(path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
    for (const std::string& line : lines) {
        std::smatch m;
        const std::string b = body_of("\n" + line);
        ASSERT_TRUE(std::regex_match(b, m, body)) << line;
        const int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(m[3].str(), std::string(40 + 10 * t, static_cast<char>('a' + t)));
        ++seen[t][i];
    }
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i) EXPECT_EQ(seen[t][i], 1) << t << " " << i;
    ASSERT_EQ(watch.texts.size(), static_cast<size_t>(threads * per_thread));
    EXPECT_EQ(watch.closes, 1);
    EXPECT_EQ(churn.closes, 0);
}

TEST(Log, ChangedTexts) {
    std::string kept;
    EXPECT_FALSE(qv_AssignIfDiffers(kept, ""));
    EXPECT_TRUE(qv_AssignIfDiffers(kept, "connected"));
    EXPECT_EQ(kept, "connected");
    EXPECT_FALSE(qv_AssignIfDiffers(kept, "connected"));
    EXPECT_TRUE(qv_AssignIfDiffersC(kept, "lost"));
    EXPECT_FALSE(qv_AssignIfDiffersC(kept, "lost"));
    EXPECT_TRUE(qv_AssignIfDiffersC(kept, nullptr));
    EXPECT_EQ(kept, "");
    qv_log log;
    EXPECT_FALSE(qv_LogTextChanged(nullptr, kept, "x"));
    EXPECT_EQ(kept, "");
    EXPECT_TRUE(qv_LogTextChanged(&log, kept, "x"));
    EXPECT_FALSE(qv_LogTextChanged(&log, kept, "x"));
}

TEST(Log, FailedThreadCreationIsAnErrorLineOfTheDefaultLog) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "no seccomp filters under an emulator";
    tm_test::temp_dir dir;
    const std::string path = dir.file("main.log");
    int status = tm_test::run_in_child([&] {
        if (!qv_LogDefault().open(path.c_str(), 1000000, 0)) _exit(9);
        if (!tm_test::refuse_new_threads()) _exit(8);
        qv_thread_registry g;
        qv_ThreadRegistryInit(&g, 10);
        if (qv_ThreadStart(
                &g, [](void*) -> void* { return nullptr; }, nullptr) == 0)
            _exit(10);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> lines = lines_of(tm_test::read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" | ERR | thread start failed. strerror: "), std::string::npos) << lines[0];
}

// ---- traffic filter ----

namespace {

// A log in a temporary folder with a listener that keeps the bodies of the
// level lines.
struct dump_fixture : ::testing::Test {
    struct bodies : i_log_view {
        std::vector<std::string> got;
        void line(const std::string& text) override { got.push_back(body_of(text)); }
        void closed() override {}
    };
    void SetUp() override {
        ASSERT_TRUE(log.open(dir.file("dump.log").c_str(), 1000000, 0));
        ASSERT_TRUE(qv_LogAddView(dir.file("dump.log"), &seen));
    }
    // The log goes first: closing it still tells the listener.
    tm_test::temp_dir dir;
    bodies seen;
    qv_log log;
};

using LogFilter = dump_fixture;

}  // namespace

TEST_F(LogFilter, DumpsAsTextAndHex) {
    struct row {
        const char* name;
        int flags;
        int direction;
        std::string hex;
        std::vector<std::string> lines;
    } rows[] = {
        {"received text line: CR, LF and UTF-8 become bullets",
         2,
         1,
         "41 0D 0A D0 9F",
         {"--> A\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"}},
        {"received hex line", 1, 1, "41 0D 0A D0 9F", {"--> 41 0D 0A D0 9F"}},
        {"both: text first, then hex",
         3,
         1,
         "41 0D 0A D0 9F",
         {"--> A\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", "--> 41 0D 0A D0 9F"}},
        {"sent bytes", 3, 0, "30 7E", {"<== 0~", "<== 30 7E"}},
        {"any direction but 0 counts as received", 1, 5, "FF", {"--> FF"}},
        {"bytes 14 and 80 are bullets, 15 and 7F are kept",
         2,
         0,
         "14 15 7F 80",
         {"<== \xE2\x80\xA2\x15\x7F\xE2\x80\xA2"}},
        {"no bytes", 3, 1, "", {"--> ", "-->"}},
        {"flags 0 write nothing", 0, 1, "41", {}},
        {"other flag bits write nothing", 4, 1, "41", {}},
    };
    qv_log_filter f;
    f.set(&log, 0, 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        seen.got.clear();
        const std::vector<uint8_t> data = tm_test::bytes(r.hex);
        f.dump(r.flags, r.direction, data.data(), static_cast<int>(data.size()));
        EXPECT_EQ(seen.got, r.lines);
    }
}

TEST_F(LogFilter, NothingWithoutALog) {
    qv_log_filter f;
    const uint8_t data[] = {1, 2};
    f.dump(3, 1, data, 2);
    f.dump_hex(1, data, 2);
    f.dump_text(1, data, 2);
    f.begin_line(1);
    f.flush_line();
    EXPECT_TRUE(seen.got.empty());
    f.set(&log, 0xFFFFFFFFu, 0);
    f.dump_hex(0, data, 2);
    f.set(nullptr, 0xFFFFFFFFu, 0);
    f.dump_hex(0, data, 2);
    EXPECT_EQ(seen.got, std::vector<std::string>{"<== 01 02"});
}

// log_dd 0..3 with the error bit added, as the drivers set it, against the
// kinds of line they select: 1 frame dumps, 2 decoded lines, bit 31 errors.
TEST_F(LogFilter, ModeBitsSelectKinds) {
    const uint32_t error = 0x80000000u;
    struct row {
        int log_dd;
        bool dumps, decoded, errors;
    } rows[] = {
        {0, false, false, true},
        {1, true, false, true},
        {2, false, true, true},
        {3, true, true, true},
    };
    qv_log_filter f;
    EXPECT_EQ(f.mode(), 0u);
    f.set_kind(0xFFFFFFFFu);
    EXPECT_FALSE(f.is_on());  // no log, whatever the bits
    f.set(nullptr, 0xFFFFFFFFu, 0);
    EXPECT_FALSE(f.is_on());
    for (const row& r : rows) {
        SCOPED_TRACE(r.log_dd);
        f.set(&log, static_cast<uint32_t>(r.log_dd) | error, 0);
        f.set_kind(1);
        EXPECT_EQ(f.is_on(), r.dumps);
        f.set_kind(2);
        EXPECT_EQ(f.is_on(), r.decoded);
        f.set_kind(error);
        EXPECT_EQ(f.is_on(), r.errors);
        f.set_kind(0);
        EXPECT_FALSE(f.is_on());
    }
    // The connection loop's way: every kind, every mode bit.
    f.set(&log, 0, 0);
    f.set_kind(0xFFFFFFFFu);
    f.set_mode(0xFFFFFFFFu);
    EXPECT_TRUE(f.is_on());
}

TEST_F(LogFilter, DecodedLines) {
    qv_log_filter f;
    f.set(&log, 2, 64);
    ASSERT_NE(f.buffer(), nullptr);
    EXPECT_EQ(f.buffer_size(), 64);
    f.begin_line(1);
    EXPECT_EQ(f.direction(), 1);
    f.line() += "kp=5 fn=3";
    f.flush_line();
    f.begin_line(0);
    EXPECT_EQ(f.direction(), 0);
    f.line() += "answer";
    f.flush_line();
    f.flush_line();  // the line keeps its text until the next begin
    f.line() = "frame";
    f.prefix_arrow(1);
    f.prefix_arrow(0);
    f.flush_line();
    EXPECT_EQ(seen.got,
              (std::vector<std::string>{"--> kp=5 fn=3", "<== answer", "<== answer", "<==-->frame"}));
    f.set(&log, 2, 0);
    EXPECT_EQ(f.buffer(), nullptr);
    EXPECT_EQ(f.buffer_size(), 0);
    f.set(&log, 2, -5);
    EXPECT_EQ(f.buffer(), nullptr);
}
