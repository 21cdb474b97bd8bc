#include "qv/qv_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::hex;

namespace {

// ---- Paths ----

TEST(FilePath, PathPartTable) {
    struct row {
        const char* path;
        unsigned selector;
        const char* expected;
    } rows[] = {
        {"/opt/app/bin/prog.cfg", 3, "/opt/app/bin/"},
        {"/opt/app/bin/prog.cfg", 2, "/opt/app/bin/"},
        {"/opt/app/bin/prog.cfg", 4, "prog"},
        {"/opt/app/bin/prog.cfg", 8, ".cfg"},
        {"/opt/app/bin/prog.cfg", 12, "prog.cfg"},
        {"/opt/app/bin/prog.cfg", 7, "/opt/app/bin/prog"},
        {"/opt/app/bin/prog.cfg", 6, "/opt/app/bin/prog"},
        {"/opt/app/bin/prog.cfg", 14, "/opt/app/bin/prog.cfg"},
        {"/opt/app/bin/prog.cfg", 1, ""},
        {"/etc/.profile", 4, ".profile"},
        {"/etc/.profile", 8, ""},
        {".ini", 4, ".ini"},
        {"data.d/file", 8, ""},
        {"data.d/file", 4, "file"},
        {"a.b/c", 4, "c"},
        {"archive.tar.gz", 4, "archive.tar"},
        {"archive.tar.gz", 8, ".gz"},
        {"name.", 4, "name"},
        {"name.", 8, "."},
        {"noext", 12, "noext"},
        {"noext", 3, ""},
        {"/", 3, "/"},
        {"/", 12, ""},
        {"dir/", 3, "dir/"},
        {"dir/", 12, ""},
        {"", 14, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " selector " + std::to_string(r.selector));
        EXPECT_EQ(qv_PathPart(r.path, r.selector), r.expected);
    }
    EXPECT_EQ(qv_PathPart(nullptr, 14), "");
}

TEST(FilePath, ParentDirHeadAndTail) {
    EXPECT_EQ(qv_ParentDir("/var/log/"), "/var/");
    EXPECT_EQ(qv_ParentDir("/var/log"), "/var/");
    EXPECT_EQ(qv_ParentDir("file"), "");
    EXPECT_EQ(qv_ParentDir(""), "");
    EXPECT_EQ(qv_ParentDir("/"), "");

    struct head_row {
        const char* path;
        int count;
        const char* expected;
    } heads[] = {
        {"/a/b/c", 0, "/a/b/"}, {"/a/b/c", 1, "/a/"}, {"/a/b/c", 2, "/"}, {"/a/b/c", 3, ""},
        {"/a/b/", 0, "/a/b/"},  {"/a/b/", 1, "/a/"},  {"a", 0, ""},
    };
    for (const head_row& r : heads) {
        SCOPED_TRACE(std::string("head ") + r.path + " " + std::to_string(r.count));
        std::string out = "old";
        qv_PathHead(out, r.path, r.count);
        EXPECT_EQ(out, r.expected);
    }
    std::string out = "old";
    qv_PathHead(out, "", 0);
    EXPECT_EQ(out, "old");

    struct tail_row {
        const char* path;
        int n;
        const char* expected;
    } tails[] = {
        {"/a/b/c", 0, "c"},     {"/a/b/c", 1, "b/c"},  {"/a/b/c", 2, "a/b/c"},
        {"/a/b/c", 5, "a/b/c"}, {"a/b/c", 5, "a/b/c"}, {"a/b/c", 1, "b/c"},
        {"/x/y/z/", 2, "y/z/"}, {"/x/y/z/", 0, ""},    {"c", 0, "c"},
        {"/", 0, ""},           {"", 3, ""},
    };
    for (const tail_row& r : tails) {
        SCOPED_TRACE(std::string("tail ") + r.path + " " + std::to_string(r.n));
        std::string path = r.path;
        std::string result = "old";
        EXPECT_EQ(qv_PathTail(result, path, r.n), r.expected);
        EXPECT_EQ(result, r.expected);
        EXPECT_EQ(path, "");
    }
    std::string same = "/a/b/c";
    qv_PathTail(same, same, 1);
    EXPECT_EQ(same, "b/c");
}

TEST(FilePath, SlashesInPlace) {
    struct row {
        const char* in;
        const char* added;
        const char* stripped;
    } rows[] = {{"", "/", ""}, {"/", "/", ""}, {"a", "a/", "a"}, {"a/", "a/", "a"}, {"a//", "a//", "a/"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        std::string s = r.in;
        qv_AddSlash(s);
        EXPECT_EQ(s, r.added);
        s = r.in;
        qv_StripSlash(s);
        EXPECT_EQ(s, r.stripped);
    }
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(FilePath, MkDirsCreatesChainsAndStopsBelowAFile) {
    tm_test::temp_dir dir;
    const std::string deep = dir.file("x/y/z/");
    EXPECT_TRUE(qv_MkDirs(deep.c_str()));
    EXPECT_TRUE(is_dir(dir.file("x/y/z")));
    EXPECT_TRUE(qv_MkDirs(deep.c_str()));
    EXPECT_TRUE(qv_MkDirs(dir.file("x//y//").c_str()));
    EXPECT_TRUE(qv_MkDirs("/"));
    EXPECT_TRUE(qv_MkDirs(""));

    tm_test::write_file(dir.file("plain"), "x");
    EXPECT_TRUE(qv_MkDirs(dir.file("plain").c_str()));  // an existing file counts
    EXPECT_FALSE(qv_MkDirs(dir.file("plain/sub").c_str()));
    EXPECT_FALSE(qv_MkDirs(dir.file("plain/sub/deeper/").c_str()));
    EXPECT_FALSE(tm_test::file_exists(dir.file("plain/sub")));

    EXPECT_TRUE(qv_MkDirOne(dir.file("one").c_str()));
    EXPECT_FALSE(qv_MkDirOne(dir.file("one").c_str()));
    qv_MkDir(dir.file("one").c_str());
    qv_MkDir(dir.file("two").c_str());
    EXPECT_TRUE(is_dir(dir.file("two")));
}

// ---- Files ----

TEST(File, ReadWithLimitAndOnEmptyOrMissingFiles) {
    tm_test::temp_dir dir;
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10);
    const std::string f100 = dir.file("f100");
    tm_test::write_file(f100, hundred);

    std::string out = "old contents";
    EXPECT_EQ(qv_FileRead(f100.c_str(), out, 10), 10);
    EXPECT_EQ(out, "0123456789");
    EXPECT_EQ(qv_FileRead(f100.c_str(), out, 0), 100);
    EXPECT_EQ(out, hundred);
    EXPECT_EQ(qv_FileRead(f100.c_str(), out, 1000), 100);
    EXPECT_EQ(out.size(), 100u);

    const std::string empty = dir.file("empty");
    tm_test::write_file(empty, "");
    out = "old contents";
    EXPECT_EQ(qv_FileRead(empty.c_str(), out, 10), 0);
    EXPECT_EQ(out, "old contents");
    EXPECT_EQ(qv_FileRead(dir.file("missing").c_str(), out, 0), 0);
    EXPECT_EQ(out, "old contents");
    EXPECT_EQ(qv_FileRead(nullptr, out, 0), 0);

    // Binary contents, zero bytes included.
    const std::string bin("\0\x01\xFF\0", 4);
    tm_test::write_file(dir.file("bin"), bin);
    EXPECT_EQ(qv_FileRead(dir.file("bin").c_str(), out, 0), 4);
    EXPECT_EQ(out, bin);

    char buf[8] = {};
    EXPECT_EQ(qv_FileReadBuf(f100.c_str(), buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "01234");
    EXPECT_EQ(qv_FileReadBuf(dir.file("missing").c_str(), buf, 5), 0);
    EXPECT_EQ(qv_FileReadBuf(f100.c_str(), buf, 0), 0);
}

TEST(File, SizeStatAndExistence) {
    tm_test::temp_dir dir;
    const std::string f = dir.file("f");
    tm_test::write_file(f, "12345");
    EXPECT_EQ(qv_FileSize(f.c_str()), 5);
    EXPECT_EQ(qv_FileSize(dir.file("missing").c_str()), -1);
    struct stat st;
    EXPECT_TRUE(qv_FileStat(f.c_str(), st));
    EXPECT_EQ(st.st_size, 5);
    EXPECT_FALSE(qv_FileStat(dir.file("missing").c_str(), st));
    EXPECT_TRUE(qv_FileExists(f.c_str()));
    EXPECT_TRUE(qv_PathExists(dir.path().c_str()));
    EXPECT_FALSE(qv_FileExists(dir.file("missing").c_str()));
    EXPECT_FALSE(qv_FileExists(nullptr));

    FILE* h = std::fopen(f.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qv_FileSizeOf(h), 5);
    EXPECT_TRUE(qv_FStat(h, st));
    qv_FileHolderClose(&h);
    EXPECT_EQ(h, nullptr);
    qv_FileHolderClose(&h);  // nothing held: nothing happens
}

TEST(File, SizeOfAFileOverTwoGigabytes) {
    tm_test::temp_dir dir;
    const std::string f = dir.file("sparse");
    const int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const off_t big = static_cast<off_t>(3) << 30;
    const bool sized = ftruncate(fd, big) == 0;
    close(fd);
    if (!sized) GTEST_SKIP() << "the file system holds no sparse 3 GiB file";
    EXPECT_EQ(qv_FileSize(f.c_str()), static_cast<int64_t>(big));
}

TEST(File, WriteReplacesAndAppendAdds) {
    tm_test::temp_dir dir;
    const std::string f = dir.file("w");
    EXPECT_TRUE(qv_FileWrite(f.c_str(), "first", 5, false));
    EXPECT_TRUE(qv_FileWriteStr(f.c_str(), "second", true));
    EXPECT_EQ(tm_test::read_file(f), "second");
    EXPECT_TRUE(qv_FileAppend(f.c_str(), "+more", 5, true));
    EXPECT_TRUE(qv_FileAppend(f.c_str(), "", 0, false));
    EXPECT_EQ(tm_test::read_file(f), "second+more");
    EXPECT_TRUE(qv_FileWrite(f.c_str(), nullptr, 0, false));
    EXPECT_EQ(tm_test::read_file(f), "");

    EXPECT_FALSE(qv_FileWrite(dir.file("no/such/dir").c_str(), "x", 1, false));
    EXPECT_FALSE(qv_FileAppend(dir.file("no/such/dir").c_str(), "x", 1, false));
}

TEST(File, WritesToAFullDeviceFail) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // Small writes sit in a stdio buffer until the close; that failure counts.
    EXPECT_FALSE(qv_FileWrite("/dev/full", "x", 1, false));
    EXPECT_FALSE(qv_FileWrite("/dev/full", "x", 1, true));
    EXPECT_FALSE(qv_FileAppend("/dev/full", "x", 1, false));
    EXPECT_EQ(qv_FileAppendMax("/dev/full", "x", 1, 100, false), 0);
    const std::string big(100000, 'x');
    EXPECT_FALSE(qv_FileWriteStr("/dev/full", big, false));
}

// A write cut short (here by the file size limit) leaves an appended file as
// it was, so no half record stays for its reader.
TEST(File, ShortAppendLeavesTheFileAsItWas) {
    tm_test::temp_dir dir;
    const std::string f = dir.file("limited");
    const std::string before(50, 'o');
    tm_test::write_file(f, before);
    const int status = tm_test::run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
        const std::string text(200, 'n');
        if (qv_FileAppend(f.c_str(), text.data(), 200, false)) _exit(2);
        if (tm_test::read_file(f) != before) _exit(3);
        if (qv_FileAppendMax(f.c_str(), text.data(), 200, 1000, true) != 0) _exit(4);
        if (tm_test::read_file(f) != before) _exit(5);
        if (qv_FileWrite(f.c_str(), text.data(), 200, false)) _exit(6);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(File, AppendMaxAroundItsLimit) {
    struct row {
        const char* name;
        size_t existing;
        size_t text;
        int limit;
        int expected;
        size_t size_after;
    } rows[] = {
        {"fits", 10, 30, 100, 30, 40},
        {"cut to the room left", 90, 30, 100, 10, 100},
        {"exactly full", 100, 30, 100, 0, 100},
        {"already over", 120, 30, 100, -20, 120},
        {"empty file takes all", 0, 150, 100, 150, 150},
        {"missing file takes all", static_cast<size_t>(-1), 150, 100, 150, 150},
        {"exact fit", 70, 30, 100, 30, 100},
    };
    tm_test::temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string f = dir.file("append");
        unlink(f.c_str());
        if (r.existing != static_cast<size_t>(-1)) tm_test::write_file(f, std::string(r.existing, 'o'));
        const std::string text(r.text, 'n');
        EXPECT_EQ(qv_FileAppendMax(f.c_str(), text.data(), static_cast<int>(text.size()), r.limit, false),
                  r.expected);
        const std::string after = tm_test::read_file(f);
        EXPECT_EQ(after.size(), r.size_after);
        if (r.existing != static_cast<size_t>(-1) && r.existing < after.size()) {
            EXPECT_EQ(after.substr(r.existing), std::string(after.size() - r.existing, 'n'));
        }
    }
    EXPECT_EQ(qv_FileAppendMax(dir.file("no/dir").c_str(), "x", 1, 10, false), 0);
}

TEST(File, SyncFlushesTheStdioBuffer) {
    tm_test::temp_dir dir;
    const std::string f = dir.file("s");
    FILE* h = std::fopen(f.c_str(), "wb");
    ASSERT_NE(h, nullptr);
    std::fputs("buffered", h);
    EXPECT_EQ(qv_FileSync(h), 0);
    EXPECT_EQ(tm_test::read_file(f), "buffered");
    std::fclose(h);
}

// ---- Directory scan ----

class ScanFiles : public ::testing::Test {
protected:
    // root/a.log, root/b.txt, root/sub/c.log, root/sub/deeper/d.log,
    // root/sub/loop -> root, root/linked.log -> sub/c.log, root/dir.log/ (a
    // folder whose name matches), root/dangling.log -> nowhere
    void SetUp() override {
        root = dir.file("root");
        ASSERT_TRUE(qv_MkDirs((root + "/sub/deeper").c_str()));
        ASSERT_TRUE(qv_MkDirs((root + "/dir.log").c_str()));
        tm_test::write_file(root + "/a.log", "a");
        tm_test::write_file(root + "/b.txt", "b");
        tm_test::write_file(root + "/sub/c.log", "c");
        tm_test::write_file(root + "/sub/deeper/d.log", "d");
        ASSERT_EQ(symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);
        ASSERT_EQ(symlink("sub/c.log", (root + "/linked.log").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (root + "/dangling.log").c_str()), 0);
    }
    std::set<std::string> scan(int depth, int count, const std::string& pattern) {
        std::set<std::string> out;
        qv_ScanFiles(out, qv_ScanSpec{depth, count, root, pattern});
        return out;
    }
    tm_test::temp_dir dir;
    std::string root;
};

TEST_F(ScanFiles, DepthPatternAndSymlinks) {
    EXPECT_EQ(scan(1, 1000, "*.log"), (std::set<std::string>{root + "/a.log", root + "/linked.log"}));
    EXPECT_EQ(scan(2, 1000, "*.log"),
              (std::set<std::string>{root + "/a.log", root + "/linked.log", root + "/sub/c.log"}));
    // The loop back to the root ends; whatever it repeats repeats known paths
    // or lies deeper.
    const std::set<std::string> all = scan(100, 100000, "*");
    EXPECT_TRUE(all.count(root + "/sub/deeper/d.log"));
    EXPECT_TRUE(all.count(root + "/b.txt"));
    EXPECT_FALSE(all.count(root + "/dir.log"));
    EXPECT_FALSE(all.count(root + "/dangling.log"));
    EXPECT_LT(all.size(), 100u);
    EXPECT_EQ(scan(1, 1000, "*.none"), std::set<std::string>{});
}

TEST_F(ScanFiles, CountStopsTheWalkAndKeepsEarlierEntries) {
    EXPECT_EQ(scan(1, 1, "*").size(), 1u);
    EXPECT_EQ(scan(1, 0, "*").size(), 1u);
    EXPECT_EQ(scan(1, 2, "*").size(), 2u);

    std::set<std::string> out{"/kept/before"};
    qv_ScanFiles(out, qv_ScanSpec{1, 2, root, "*"});
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(out.count("/kept/before"));
}

TEST_F(ScanFiles, MissingRootAndListInWalkOrder) {
    std::set<std::string> none;
    qv_ScanFiles(none, qv_ScanSpec{5, 100, dir.file("missing"), "*"});
    EXPECT_TRUE(none.empty());

    std::list<std::string> list{"first"};
    qv_ScanFilesList(list, qv_ScanSpec{2, 1000, root, "*.log"});
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.front(), "first");
    const std::set<std::string> found(std::next(list.begin()), list.end());
    EXPECT_EQ(found, (std::set<std::string>{root + "/a.log", root + "/linked.log", root + "/sub/c.log"}));
}

// ---- Numbers ----

TEST(FileNumbers, RoundToHalvesAwayFromZero) {
    struct row {
        double value;
        int decimals;
        double expected;
    } rows[] = {
        {2.5, 0, 3},   {-2.5, 0, -3},  {1.25, 1, 1.3},     {-1.25, 1, -1.3}, {123.456, -1, 120},
        {0, 3, 0},     {2.4, 0, 2},    {-2.4, 0, -2},      {1.005, 2, 1.0},  {123.456, 2, 123.46},
        {-0.5, 0, -1}, {155, -1, 160}, {99.999, 2, 100.0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.value) + " to " + std::to_string(r.decimals));
        EXPECT_DOUBLE_EQ(qv_RoundTo(r.value, r.decimals), r.expected);
    }
}

TEST(FileNumbers, BcdAndWords) {
    struct row {
        unsigned value;
        unsigned bcd;
    } rows[] = {
        {0, 0}, {59, 0x59}, {1234, 0x1234}, {99, 0x99}, {12345678, 0x12345678}, {99999999, 0x99999999}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(qv_ToBcd(r.value), r.bcd);
        EXPECT_EQ(qv_FromBcd(r.bcd), r.value);
    }
    EXPECT_EQ(qv_FromBcd(0x1A), 20u);
    EXPECT_EQ(qv_FromBcd(0xFFFFFFFFu), 166666665u);  // 15 × 11111111
    EXPECT_EQ(qv_ToBcd(123456789), 0x23456789u);     // a ninth digit has no room

    EXPECT_EQ(qv_ToInt16(0xFFFE), -2);
    EXPECT_EQ(qv_ToInt16(0x12347FFF), 0x7FFF);
    EXPECT_EQ(qv_ToInt16(0x8000), -32768);
    EXPECT_EQ(qv_HiWord(0x12345678), 0x1234);
}

// ---- Byte order ----

TEST(ByteOrder, PublishedExamples) {
    const auto fffe = tm_test::bytes("FF FE");
    EXPECT_EQ(qv_ReadI16BE(fffe.data()), -2);
    EXPECT_EQ(qv_ReadU16BE(fffe.data()), 65534);
    EXPECT_EQ(qv_ReadI16LE(fffe.data()), -257);
    EXPECT_EQ(qv_ReadU16LE(fffe.data()), 0xFEFF);

    uint8_t out[4];
    qv_WriteU32BE(0x01020304u, out);
    EXPECT_EQ(tm_test::hex(out, 4), "01 02 03 04");
    qv_WriteU32LE(0x01020304u, out);
    EXPECT_EQ(tm_test::hex(out, 4), "04 03 02 01");

    const auto b8 = tm_test::bytes("81 02 03 04 05 06 07 F8");
    EXPECT_EQ(qv_ReadU64BE(b8.data()), 0x81020304050607F8ull);
    EXPECT_EQ(qv_ReadU64LE(b8.data()), 0xF807060504030281ull);
    EXPECT_EQ(qv_ReadI64BE(b8.data()), static_cast<int64_t>(0x81020304050607F8ull));
    EXPECT_EQ(qv_ReadI32BE(b8.data()), static_cast<int32_t>(0x81020304u));
    EXPECT_EQ(qv_ReadU32LE(b8.data()), 0x04030281u);
    EXPECT_EQ(qv_ReadI32LE(b8.data() + 4), static_cast<int32_t>(0xF8070605u));

    // 1.0f is 3F 80 00 00 most significant first.
    const auto one = tm_test::bytes("00 00 80 3F");
    EXPECT_EQ(qv_ReadF32LE(one.data()), 1.0f);
    qv_WriteF32LE(-2.5f, out);
    EXPECT_EQ(tm_test::hex(out, 4), "00 00 20 C0");
    EXPECT_EQ(qv_InitByteOrder(), 1);
}

// Every reader and writer at every offset of a buffer, odd ones included;
// the bytes around the value stay untouched. The sanitizer build flags any
// misaligned access.
TEST(ByteOrder, AnyOffsetRoundTripsWithoutTouchingNeighbours) {
    for (size_t off = 0; off < 9; ++off) {
        SCOPED_TRACE("offset " + std::to_string(off));
        uint8_t buf[24];
        auto reset = [&] { std::memset(buf, 0xA5, sizeof buf); };
        auto untouched = [&](size_t width) {
            for (size_t i = 0; i < sizeof buf; ++i)
                if ((i < off || i >= off + width) && buf[i] != 0xA5) return false;
            return true;
        };
        uint8_t* p = buf + off;

        reset();
        qv_WriteI16LE(-12345, p);
        EXPECT_EQ(qv_ReadI16LE(p), -12345);
        EXPECT_EQ(qv_ReadU16LE(p), 65536 - 12345);
        EXPECT_EQ(hex(p, 2), "C7 CF");
        EXPECT_TRUE(untouched(2));
        reset();
        qv_WriteU16LE(0xBEEF, p);
        EXPECT_EQ(qv_ReadU16LE(p), 0xBEEF);
        EXPECT_TRUE(untouched(2));
        reset();
        qv_WriteI16BE(-2, p);
        EXPECT_EQ(hex(p, 2), "FF FE");
        EXPECT_EQ(qv_ReadI16BE(p), -2);
        EXPECT_TRUE(untouched(2));
        reset();
        qv_WriteU16BE(0xBEEF, p);
        EXPECT_EQ(qv_ReadU16BE(p), 0xBEEF);
        EXPECT_EQ(hex(p, 2), "BE EF");
        EXPECT_TRUE(untouched(2));

        reset();
        qv_WriteI32LE(-19088744, p);  // 0xFEDCBA98
        EXPECT_EQ(hex(p, 4), "98 BA DC FE");
        EXPECT_EQ(qv_ReadI32LE(p), -19088744);
        EXPECT_EQ(qv_ReadU32LE(p), 0xFEDCBA98u);
        EXPECT_TRUE(untouched(4));
        reset();
        qv_WriteU32LE(0x89ABCDEFu, p);
        EXPECT_EQ(qv_ReadU32LE(p), 0x89ABCDEFu);
        EXPECT_TRUE(untouched(4));
        reset();
        qv_WriteI32BE(-19088744, p);
        EXPECT_EQ(hex(p, 4), "FE DC BA 98");
        EXPECT_EQ(qv_ReadI32BE(p), -19088744);
        EXPECT_EQ(qv_ReadU32BE(p), 0xFEDCBA98u);
        EXPECT_TRUE(untouched(4));
        reset();
        qv_WriteU32BE(0x89ABCDEFu, p);
        EXPECT_EQ(qv_ReadU32BE(p), 0x89ABCDEFu);
        EXPECT_TRUE(untouched(4));

        reset();
        qv_WriteI64LE(-2, p);
        EXPECT_EQ(hex(p, 8), "FE FF FF FF FF FF FF FF");
        EXPECT_EQ(qv_ReadI64LE(p), -2);
        EXPECT_TRUE(untouched(8));
        reset();
        qv_WriteU64LE(0x0102030405060708ull, p);
        EXPECT_EQ(hex(p, 8), "08 07 06 05 04 03 02 01");
        EXPECT_EQ(qv_ReadU64LE(p), 0x0102030405060708ull);
        EXPECT_TRUE(untouched(8));
        reset();
        qv_WriteI64BE(std::numeric_limits<int64_t>::min(), p);
        EXPECT_EQ(hex(p, 8), "80 00 00 00 00 00 00 00");
        EXPECT_EQ(qv_ReadI64BE(p), std::numeric_limits<int64_t>::min());
        EXPECT_TRUE(untouched(8));
        reset();
        qv_WriteU64BE(0x0102030405060708ull, p);
        EXPECT_EQ(hex(p, 8), "01 02 03 04 05 06 07 08");
        EXPECT_EQ(qv_ReadU64BE(p), 0x0102030405060708ull);
        EXPECT_TRUE(untouched(8));

        reset();
        qv_WriteF32LE(3.14159f, p);
        EXPECT_EQ(qv_ReadF32LE(p), 3.14159f);
        EXPECT_EQ(hex(p, 4), "D0 0F 49 40");
        EXPECT_TRUE(untouched(4));
        reset();
        qv_WriteF32LE(std::numeric_limits<float>::infinity(), p);
        EXPECT_EQ(qv_ReadF32LE(p), std::numeric_limits<float>::infinity());
        reset();
        qv_WriteF32LE(std::nanf(""), p);
        EXPECT_TRUE(std::isnan(qv_ReadF32LE(p)));
    }
}

}  // namespace
