// The conf builder of the tests of configuration objects: a document (the
// texts of tests/support/tm_test_conf_xml.h) goes through the runtime core's
// own loader (tm_xml_client) and check passes (tm_init_objects, with the pair
// linking) onto a tm_fake_queue, with the signal definitions in between as
// the core's signal checks make them. The first error the load reports comes
// back with its real text. tm_test_conf is the earlier loader of these tests,
// with its own element loop and passes, kept for the tests that still use it.
#pragma once

#include <exception>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "app/tm_ref_ts2.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "app/tm_sigs.h"
#include "core/tm_buff.h"
#include "qv/qv_exception.h"
#include "qv/qv_xml.h"
#include "tests/app/tm_fake_queue.h"
#include "tests/support/tm_test_conf_xml.h"

// The fake core over real signals: a signal with "msrc" admits several
// writers, as in the runtime core.
class tm_test_conf_queue : public tm_fake_queue {
public:
    tm_ref* claim_signal(tm_sig* signal, tm_ref* writer) override {
        if (signal->has_option(tm_sig_opt_msrc)) return nullptr;
        return tm_fake_queue::claim_signal(signal, writer);
    }
};

namespace tm_test {

// Made and used by one test's thread; the objects live as long as it does.
class conf_builder {
public:
    conf_builder() {
        // No thread ever joins this core: its end need not wait a whole poll.
        core.threads.period = 1;
        // The placeholder state signal of commands without "osig".
        tuts_.name = "_TUTS";
        core.signals[tuts_.name] = &tuts_;
    }
    virtual ~conf_builder() = default;
    conf_builder(const conf_builder&) = delete;
    conf_builder& operator=(const conf_builder&) = delete;

    // Reads a document whose root is "REFs" with the core's loader, under
    // tm_config_mutex as the core reads it; the text the load writes as its
    // error, "" when it passed: the loader's exception ("unknown type 'x',
    // line 3"), or "XML parser: " and the reader's text.
    virtual std::string load(const std::string& xml) {
        text_ = xml;
        tm_rlock config(&tm_config_mutex());
        qvCODE::qv_inixml reader(text_, 0, false);
        tm_xml_client client(core.objects);
        only_filter only(client, only_tags);
        qvCODE::qv_xml_client* first =
            only_tags.empty() ? static_cast<qvCODE::qv_xml_client*>(&client) : &only;
        const bool parsed = reader.parse("REFs", first);
        if (client.failure) {
            try {
                std::rethrow_exception(client.failure);
            } catch (const std::exception& e) {
                return e.what();
            }
        }
        return parsed ? "" : "XML parser: " + reader.error_text();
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

    // define_signals, then the core's check passes (tm_init_objects with the
    // pair linking, the core's log getting their lines); the first error
    // they report is thrown, a pair linking's too, although the load goes on
    // after it.
    virtual void check() {
        define_signals();
        std::list<i_started*> started;
        std::list<qv_exception_ref_init> reported;
        tm_init_objects(&core, started, tm_ref_ts2_link_pairs, &reported);
        if (!reported.empty()) throw reported.front();
    }

    // load and check; the first error's text ("" when all passed) and, for a
    // check's, its structural flag.
    std::string run(const std::string& xml, bool* fatal = nullptr) {
        const std::string load_error = load(xml);
        if (!load_error.empty()) return load_error_prefix_ + load_error;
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

protected:
    // Put before the text of a load's error by run.
    std::string load_error_prefix_;
    std::string text_;

private:
    // In front of the loader: a switched-on "ref" of a type outside only is
    // refused as unknown; everything else goes on to the loader.
    class only_filter : public qvCODE::qv_xml_client {
    public:
        only_filter(qvCODE::qv_xml_client& loader, const std::set<std::string>& only)
            : loader_(loader), only_(only) {}
        void load(qvCODE::qv_xml_elem* e) override {
            if (e->tag == "ref") {
                if (off_ > 0 || e->attr_int("a") == 0) {
                    ++off_;
                } else if (!only_.count(e->attr("tp"))) {
                    throw qvCODE::qv_exception("unknown type '" + e->attr("tp") + "'");
                }
            }
            loader_.load(e);
        }
        void load_text(qvCODE::qv_xml_elem* e) override { loader_.load_text(e); }
        void load_end(qvCODE::qv_xml_elem* e) override {
            if (e->tag == "ref" && off_ > 0) --off_;
            loader_.load_end(e);
        }

    private:
        qvCODE::qv_xml_client& loader_;
        const std::set<std::string>& only_;
        int off_ = 0;
    };

    tm_sig tuts_;
};

}  // namespace tm_test

// The earlier loader: its own element loop, which creates every enabled
// "ref" through the type registry under its parent, and its own two passes
// and pair linking, which write nothing to the core's log; errors come back
// as qv_exception_ref_init. For the tests that have not moved to
// tm_test::conf_builder.
class tm_test_conf : public tm_test::conf_builder {
public:
    tm_test_conf() { load_error_prefix_ = "XML: "; }

    // Reads a document whose root is "REFs"; the reader's error text, empty
    // when it passed.
    std::string load(const std::string& xml) override {
        text_ = xml;
        qvCODE::qv_inixml reader(text_, 0, false);
        loader l(core, only_tags);
        if (reader.parse("REFs", &l)) return "";
        return reader.error_text().empty() ? "parse failed" : reader.error_text();
    }

    // define_signals, then pass 1 and pass 2 over the objects that are not
    // switched off, then the pair linking; the first error propagates.
    void check() override {
        define_signals();
        for (int pass = 1; pass <= 2; ++pass) {
            for (tm_ref* r : core.objects) {
                if (!r->flag_in_chain(tm_ref_flag_off)) r->check(pass, &core);
            }
        }
        tm_ref_ts2_link_pairs(&core);
    }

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
};
