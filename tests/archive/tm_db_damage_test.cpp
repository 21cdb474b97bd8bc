// Damaged files at an open, many of them: a good archive file truncated at
// every boundary that matters, its header fields and random blocks
// overwritten, and garbage of the same size. As the current file each is
// kept when it still passes its check, else moved to an "err" name ("old"
// for an overwritten version), and the archive opens on the card and writes;
// as an archived file it is attached or skipped, and the reads answer.
// Nothing crashes.
#include <gtest/gtest.h>

#include <random>

#include "tests/archive/tm_db_test_archive.h"

using tm_db_test::archive_test;

namespace {

struct damaged {
    std::string name;
    std::string content;
};

class ArchiveDamage : public archive_test {
protected:
    // One good file of the stand-in schema with 3000 rows, damaged in many ways.
    std::vector<damaged> damaged_files() {
        const std::string good = inst.tmp.file("good.sqlite");
        tm_test::sqlite(good,
                        std::string(tm_db_test::schema_sql) +
                            "PRAGMA user_version = 5;\n"
                            "INSERT INTO tSIG VALUES(1, 's1', 0, 0, '');\n"
                            "INSERT INTO tLOG VALUES(1, 1, 2, 1);\n"
                            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n<3000) "
                            "INSERT INTO tMES SELECT 1, n * 1000, n, 0 FROM c;\n");
        const std::string bytes = tm_test::read_file(good);
        const size_t size = bytes.size();
        std::vector<damaged> out;
        for (size_t length : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(99), size_t(100),
                              size_t(101), size_t(511), size_t(1024), size_t(4095), size_t(4096),
                              size_t(4097), size / 3, size / 2, size - 4096, size - 1}) {
            out.push_back({"truncated to " + std::to_string(length), bytes.substr(0, length)});
        }
        // The header's fields: page size, versions, reserve, payload
        // fractions, change counter, page count, free list, schema cookie
        // and format, encoding, user version, and the version number.
        for (size_t at : {16, 18, 19, 20, 21, 24, 28, 32, 36, 40, 44, 48, 56, 60, 92, 96}) {
            damaged d{"header byte " + std::to_string(at), bytes};
            for (size_t i = at; i < at + 4 && i < size; ++i) d.content[i] = static_cast<char>(0xFF);
            out.push_back(d);
        }
        std::mt19937 random(20240301);
        for (int n = 0; n < 40; ++n) {
            damaged d{"random blocks " + std::to_string(n), bytes};
            const int blocks = 1 + static_cast<int>(random() % 3);
            for (int b = 0; b < blocks; ++b) {
                const size_t at = random() % size;
                const size_t length = 1 + random() % 64;
                for (size_t i = at; i < at + length && i < size; ++i)
                    d.content[i] = static_cast<char>(random());
            }
            out.push_back(d);
        }
        damaged garbage{"garbage", std::string(size, '\0')};
        for (char& c : garbage.content) c = static_cast<char>(random());
        out.push_back(garbage);
        damaged headed{"a header over garbage", garbage.content};
        headed.content.replace(0, 16, std::string("SQLite format 3\0", 16));
        out.push_back(headed);
        return out;
    }
};

TEST_F(ArchiveDamage, ADamagedCurrentFileIsKeptOrMovedAsideAndTheArchiveWrites) {
    const std::vector<damaged> cases = damaged_files();
    for (size_t n = 0; n < cases.size(); ++n) {
        const damaged& d = cases[n];
        SCOPED_TRACE(d.name);
        const std::string folder = inst.tmp.file("current" + std::to_string(n) + "/");
        qvCODE::qv_MkDirs(folder.c_str());
        tm_test::write_file(folder + "ts.sqlite", d.content);
        make(folder + "ts.sqlite");
        ASSERT_TRUE(start()) << ::testing::PrintToString(lines("ERR"));
        EXPECT_FALSE(tm_db_in_temp());
        push("s1", 7, 9000000000LL + static_cast<long long>(n));
        ASSERT_TRUE(cycle());
        muDS v{};
        ASSERT_TRUE(archive->value_at_or_before(sig("s1"), 9999999999LL, v));
        EXPECT_EQ(v.time, 9000000000LL + static_cast<long long>(n));
        stop();
        const std::vector<std::string> names = files(folder, "*.sqlite");
        if (names.size() == 1) {
            EXPECT_EQ(
                python(folder + "ts.sqlite", "print(db.execute('PRAGMA integrity_check').fetchone()[0])\n"),
                "ok\n")
                << "kept only when sound";
        } else {
            ASSERT_EQ(names.size(), 2u);
            const std::string moved = names[1].substr(names[1].size() - 10);
            EXPECT_TRUE(moved == "err.sqlite" || moved == "old.sqlite") << names[1];
        }
        archive.reset();
        tm_test::remove_tree(folder);
    }
}

TEST_F(ArchiveDamage, ADamagedArchivedFileIsAttachedOrSkippedAndTheReadsAnswer) {
    const std::vector<damaged> cases = damaged_files();
    for (size_t n = 0; n < cases.size(); ++n) {
        const damaged& d = cases[n];
        SCOPED_TRACE(d.name);
        const std::string folder = inst.tmp.file("archived" + std::to_string(n) + "/");
        qvCODE::qv_MkDirs(folder.c_str());
        tm_test::write_file(folder + "ts201215143001arh.sqlite", d.content);
        make_file(folder + "ts201215143002arh.sqlite", 5, {9000000});
        make(folder + "ts.sqlite");
        ASSERT_TRUE(start()) << ::testing::PrintToString(lines("ERR"));
        EXPECT_FALSE(tm_db_in_temp());
        push("s1", 7, 9000001);
        ASSERT_TRUE(cycle());
        muDS v{};
        EXPECT_TRUE(archive->value_at_or_before(sig("s1"), 9999999, v));
        EXPECT_EQ(v.time, 9000001);
        tm_archive_query q = series("s1", 0, 9999999, 10000);
        const int result = archive->query_series(q);
        EXPECT_TRUE(result == 0 || result == 2) << result;
        if (result == 0) {
            EXPECT_EQ(q.result.back().time, 9000001);
        }
        bool newer_attached = false;
        for (const std::string& a : archive->aliases())
            newer_attached |= a.find("ts201215143002arh.sqlite") != std::string::npos;
        EXPECT_TRUE(newer_attached) << "a damaged file keeps no other out";
        archive->copy_file(folder + "ts201215143001arh.sqlite", inst.tmp.file("copy.sqlite"), nullptr);
        stop();
        archive.reset();
        tm_test::remove_tree(folder);
    }
}

}  // namespace
