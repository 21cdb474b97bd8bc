#include "app/tm_dir_cleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv_file.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::wait_for;

namespace {

std::string name_of(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%02d.dat", i);
    return buf;
}

// Holds every line written to a log until release lets one more through, so
// that a test can catch a pass in the middle.
struct gate : i_log_view {
    void line(const std::string&) override {
        std::unique_lock<std::mutex> l(m);
        const int me = ++entered;
        cv.wait(l, [&] { return allowed >= me; });
    }
    void closed() override {}
    void release() {
        std::lock_guard<std::mutex> l(m);
        ++allowed;
        cv.notify_all();
    }
    void open_all() {
        std::lock_guard<std::mutex> l(m);
        allowed = 1 << 20;
        cv.notify_all();
    }
    int arrived() {
        std::lock_guard<std::mutex> l(m);
        return entered;
    }
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    int allowed = 0;
};

// A folder to clean with a log beside it. The pass threads sign off from the
// group after their cleaner is gone, so the group lives as long as the
// process.
struct DirCleaner : ::testing::Test {
    void SetUp() override {
        folder = dir.file("dis") + "/";
        ASSERT_TRUE(qv_MkDirs(folder.c_str()));
        ASSERT_TRUE(log.open(dir.file("cleaner.log").c_str(), 1000000, 0));
    }
    static qv_thread_registry* group() {
        static qv_thread_registry* g = [] {
            auto* r = new qv_thread_registry;
            qv_ThreadRegistryInit(r, 50);
            return r;
        }();
        return g;
    }
    void make(const std::string& name, size_t size) {
        tm_test::write_file(folder + name, std::string(size, 'x'));
    }
    std::set<std::string> left() {
        std::set<std::string> paths, names;
        qv_ScanFiles(paths, qv_ScanSpec{2, 1000, folder, "*"});
        for (const auto& p : paths) names.insert(p.substr(folder.size()));
        return names;
    }
    tm_dir_cleaner_settings settings(int64_t size, int count, qv_thread_registry* g = nullptr) {
        tm_dir_cleaner_settings s;
        s.size_limit = size;
        s.count_limit = count;
        s.folder = folder;
        s.pattern = "*";
        s.log = &log;
        s.group = g;
        return s;
    }
    std::string log_text() { return tm_test::read_file(dir.file("cleaner.log")); }

    tm_test::temp_dir dir;
    std::string folder;
    qv_log log;
};

}  // namespace

TEST_F(DirCleaner, TwentyFilesOverALimitOfSixteenLoseTheFirstFour) {
    // Made newest first: the folder's own order must not matter.
    for (int i = 19; i >= 0; --i) make(name_of(i), 10);
    tm_dir_cleaner c;
    c.configure(settings(1 << 20, 16));
    std::set<std::string> want;
    for (int i = 4; i < 20; ++i) want.insert(name_of(i));
    EXPECT_EQ(left(), want);
    EXPECT_NE(log_text().find(" | MES | 4 файлов удалено (количество) из: " + folder), std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("(размер)"), std::string::npos);
}

TEST_F(DirCleaner, KeepsTheNewestFilesUnderBothLimits) {
    struct row {
        const char* name;
        std::vector<std::pair<std::string, size_t>> files;
        int64_t size;
        int count;
        std::string pattern;
        std::set<std::string> left;
        std::vector<std::string> lines;  // expected report texts
        std::vector<std::string> absent;
    };
    const row rows[] = {
        {"exactly the count: none deleted, the count line says 0",
         {{"a", 1}, {"b", 1}, {"c", 1}},
         1000,
         3,
         "*",
         {"a", "b", "c"},
         {"0 файлов удалено (количество)"},
         {"(размер)"}},
        {"below the count: no count line",
         {{"a", 1}, {"b", 1}},
         1000,
         3,
         "*",
         {"a", "b"},
         {},
         {"(количество)", "(размер)"}},
        {"size: the file that breaks the limit goes with all before it",
         {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}, {"e", 10}},
         25,
         100,
         "*",
         {"d", "e"},
         {"3 файлов удалено (размер)"},
         {}},
        {"size exactly reached: nothing deleted",
         {{"a", 10}, {"b", 10}},
         20,
         100,
         "*",
         {"a", "b"},
         {},
         {"(размер)"}},
        {"one byte: every file with content goes, empty last files stay",
         {{"a", 10}, {"b", 0}, {"c", 10}, {"d", 0}, {"e", 0}},
         1,
         100,
         "*",
         {"d", "e"},
         {"3 файлов удалено (размер)"},
         {}},
        {"count first, then size on the rest",
         {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}, {"e", 10}},
         15,
         3,
         "*",
         {"e"},
         {"2 файлов удалено (количество)", "2 файлов удалено (размер)"},
         {}},
        {"only matching files count and go",
         {{"a.dat", 10}, {"b.cfg", 10}, {"c.dat", 10}, {"d.dat", 10}},
         1000,
         2,
         "*.dat",
         {"b.cfg", "c.dat", "d.dat"},
         {"1 файлов удалено (количество)"},
         {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::remove_tree(folder);
        ASSERT_TRUE(qv_MkDirs(folder.c_str()));
        const size_t before = log_text().size();
        for (const auto& f : r.files) make(f.first, f.second);
        tm_dir_cleaner c;
        tm_dir_cleaner_settings s = settings(r.size, r.count);
        s.pattern = r.pattern;
        c.configure(s);
        EXPECT_EQ(left(), r.left);
        const std::string text = log_text().substr(before);
        for (const auto& l : r.lines) EXPECT_NE(text.find(l + " из: " + folder), std::string::npos) << text;
        for (const auto& a : r.absent) EXPECT_EQ(text.find(a), std::string::npos) << text;
    }
}

TEST_F(DirCleaner, SubfoldersAreLeftAlone) {
    ASSERT_TRUE(qv_MkDirs((folder + "sub").c_str()));
    make("sub/old", 10);
    make("z", 10);
    tm_dir_cleaner c;
    c.configure(settings(1, 0));
    EXPECT_EQ(left(), (std::set<std::string>{"sub/old"}));
}

TEST_F(DirCleaner, AFolderFarOverTheCountKeepsItsNewestFiles) {
    // Far more files than a few times the limit, made newest first.
    for (int i = 99; i >= 0; --i) make(name_of(i), 1);
    tm_dir_cleaner c;
    c.configure(settings(1 << 20, 4));
    EXPECT_EQ(left(), (std::set<std::string>{name_of(96), name_of(97), name_of(98), name_of(99)}));
}

TEST_F(DirCleaner, ConfiguresOnceAndStartsAPassOnlyWhenALimitGoesDown) {
    tm_dir_cleaner c;
    c.configure(settings(1000, 4));
    for (int i = 0; i < 6; ++i) make(name_of(i), 10);
    c.configure(settings(1000, 2));
    EXPECT_EQ(left().size(), 6u) << "a second configure is ignored";

    c.set_limits(1000, 4);
    c.set_limits(2000, 5);
    EXPECT_EQ(left().size(), 6u) << "the same or larger limits start no pass";
    EXPECT_TRUE(c.start());
    EXPECT_EQ(left().size(), 5u) << "the stored limits are the last ones";

    c.set_limits(35, 5);
    EXPECT_EQ(left(), (std::set<std::string>{name_of(3), name_of(4), name_of(5)}));
    c.set_limits(35, 1);
    EXPECT_EQ(left(), (std::set<std::string>{name_of(5)}));
}

TEST_F(DirCleaner, APassRunsInTheGroupAndNeverTwiceAtOnce) {
    for (int i = 0; i < 20; ++i) make(name_of(i), 10);
    gate g;
    ASSERT_TRUE(qv_LogAddView(dir.file("cleaner.log"), &g));
    auto c = std::make_unique<tm_dir_cleaner>();
    // However the test ends: no pass stays held, and the log forgets the gate.
    struct at_end {
        std::function<void()> f;
        ~at_end() { f(); }
    } cleanup{[&] {
        g.open_all();
        c.reset();
        qv_LogRemoveView(dir.file("cleaner.log"), &g);
    }};
    c->configure(settings(1 << 20, 16, group()));
    // The pass has deleted and now waits in its report line.
    ASSERT_TRUE(wait_for([&] { return g.arrived() == 1; }, 3000));
    EXPECT_EQ(left().size(), 16u);
    EXPECT_FALSE(c->start()) << "a start during a pass is dropped";

    std::atomic<bool> limits_set{false};
    std::thread limits([&] {
        c->set_limits(1 << 20, 10);
        limits_set = true;
    });
    usleep(250 * 1000);
    EXPECT_FALSE(limits_set) << "new limits wait for the running pass";
    g.release();
    limits.join();
    // The lowered count started the next pass, which waits in its line too.
    ASSERT_TRUE(wait_for([&] { return g.arrived() == 2; }, 3000));
    EXPECT_EQ(left().size(), 10u);

    std::atomic<bool> destroyed{false};
    std::thread owner([&] {
        c.reset();
        destroyed = true;
    });
    usleep(250 * 1000);
    EXPECT_FALSE(destroyed) << "the cleaner outlives its running pass";
    g.release();
    owner.join();
}
