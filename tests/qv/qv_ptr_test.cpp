#include "qv/qv_ptr.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace qvCODE;

namespace {

struct tracked {
    explicit tracked(std::vector<int>* log, int id) : log(log), id(id) {}
    virtual ~tracked() { log->push_back(id); }
    std::vector<int>* log;
    int id;
};
struct tracked_derived : tracked {
    tracked_derived(std::vector<int>* log, int id, bool* flag) : tracked(log, id), flag(flag) {}
    ~tracked_derived() override { *flag = true; }
    bool* flag;
};

}  // namespace

TEST(QvPtr, OwnedDeletesThroughVirtualDestructorBorrowedNever) {
    std::vector<int> log;
    bool derived_gone = false;
    tracked borrowed(&log, 2);
    {
        qv_ptr<tracked> owned(new tracked_derived(&log, 1, &derived_gone), true);
        qv_ptr<tracked> not_owned(&borrowed, false);
        qv_ptr<tracked> null_owned(nullptr, true);
        EXPECT_EQ(not_owned->id, 2);
        EXPECT_FALSE(null_owned);
    }
    EXPECT_EQ(log, std::vector<int>{1});
    EXPECT_TRUE(derived_gone);
}

TEST(QvPtr, SetsDeleteInContainerOrderSkippingNulls) {
    std::vector<int> log;
    {
        qv_ptr_set<std::vector<tracked*>> v;
        v.push_back(new tracked(&log, 1));
        v.push_back(nullptr);
        v.push_back(new tracked(&log, 2));
        qv_ptr_set<std::list<tracked*>> l;
        l.push_back(new tracked(&log, 3));
        l.push_back(nullptr);
        l.push_back(new tracked(&log, 4));
        l.clear_owned();
        EXPECT_TRUE(l.empty());
        EXPECT_EQ(log, (std::vector<int>{3, 4}));
    }
    EXPECT_EQ(log, (std::vector<int>{3, 4, 1, 2}));
}

TEST(QvPtr, RemovedElementIsTakenOver) {
    std::vector<int> log;
    tracked* kept;
    {
        qv_ptr_set<std::vector<tracked*>> v;
        v.push_back(new tracked(&log, 1));
        kept = v.back();
        v.pop_back();
    }
    EXPECT_TRUE(log.empty());
    delete kept;
}

TEST(QvPtr, MapDeletesValuesInKeyOrderIncludingPlainTypes) {
    std::vector<int> log;
    {
        qv_ptr_map<std::map<std::string, tracked*>> m;
        m["b"] = new tracked(&log, 2);
        m["a"] = new tracked(&log, 1);
        m["c"] = nullptr;
        qv_ptr_map<std::map<std::string, std::set<int>*>> sets;
        sets["x"] = new std::set<int>{1, 2, 3};
        sets.clear_owned();
        EXPECT_TRUE(sets.empty());
    }
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(QvPtr, BuffKeepsCountAndElementSize) {
    qv_buff<char> b(16);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.count, 16);
    EXPECT_EQ(b.element_size, 1);
    qv_buff<unsigned char> empty(0);
    EXPECT_EQ(empty.data, nullptr);
}
