#include "core/tm_expr_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "app/tm_sig.h"
#include "core/tm_buff.h"
#include "core/tm_expr_funcs.h"
#include "qv/qv_exception.h"
#include "qv/qv_locstr.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace {

qv_exception_ref_init check_error(const std::string& text) {
    return qv_exception_ref_init(text, false);
}

qv_exception_ref_init statement_error(const mu::ParserError& e, bool numbered, int index) {
    const std::string num = numbered ? " №" + qvCODE::qv_IntToString(index) : "";
    return check_error(qvCODE::qv_LocMsg().format(
        "queExpErr",
        "Error (%err%) in the expression%num% (position %pos%):\n symbol: '%var%'\n"
        " message: %mes%\n expression: %exp%",
        "%err%", qvCODE::qv_IntToString(e.GetCode()).c_str(), "%num%", num.c_str(), "%pos%",
        qvCODE::qv_IntToString(e.GetPos()).c_str(), "%var%", e.GetToken().c_str(), "%mes%",
        e.GetMsg().c_str(), "%exp%", e.GetExpr().c_str(), nullptr));
}

bool reads_self(const std::list<std::string>& statements) {
    for (const std::string& s : statements) {
        if (s.find("self") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

void tm_buff::check_signal(tm_sig& s, tm_expr_context& ctx, t_dep_names& names, long long now) {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    const std::string* reserve = s.reserve_name();
    if (reserve) {
        const auto it = signals.find(*reserve);
        if (it == signals.end()) {
            throw check_error(msg.format("queExpRes", "Not found reserved signal '%var%'.", "%var%",
                                         reserve->c_str(), nullptr));
        }
        s.reserve = it->second;
    }

    std::set<std::string> inputs;
    const bool calculated = s.statements && !s.statements->empty();
    if (calculated) {
        s.value.flags |= aCALC;
        // One pause function per signal, across all its statements.
        ctx.pause_mark = false;
        s.parsers.reset(new tm_sig_parsers);
        const bool numbered = s.statements->size() >= 2;
        int index = 0;
        for (const std::string& text : *s.statements) {
            std::unique_ptr<mu::Parser> p(new mu::Parser(parser->Definitions()));
            try {
                p->AssignText(text);
                p->Compute();
            } catch (const mu::ParserError& e) {
                throw statement_error(e, numbered, index);
            }
            // Collecting evaluates the statement again; its pause function
            // must not count twice.
            const bool mark = ctx.pause_mark;
            ctx.pause_mark = false;
            for (const auto& name : p->CollectNames()) inputs.insert(name.first);
            ctx.pause_mark = mark;
            s.parsers->push_back(p.get());
            // The list owns it now.
            (void)p.release();
            ++index;
        }
    }

    if (reserve) {
        if (inputs.count(*reserve)) {
            throw check_error(msg.format("queExpResErr", "The reserve signal '%var%' is used in expression.",
                                         "%var%", reserve->c_str(), nullptr));
        }
        // The reserve stands in for the signal, so it is an input too.
        inputs.insert(*reserve);
    }

    if (inputs.empty()) {
        if (calculated && !reads_self(*s.statements)) {
            s.value.flags = aCALC;
            s.value.time = now;
            s.old_timeout_ns = 0;
            timed_signals.remove(&s);
        }
        return;
    }

    for (const std::string& n : inputs) {
        const auto it = signals.find(n);
        if (it == signals.end()) continue;
        tm_sig* d = it->second;
        if (n == s.name) {
            throw check_error(
                msg.format("queExpThisErr",
                           "The identifier '%var%' enters into its expression - the calculation of "
                           "the expression is impossible.",
                           "%var%", n.c_str(), nullptr));
        }
        // A command is never made due by its inputs, so an edge into a
        // command closes no loop of evaluation.
        if (d->command) {
            if (!s.command) s.set_option(true, tm_sig_opt_reads_command);
        } else {
            try {
                check_cycle(s.name, n, names);
            } catch (const qv_exception_ref_init& e) {
                throw check_error(msg.format("queExpCyclErr",
                                             "Cyclic dependence of identifiers in expressions or standards "
                                             "identifiers:\n%var1% ==> %var2%",
                                             "%var1%", e.what(), "%var2%", n.c_str(), nullptr));
            }
        }
        names.emplace(s.name, n);
        deps.emplace(&s, d);
        dependents.emplace(d, &s);
    }
}

int tm_buff::check_expressions() {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    deps.clear();
    dependents.clear();
    t_dep_names names;
    log_mes(msg.text("queExpTest", "Checking signals"));
    if (!parser) {
        log_err("no expression parser");
        return 1;
    }
    const long long now = qvCODE::qv_NowMs();
    // The statements are evaluated for a signal outside the table: "self"
    // and the pause functions must touch no real one.
    tm_sig placeholder;
    tm_expr_context ctx;
    ctx.sig = &placeholder;
    ctx.old = placeholder.value;
    tm_expr_scope scope(ctx);
    int errors = 0;
    for (const auto& entry : signals) {
        tm_sig& s = *entry.second;
        try {
            check_signal(s, ctx, names, now);
        } catch (const qv_exception_ref_init& e) {
            ++errors;
            log_err(s.title() + " (" + s.name + ") \n" + e.what());
        } catch (const mu::ParserError& e) {
            log_war("DEBUG " + s.title() + " (" + s.name + ") \n" + e.GetMsg());
        }
    }
    return errors;
}

void tm_buff::check_cycle(const std::string& start, const std::string& current, const t_dep_names& names) {
    // Depth first, in map order, without recursion: a chain of thousands of
    // signals must not exhaust a thread's stack.
    struct frame {
        const std::string* name;
        t_dep_names::const_iterator next;
        t_dep_names::const_iterator end;
    };
    std::set<std::string> visited{current};
    std::vector<frame> stack;
    const auto first = names.equal_range(current);
    stack.push_back(frame{&current, first.first, first.second});
    while (!stack.empty()) {
        frame& top = stack.back();
        if (top.next == top.end) {
            stack.pop_back();
            continue;
        }
        const std::string& d = top.next->second;
        ++top.next;
        if (d == start) {
            std::snprintf(msg_buf, sizeof msg_buf, "%s ==> %s", top.name->c_str(), start.c_str());
            throw check_error(msg_buf);
        }
        if (!visited.insert(d).second) continue;
        const auto range = names.equal_range(d);
        stack.push_back(frame{&d, range.first, range.second});
    }
}

// Runs on a web thread while CALC evaluates: it reads only what the load
// left fixed (the table, the statements, the shared definitions) and
// collects quietly, so no signal's value is read or written and no function
// with effects runs.
std::string tm_buff::check_expression(const std::string& name) {
    const auto it = signals.find(name);
    if (it == signals.end() || !parser) return "";
    const tm_sig& s = *it->second;
    if (!s.statements || s.statements->size() != 1) return "";
    const std::string& text = s.statements->front();
    std::vector<std::string> collected;
    try {
        // The check twins keep their pause mark here, not in this thread's
        // lasting context.
        tm_expr_context ctx;
        tm_expr_scope scope(ctx);
        mu::Parser p(parser->Definitions());
        p.AssignText(text);
        for (const auto& n : p.CollectNamesQuiet(&tm_expr_check_functions())) collected.push_back(n.first);
    } catch (const mu::ParserError&) {
        return "";
    }
    return tm_expr_levels_json(text, collected);
}

const mu::funmap_type& tm_expr_check_functions() {
    static const mu::funmap_type functions = [] {
        mu::Parser p;
        tm_expr_define_functions(p, true);
        return p.Definitions()->functions;
    }();
    return functions;
}

std::string tm_expr_levels_json(const std::string& t, const std::vector<std::string>& names) {
    const size_t n = t.size();
    std::vector<int> level(n, 0);
    // value[i + 1] belongs to the entry at i; -1: none.
    std::vector<int> value(n + 1, -1);
    int current = 1;
    int deepest = 1;
    for (size_t i = 0; i < n; ++i) {
        if (t[i] == '(') {
            current += 2;
            deepest = std::max(deepest, current);
        } else if (t[i] == ')') {
            current -= 2;
        } else {
            level[i] = current;
        }
    }

    std::map<size_t, std::string> entries;
    for (const std::string op : {"or", "and"}) {
        for (size_t p = t.find(op); p != std::string::npos; p = t.find(op, p + op.size())) {
            // "or" binds looser than the "and" and operands around it.
            if (op == "or") --level[p];
            value[p + 1] = -1;
            entries[p] = op;
        }
    }
    static const std::string ends = " )\t\r\n/+-*^?<>=#!$%&|~";
    for (const std::string& name : names) {
        if (name.empty()) continue;
        for (size_t p = t.find(name); p != std::string::npos; p = t.find(name, p + 1)) {
            const size_t end = p + name.size();
            if (end < n && ends.find(t[end]) == std::string::npos) continue;
            size_t before = p;
            while (before > 0 && (t[before - 1] == ' ' || t[before - 1] == '\t')) --before;
            value[p + 1] = before > 0 && t[before - 1] != '!' ? 1 : 0;
            entries[p] = name;
        }
    }

    std::vector<int> levels;
    int lowest = deepest;
    for (const auto& e : entries) {
        levels.push_back(level[e.first]);
        lowest = std::min(lowest, levels.back());
    }
    int top = 0;
    for (int& l : levels) {
        l -= lowest;
        top = std::max(top, l);
    }
    for (int k = 0; k < top;) {
        if (std::find(levels.begin(), levels.end(), k) != levels.end()) {
            ++k;
            continue;
        }
        for (int& l : levels) {
            if (l > k) --l;
        }
        --top;
    }

    std::string out = "{\"lvls\":" + qvCODE::qv_IntToString(top + 1) + ",\"lns\":[";
    size_t i = 0;
    for (const auto& e : entries) {
        if (i) out += ",";
        out += "{\"n\":\"" + e.second + "\",\"l\":" + qvCODE::qv_IntToString(levels[i]);
        const int v = value[e.first + 1];
        if (v >= 0) out += ",\"v\":" + qvCODE::qv_IntToString(v);
        out += "}";
        ++i;
    }
    return out + "]}";
}

namespace {

std::vector<tm_sig*> linked(const std::multimap<tm_sig*, tm_sig*>& map, tm_sig* key) {
    std::vector<tm_sig*> out;
    const auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
    }
    return out;
}

}  // namespace

std::vector<tm_sig*> tm_buff::inputs_of(tm_sig* signal) const {
    return linked(deps, signal);
}

std::vector<tm_sig*> tm_buff::readers_of(tm_sig* signal) const {
    return linked(dependents, signal);
}
