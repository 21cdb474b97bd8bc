// Feeds any bytes to the XML reader as a document: every element's getters
// are read and its positions checked against the text; a document that
// parses compares equal to itself, and one element replaced and one inserted
// still leave a document that parses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv/qv_exception.h"
#include "qv/qv_xml.h"
#include "tests/support/tm_fuzz.h"

using namespace qvCODE;
using tm_fuzz::require;

namespace {

class reader_client : public qv_xml_client {
public:
    explicit reader_client(int size) : size_(size) {}
    void load(qv_xml_elem* e) override {
        require(e->pos_begin >= 0 && e->pos_begin <= e->pos_end && e->pos_end <= size_);
        require(e->pos_end_tag == 0 && !e->path.empty());
        if (second_path.empty() && e->path.find('/') != std::string::npos) second_path = e->path;
        if (root.empty()) root = e->path;
        for (const auto& a : e->attrs) {
            e->attr_int(a.first.c_str());
            e->attr_double_def(a.first.c_str(), 1.5);
            require(!e->attr_missing());
        }
        e->attr_int_def("nm", 7);
        int present = 0, value = 0;
        e->attr_bit(&present, &value, "a", 1);
        require((value & ~present) == 0);
    }
    void load_text(qv_xml_elem* e) override { require(!e->text.empty()); }
    void load_end(qv_xml_elem* e) override {
        require(e->pos_end_tag >= 0 && e->pos_end_tag <= e->pos_end && e->pos_end <= size_);
    }

    std::string root;
    std::string second_path;

private:
    int size_;
};

class accept_all : public qv_xmlcmp_client {
public:
    bool compare() override { return true; }
};

bool parses(const std::string& text) {
    qv_inixml r(text, 5000, false);
    return r.parse("", nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int chunk = 1 + static_cast<int>(size % 61);
    qv_inixml r(text, chunk, false);
    reader_client c(static_cast<int>(size));
    const bool ok = r.parse(size % 2 ? "REFs" : "", &c);
    require(ok || !r.error_text().empty());
    if (!ok) return 0;

    qv_xmlcmp_doc a(&text, c.root.c_str());
    qv_xmlcmp_doc b(&text, c.root.c_str());
    accept_all all;
    require(qv_XmlCompare(a, b, all));

    // Elements that entities expand have no place of their own in the text.
    const bool plain = text.find("<!DOCTYPE") == std::string::npos;
    if (c.root.empty()) return 0;
    for (const std::string& path : {c.second_path, c.root + "/fuzz"}) {
        if (path.empty()) continue;
        qv_inixml w(text, 5000, false);
        try {
            w.replace_elem(path.c_str(), "<fuzz a=\"1\">t</fuzz>\n");
        } catch (const qv_exception&) {
            require(path != c.root + "/fuzz");
            continue;
        }
        if (plain) require(parses(*w.text()));
    }
    return 0;
}
