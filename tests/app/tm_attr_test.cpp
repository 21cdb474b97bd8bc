// The attribute table: what load reads for each kind of entry and what pass
// 1 refuses, with the check functions' messages, through the conf builder.
#include "app/tm_attr.h"

#include <gtest/gtest.h>

#include <string>

#include "app/tm_registry.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/support/tm_test_conf_xml.h"

namespace {

struct attr_record {
    int x = -1;
};

// "tmTestAttrs": one attribute of every kind and modifier.
class attr_probe : public tm_ref {
public:
    explicit attr_probe(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "tmTestAttrs"; }
    void load(qvCODE::qv_xml_elem* elem) override {
        tm_ref::load(elem);
        tm_load_attrs(*this, attrs(), elem);
    }
    void check(int pass, tm_queue* core) override {
        tm_ref::check(pass, core);
        if (pass != 1) return;
        tm_check_attrs(*this, attrs());
        tm_check_attrs(*this, attrs(), 1);
    }

    static const tm_attr_table<attr_probe>& attrs() {
        using a = tm_attr<attr_probe>;
        static const tm_attr_table<attr_probe> table{
            a("num", &attr_probe::num).def(7).range(1, 9),
            a("big", &attr_probe::big).range(0, 100).fatal(),
            a("on", &attr_probe::on),
            a("server", &attr_probe::server),
            a("text", &attr_probe::text).required().unless(&attr_probe::server),
            a("opt", &attr_probe::opt).range(10, 20).or_zero(),
            a("late", &attr_probe::late).range(0, 1).stage(1),
            a("listen", &attr_probe::listen),
            a("listento", &attr_probe::listento).only_with(&attr_probe::listen, 5000).range(1000, 60000),
            a("rec", &attr_probe::rec, &attr_record::x).range(0, 3),
        };
        return table;
    }

    int num = -1;
    long long big = -1;
    bool on = false;
    int server = 0;
    std::string text = "unread";
    int opt = -1;
    int late = -1;
    int listen = 0;
    int listento = -1;
    attr_record rec;
};

const tm_type_registrar attr_types({{"tmTestAttrs", tm_creator<attr_probe>}});

const char* const server_catalog =
    "refCheckParIf=нужен %xml_par%\n"
    "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n";

}  // namespace

TEST(AttrTable, LoadAndCheckWalkTheTable) {
    tm_test_catalog catalog(server_catalog, "{}");
    const std::string at = " : 'tmTestAttrs' (A)";
    struct row {
        const char* name;
        const char* attrs;
        std::string error;
        bool fatal;
    };
    const row rows[] = {
        {"every check passes", "text=\"t\" big=\"5\" late=\"1\" rec=\"2\"", "", false},
        {"an absent attribute takes its default", "text=\"t\" num=\"0\"", "num от 1 до 9" + at, false},
        {"out of range is structural when the entry says so", "text=\"t\" big=\"101\"",
         "big от 0 до 100" + at, true},
        {"a required text", "", "нужен text" + at, false},
        {"not required while the gate is set", "server=\"1\"", "", false},
        {"0 is off", "text=\"t\" opt=\"0\"", "", false},
        {"any other value is held to the range", "text=\"t\" opt=\"5\"", "opt от 10 до 20" + at, false},
        {"a later stage waits for the first", "text=\"t\" late=\"2\" num=\"10\"", "num от 1 до 9" + at,
         false},
        {"the later stage's own check", "text=\"t\" late=\"2\"", "late от 0 до 1" + at, false},
        {"read only with its gate", "text=\"t\" listento=\"1\"", "", false},
        {"with the gate it is read and checked", "text=\"t\" listen=\"1\"", "listento от 1000 до 60000" + at,
         false},
        {"a member of a record", "text=\"t\" rec=\"4\"", "rec от 0 до 3" + at, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        bool fatal = false;
        EXPECT_EQ(c.run(tm_test::conf_doc("", tm_test::ref("tmTestAttrs", "A", r.attrs)), &fatal), r.error);
        EXPECT_EQ(fatal, r.fatal);
    }

    tm_test::conf_builder c;
    ASSERT_EQ(c.run(tm_test::conf_doc(
                  "", tm_test::ref("tmTestAttrs", "A", "text=\"t\" big=\"5\" on=\"2\" rec=\"3\""))),
              "");
    const attr_probe* p = c.named<attr_probe>("A");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->num, 7);
    EXPECT_EQ(p->big, 5);
    EXPECT_TRUE(p->on);
    EXPECT_EQ(p->text, "t");
    EXPECT_EQ(p->opt, 0);
    EXPECT_EQ(p->listento, 5000) << "without its gate";
    EXPECT_EQ(p->rec.x, 3);
}
