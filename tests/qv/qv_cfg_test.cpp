#include "qv/qv_cfg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

using entries = std::map<std::string, std::string>;

entries parsed(const std::string& text) {
    qv_str_map map;
    qv_ParseKeyValues(text, map);
    return entries(map.begin(), map.end());
}

}  // namespace

TEST(ParseKeyValues, Lines) {
    const entries example = {{"a", "1"}, {"c", ""}, {"d", "x=y"}, {" a ", " 3"}};
    struct row {
        const char* name;
        std::string text;
        entries expected;
    } rows[] = {
        {"CR LF", "a=1\r\n\r\n#b=2\r\nc\r\nd=x=y\r\n a = 3\r\n", example},
        {"LF, no final line end", "a=1\n\n#b=2\nc\nd=x=y\n a = 3", example},
        {"CR alone and mixed runs", "\r\r\na=1\r#b=2\n\r\n\rc\rd=x=y\n\n\r a = 3\r", example},
        {"first non-empty value wins", "k=\nk=5\nk=6", {{"k", "5"}}},
        {"an empty value is replaced, a later empty one is not", "k=1\nk=\nj\nj=2", {{"k", "1"}, {"j", "2"}}},
        {"comment only at the line start", "#x=1\n #y=2\n#", {{" #y", "2"}}},
        {"empty key", "=v\n=w", {{"", "v"}}},
        {"tabs and blanks are kept", "\tk\t=\tv ", {{"\tk\t", "\tv "}}},
        {"nothing but line ends", "\r\n\n\r", {}},
        {"empty text", "", {}},
        {"a NUL byte is text", std::string("k=a\0b\nz=1", 9), {{"k", std::string("a\0b", 3)}, {"z", "1"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parsed(r.text), r.expected);
    }
}

TEST(ParseKeyValues, AddsToTheMapWithoutClearingIt) {
    qv_str_map map;
    map["kept"] = "1";
    map["empty"] = "";
    map["old"] = "x";
    qv_ParseKeyValues("old=y\nempty=2\nnew=3", map);
    EXPECT_EQ(entries(map.begin(), map.end()),
              (entries{{"kept", "1"}, {"empty", "2"}, {"old", "x"}, {"new", "3"}}));
}

TEST(Cfg, PathRules) {
    const std::string exe = qv_GetExePath();
    EXPECT_EQ(qv_cfg(nullptr).path(), qv_PathPart(exe.c_str(), 2 | 4) + ".cfg");
    EXPECT_EQ(qv_cfg("qv_cfg_test_missing.cfg").path(), qv_ExeDir() + "qv_cfg_test_missing.cfg");
    EXPECT_EQ(qv_cfg("qv_cfg_test_missing").path(), qv_ExeDir() + "qv_cfg_test_missing");
    EXPECT_EQ(qv_cfg("sub/all.cfg").path(), "sub/all.cfg");
    EXPECT_EQ(qv_cfg("/tmp/x/all.cfg").path(), "/tmp/x/all.cfg");
}

TEST(Cfg, MissingAndEmptyFilesGiveEmptySettings) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("empty.cfg"), "");
    for (const char* name : {"missing.cfg", "empty.cfg"}) {
        SCOPED_TRACE(name);
        qv_cfg cfg(dir.file(name).c_str());
        EXPECT_EQ(cfg.value("a"), "");
        EXPECT_FALSE(cfg.changed());
        cfg.set_int("a", 1);
        ASSERT_TRUE(cfg.save());
        EXPECT_EQ(tm_test::read_file(dir.file(name)), "a=1\n");
    }
}

TEST(Cfg, AFileThatReadsAsNothingThrows) {
    tm_test::temp_dir dir;
    mkdir(dir.file("folder.cfg").c_str(), 0755);
    if (qv_FileSize(dir.file("folder.cfg").c_str()) <= 0) GTEST_SKIP() << "folders have no size here";
    EXPECT_THROW(qv_cfg(dir.file("folder.cfg").c_str()), int);
}

TEST(Cfg, GettersAndTheStoreFlag) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("all.cfg"), "zero=0\nnum=42x\ntext=abc\nreal=2.75\nempty=\n");
    qv_cfg cfg(dir.file("all.cfg").c_str());
    EXPECT_EQ(cfg.get_int("zero", 7, true), 0);
    EXPECT_EQ(cfg.get_int("num", 7, true), 42);
    // No number: the default, and the text stays (see NotNumbers below).
    EXPECT_EQ(cfg.get_int("text", 7, true), 7);
    EXPECT_EQ(cfg.get_double("real", 1.5, true), 2.75);
    EXPECT_EQ(cfg.get_string("text", "d", true), "abc");
    EXPECT_FALSE(cfg.changed());
    EXPECT_EQ(cfg.get_int("missing", 7, false), 7);
    EXPECT_EQ(cfg.get_string("missing", "d", false), "d");
    EXPECT_FALSE(cfg.changed());
    EXPECT_EQ(cfg.value("missing"), "");

    // An empty value counts as missing.
    EXPECT_EQ(cfg.get_int("empty", 9, true), 9);
    EXPECT_TRUE(cfg.changed());
    EXPECT_EQ(cfg.get_string("s", "dflt", true), "dflt");
    EXPECT_EQ(cfg.get_double("d", 3.0, true), 3.0);
    EXPECT_EQ(cfg.get_double("h", 0.25, true), 0.25);
    ASSERT_TRUE(cfg.save());
    EXPECT_FALSE(cfg.changed());
    EXPECT_EQ(tm_test::read_file(dir.file("all.cfg")),
              "d=3.0\nempty=9\nh=0.25\nnum=42x\nreal=2.75\ns=dflt\ntext=abc\nzero=0\n");
}

// A value that should be a number and is none is said once per reading,
// naming the file, the key and the text; the default stands in for it; and
// a save, whatever else it writes, keeps the user's text.
TEST(Cfg, NotNumbersAreSaidAndKeptAsWritten) {
    tm_test::temp_dir dir;
    const std::string path = dir.file("all.cfg");
    const std::string log = dir.file("main.log");
    ASSERT_TRUE(qv_LogDefault().open(log.c_str(), 1000000, 0));
    tm_test::write_file(path, "HTTP_PORT=abc\nRATE=fast\nSIZE=-12\nBLANK= \n");
    qv_cfg cfg(path.c_str());
    EXPECT_EQ(cfg.get_int("HTTP_PORT", 8081, true), 8081);
    EXPECT_EQ(cfg.get_double("RATE", 0.5, true), 0.5);
    EXPECT_EQ(cfg.get_int("SIZE", 1, true), -12);
    EXPECT_EQ(cfg.get_int("BLANK", 3, true), 3);
    EXPECT_FALSE(cfg.changed());
    cfg.set_int("VERSION", 84);
    ASSERT_TRUE(cfg.save());
    qv_LogDefault().close();
    EXPECT_EQ(tm_test::read_file(path), "BLANK= \nHTTP_PORT=abc\nRATE=fast\nSIZE=-12\nVERSION=84\n");
    const std::string said = tm_test::read_file(log);
    for (const std::string& line :
         {path + ": HTTP_PORT=abc is not a number", path + ": RATE=fast is not a number",
          path + ": BLANK=  is not a number"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(said.find("| WAR | " + line), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("SIZE"), std::string::npos) << said;
}

TEST(Cfg, OnlyRealChangesRewriteTheFile) {
    tm_test::temp_dir dir;
    const std::string original = "# comment\r\nk=v\r\nn=5\r\n";
    tm_test::write_file(dir.file("s.cfg"), original);
    qv_cfg cfg(dir.file("s.cfg").c_str());
    cfg.set_string("k", "v");
    cfg.set_int("n", 5);
    EXPECT_FALSE(cfg.changed());
    EXPECT_TRUE(cfg.save());
    EXPECT_EQ(tm_test::read_file(dir.file("s.cfg")), original);

    cfg.remove("absent");
    EXPECT_TRUE(cfg.changed());
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(tm_test::read_file(dir.file("s.cfg")), "k=v\nn=5\n");

    cfg.set_string("k", "w");
    cfg.set_double("x", 1.5);
    cfg.remove("n");
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(tm_test::read_file(dir.file("s.cfg")), "k=w\nx=1.5\n");
}

TEST(Cfg, SaveWritesSortedLinesWithLineFeeds) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("e.cfg"), "a=1\r\n\r\n#b=2\r\nc\r\nd=x=y\r\n a = 3\r\n");
    qv_cfg cfg(dir.file("e.cfg").c_str());
    cfg.set_string("B", "upper");
    cfg.set_string("\xD0\x9A", "cyrillic");
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(tm_test::read_file(dir.file("e.cfg")), " a = 3\nB=upper\na=1\nc=\nd=x=y\n\xD0\x9A=cyrillic\n");
    // What was saved reads back the same.
    qv_cfg again(dir.file("e.cfg").c_str());
    EXPECT_EQ(again.value(" a "), " 3");
    EXPECT_EQ(again.value("\xD0\x9A"), "cyrillic");
}

// The new text goes through a synced temporary file renamed over the old
// one: a failed save leaves the old file whole and the object changed.
TEST(Cfg, SaveReplacesTheFileWhole) {
    tm_test::temp_dir dir;
    const std::string path = dir.file("all.cfg");
    tm_test::write_file(path, "VERSION=7\n");
    chmod(path.c_str(), 0600);
    qv_cfg cfg(path.c_str());
    cfg.set_string("VERSION", "8");

    mkdir((path + "_tmp").c_str(), 0755);  // the temporary file cannot be written
    EXPECT_FALSE(cfg.save());
    EXPECT_TRUE(cfg.changed());
    EXPECT_EQ(tm_test::read_file(path), "VERSION=7\n");
    rmdir((path + "_tmp").c_str());

    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(tm_test::read_file(path), "VERSION=8\n");
    EXPECT_FALSE(tm_test::file_exists(path + "_tmp"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // users.cfg stays private

    // A link or a left-over file in the temporary file's place is replaced,
    // never written through.
    const std::string elsewhere = dir.file("elsewhere");
    tm_test::write_file(elsewhere, "untouched");
    ASSERT_EQ(symlink(elsewhere.c_str(), (path + "_tmp").c_str()), 0);
    cfg.set_string("VERSION", "9");
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(tm_test::read_file(path), "VERSION=9\n");
    EXPECT_EQ(tm_test::read_file(elsewhere), "untouched");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A missing folder: false, and a later save succeeds once it exists.
    qv_cfg nowhere(dir.file("later/sys.cfg").c_str());
    nowhere.set_int("a", 1);
    EXPECT_FALSE(nowhere.save());
    EXPECT_TRUE(nowhere.changed());
    mkdir(dir.file("later").c_str(), 0755);
    EXPECT_TRUE(nowhere.save());
    EXPECT_EQ(tm_test::read_file(dir.file("later/sys.cfg")), "a=1\n");
}

TEST(Cfg, SaveThroughASymbolicLinkKeepsTheLink) {
    tm_test::temp_dir dir;
    mkdir(dir.file("real").c_str(), 0755);
    tm_test::write_file(dir.file("real/all.cfg"), "a=1\n");
    ASSERT_EQ(symlink("real/all.cfg", dir.file("all.cfg").c_str()), 0);
    qv_cfg cfg(dir.file("all.cfg").c_str());
    EXPECT_EQ(cfg.value("a"), "1");
    cfg.set_int("a", 2);
    ASSERT_TRUE(cfg.save());
    struct stat st;
    ASSERT_EQ(lstat(dir.file("all.cfg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tm_test::read_file(dir.file("real/all.cfg")), "a=2\n");
}
