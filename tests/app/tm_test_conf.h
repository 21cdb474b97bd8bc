// A small conf.xml loader for tests of configuration objects: it reads a
// document through qv_inixml, creates every enabled "ref" through the type
// registry under its parent as the runtime core's loader does, and runs the
// signal definitions, the two check passes and the pair linking on a
// tm_fake_queue. Errors come back as qv_exception_ref_init.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "app/tm_ref_ts2.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "app/tm_sigs.h"
#include "qv/qv_exception.h"
#include "qv/qv_xml.h"
#include "tests/app/tm_fake_queue.h"

// The fake core over real signals: a signal with "msrc" admits several
// writers, as in the runtime core.
class tm_test_conf_queue : public tm_fake_queue {
public:
    tm_ref* claim_signal(tm_sig* signal, tm_ref* writer) override {
        if (signal->has_option(tm_sig_opt_msrc)) return nullptr;
        return tm_fake_queue::claim_signal(signal, writer);
    }
};

class tm_test_conf {
public:
    tm_test_conf() {
        // No thread ever joins this core: its end need not wait a whole poll.
        core.threads.period = 1;
        // The placeholder state signal of commands without "osig".
        tuts_.name = "_TUTS";
        core.signals[tuts_.name] = &tuts_;
    }

    // Reads a document whose root is "REFs"; the reader's error text, empty
    // when it passed.
    std::string load(const std::string& xml) {
        text_ = xml;
        qvCODE::qv_inixml reader(text_, 0, false);
        loader l(core, only_tags);
        if (reader.parse("REFs", &l)) return "";
        return reader.error_text().empty() ? "parse failed" : reader.error_text();
    }

    // Every name scope after the first "SIGS" gets its identifier, and its
    // signal enters the table, as the signal checks do it.
    void define_signals() {
        bool after = false;
        for (tm_ref* r : core.objects) {
            if (!after) {
                after = r->tag() == "SIGS";
                continue;
            }
            tm_var* var = r->as_var();
            if (!var || r->flag_in_chain(tm_ref_flag_off)) continue;
            var->check_identifier();
            if (tm_sig* s = r->as_sig()) core.add_signal(s);
        }
    }

    // define_signals, then pass 1 and pass 2 over the objects that are not
    // switched off, then the pair linking; the first error propagates.
    void check() {
        define_signals();
        for (int pass = 1; pass <= 2; ++pass) {
            for (tm_ref* r : core.objects) {
                if (!r->flag_in_chain(tm_ref_flag_off)) r->check(pass, &core);
            }
        }
        tm_ref_ts2_link_pairs(&core);
    }

    // load and check; the error's text ("" when all passed) and its flag.
    std::string run(const std::string& xml, bool* fatal = nullptr) {
        const std::string parse_error = load(xml);
        if (!parse_error.empty()) return "XML: " + parse_error;
        try {
            check();
        } catch (const qv_exception_ref_init& e) {
            if (fatal) *fatal = e.fatal;
            return e.what();
        }
        return "";
    }

    // The object named nm (first in document order), as T; null when none.
    template <class T>
    T* named(const std::string& nm) {
        for (tm_ref* r : core.objects) {
            if (r->name && *r->name == nm) return dynamic_cast<T*>(r);
        }
        return nullptr;
    }
    // The signal of that name in the table, or null.
    tm_sig* sig(const std::string& name) { return core.find_signal(name, false); }

    tm_test_conf_queue core;
    // When not empty, other types are refused as unknown.
    std::set<std::string> only_tags;

private:
    class loader : public qvCODE::qv_xml_client {
    public:
        loader(tm_queue& core, const std::set<std::string>& only) : core_(core), only_(only) {}
        void load(qvCODE::qv_xml_elem* e) override {
            if (e->tag != "ref") return;
            if (skip_ > 0 || e->attr_int("a") == 0) {
                ++skip_;
                return;
            }
            tm_ref* parent = open_.empty() ? nullptr : open_.back();
            const std::string& tp = e->attr("tp");
            tm_ref* object = only_.empty() || only_.count(tp) ? tm_type_registry_create(parent, tp) : nullptr;
            if (!object) throw qvCODE::qv_exception("unknown type '" + e->attr("tp") + "'");
            core_.objects.push_back(object);
            object->load(e);
            open_.push_back(object);
        }
        void load_text(qvCODE::qv_xml_elem* e) override {
            if (skip_ == 0 && !open_.empty()) open_.back()->load_text(e);
        }
        void load_end(qvCODE::qv_xml_elem* e) override {
            if (e->tag != "ref") return;
            if (skip_ > 0) {
                --skip_;
            } else if (!open_.empty()) {
                open_.pop_back();
            }
        }

    private:
        tm_queue& core_;
        const std::set<std::string>& only_;
        std::vector<tm_ref*> open_;
        int skip_ = 0;
    };

    std::string text_;
    tm_sig tuts_;
};
