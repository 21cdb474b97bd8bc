/*
 * Loads conf.xml into a list of objects, checks their signals and expressions, and then keeps the
 * tables through which producers and consumers exchange values. A load runs in a fixed order under
 * tm_config_mutex: parser, default limit classes, XML, signals, object initialisation, then the
 * marks for used core signals. tm_xml_client turns the reader's callbacks into objects with
 * parents, while the registration methods fill the name, class, writer and link maps during the
 * checks. At run time producers append to shared incoming lists under push_mutex, and each
 * consumer takes its own pending list under consumer_mutex.
 */
#include "core/tm_buff.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "app/tm_auto_name.h"
#include "app/tm_paths.h"
#include "app/tm_ref_ts2.h"
#include "app/tm_ref_tu.h"
#include "app/tm_registry.h"
#include "app/tm_sigs.h"
#include "core/tm_archive.h"
#include "core/tm_expr_check.h"
#include "core/tm_expr_funcs.h"
#include "muParser/muParserBase.h"
#include "muParser/tm_expr_parser.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace {

// The longest identifier of a signal or an availability state.
constexpr size_t tm_max_id_size = 100;
// conf.xml files of this older format are read like current ones.
constexpr int tm_conf_xml_old_format = 3;

// Written and read under tm_config_mutex only.
tm_plugin_creator plugin_creator = nullptr;
// Set once the aliases have been loaded, so a type that is still unknown afterwards is an error.
// forget_aliases_read clears it, and the next unknown type then loads them again.
bool aliases_read = false;

// Filled before main, in one thread.
std::vector<std::pair<tm_load_hook, tm_load_hook>>& load_hooks() {
    // A function-local static is built on first use, so hooks can register from static
    // initialisers of other files whatever order those run in.
    static std::vector<std::pair<tm_load_hook, tm_load_hook>> hooks;
    return hooks;
}

std::string catalog_lookup(const char* key) {
    return tm_catalog_text(qvCODE::qv_LocStr(), key);
}

// The row order is also the slot order of limit_classes: resolve_limit_classes looks up row i and
// stores the class in slot i. Reordering rows here moves the classes to other slots.
const char* const default_class_texts[tm_lim_count][2] = {
    {"_max", "МАКСИМУМ"},
    {"_AM", "Верхний аварийный предел"},
    {"_WM", "Верхний предупредительный предел"},
    {"_wm", "Нижний предупредительный предел"},
    {"_am", "Нижний аварийный предел"},
    {"_min", "Минимум"},
};

}  // namespace

std::string tm_buff::exception_text() {
    try {
        // Rethrows the exception being handled to find its type, so the method may be called only
        // inside a catch block; with no active exception a bare throw ends in std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const mu::ParserError& e) {
        return e.GetMsg();
    } catch (...) {
        return "unknown error";
    }
}

void tm_set_plugin_creator(tm_plugin_creator creator) {
    // load_config holds the same mutex for a whole load, so the creator cannot change while types
    // are being created.
    tm_rlock l(&tm_config_mutex());
    plugin_creator = creator;
}

void tm_add_load_hooks(tm_load_hook begin, tm_load_hook end) {
    load_hooks().emplace_back(begin, end);
}

// ---- tm_xml_client ----

tm_xml_client::tm_xml_client(qvCODE::qv_ptr_set<std::vector<tm_ref*>>& objects) : objects_(objects) {
    // Begin hooks run in registration order and end hooks in reverse, so paired hooks nest. Either
    // half of a pair may be null.
    for (const auto& hooks : load_hooks()) {
        if (hooks.first) hooks.first();
    }
}

tm_xml_client::~tm_xml_client() {
    // The client is a local of load_xml, so the end hooks also run when the load fails or an
    // exception leaves it.
    for (auto it = load_hooks().rbegin(); it != load_hooks().rend(); ++it) {
        if (it->second) it->second();
    }
}

void tm_xml_client::forget_aliases_read() {
    aliases_read = false;
}

// The reader keeps only the text of a client's exception; the loader needs
// the exception itself to tell configuration errors from everything else.
template <class F>
void tm_xml_client::guarded(F step) {
    try {
        // The exception is stored and also thrown on: throwing stops the reader, and the stored
        // copy lets load_xml rethrow it with its real type.
        step();
    } catch (...) {
        failure = std::current_exception();
        throw;
    }
}

void tm_xml_client::load(qvCODE::qv_xml_elem* elem) {
    guarded([&] { start(elem); });
    // Not reached when start throws; that failure is then the message for the element.
    report_not_numbers(elem);
}

void tm_xml_client::load_text(qvCODE::qv_xml_elem* elem) {
    // The text of a switched-off subtree is as ignored as its elements.
    if (skip_depth_ > 0 || !current_) return;
    // Text goes to current_, which is the object opened last or, after a nested element has ended,
    // its parent again.
    guarded([&] { current_->load_text(elem); });
    report_not_numbers(elem);
}

void tm_xml_client::load_end(qvCODE::qv_xml_elem* elem) {
    guarded([&] { end(elem); });
    report_not_numbers(elem);
}

void tm_xml_client::report_not_numbers(qvCODE::qv_xml_elem* elem) {
    if (log) {
        for (const auto& n : elem->not_numbers)
            log->war(source + ", line " + std::to_string(elem->line) + ": " + n.first + "=\"" + n.second +
                     "\" is not a number");
    }
    // Cleared even without a log, because load, load_text and load_end each report, and entries
    // left on the same element would be reported again.
    elem->not_numbers.clear();
}

void tm_xml_client::start(qvCODE::qv_xml_elem* elem) {
    if (elem->tag == "REFs") {
        const int ver = elem->attr_int("ver");
        if (ver == tm_conf_xml_format() || ver == tm_conf_xml_old_format) return;
        // A qv_exception, so load_xml logs it as a configuration error and the load returns 0.
        throw qvCODE::qv_exception(qvCODE::qv_LocMsg().format(
            "queXmlVer",
            "Not supported by '%conf_xml%' version %ver_xml%. The version of %ver% is supported.",
            "%conf_xml%", "conf.xml", "%ver_xml%", qvCODE::qv_IntToString(ver).c_str(), "%ver%",
            qvCODE::qv_IntToString(tm_conf_xml_format()).c_str(), nullptr));
    }
    // Tags other than "ref" change no depth here or in end, so the counters see matching starts
    // and ends.
    if (elem->tag != "ref") return;
    if (skip_depth_ > 0) {
        // Counts nesting inside a switched-off subtree. An off element sets 1 and a child raises
        // it to 2; the two ends bring it back to 0, and the next sibling is read normally.
        ++skip_depth_;
        return;
    }
    if (elem->attr_int("a") == 0) {
        skip_depth_ = 1;
        return;
    }
    if (plugin_depth_ > 0) {
        if (current_) {
            // Inside a plugin object a nested "ref" creates nothing: the element is handed to the
            // plugin object itself, and the depth remembers how many ends belong to it.
            ++plugin_depth_;
            current_->load(elem);
        }
        return;
    }
    const std::string type = elem->attr("tp");
    std::unique_ptr<tm_ref> object(create(type, elem->line));
    // Listed before load runs, so an object whose load throws is still owned by the list. If
    // push_back itself throws, the unique_ptr frees the object.
    objects_.push_back(object.get());
    // The list owns it now.
    tm_ref* o = object.release();
    o->load(elem);
    // Pushed after its own load; from here on it is the parent passed to create for the elements
    // nested in it.
    stack_.push_back(o);
    current_ = parent_ = o;
}

void tm_xml_client::end(qvCODE::qv_xml_elem* elem) {
    if (elem->tag != "ref") return;
    if (skip_depth_ > 0) {
        --skip_depth_;
        return;
    }
    if (plugin_depth_ > 0) {
        // create sets the depth to 1 for the plugin object, and one nested "ref" makes it 2. The
        // nested end gives 1, calls load_end and returns; the plugin's own end gives 0, calls
        // load_end and goes on to pop the stack.
        --plugin_depth_;
        if (current_) current_->load_end(elem);
        if (plugin_depth_ > 0) return;
    }
    if (stack_.empty()) return;
    stack_.pop_back();
    if (stack_.empty()) {
        parent_ = nullptr;
    } else {
        current_ = parent_ = stack_.back();
    }
}

tm_ref* tm_xml_client::create(const std::string& type, int line) {
    // Runs at most twice: if neither the registry nor the plugin creator knows the type, the
    // aliases are loaded and both are asked again. A type unknown after that throws with its line.
    for (;;) {
        if (tm_ref* object = tm_type_registry_create(parent_, type)) return object;
        if (tm_ref* object = plugin_creator ? plugin_creator(parent_, type) : nullptr) {
            plugin_depth_ = 1;
            return object;
        }
        if (aliases_read)
            throw qvCODE::qv_exception("unknown type '" + type + "', line " + std::to_string(line));
        tm_load_aliases();
        // Set after the call, so aliases whose loading threw are tried again by the next load.
        aliases_read = true;
    }
}

// ---- tm_buff: life ----

tm_buff::tm_buff(qvCODE::qv_log* log, unsigned char log_flag)
    : tm_queue(log, log_flag),
      msg_buf{},
      vals(log),
      timeout_next(qvCODE::qv_MonotonicNs()),
      timeout_day(86400LL * 1000000000LL),
      last_step(timeout_next - 1000000000LL),
      last_cpu(last_step) {
    threads.begin_hook = tm_threads_log_line;
    try {
        vals.open();
    } catch (const qvCODE::qvdb_exception& e) {
        // The core runs without stored limits rather than not at all.
        log_err(e.what());
    }
    // Runs whether or not the limit store could be opened.
    import_lim_cfg();
}

tm_buff::~tm_buff() {
    {
        // Subscribers are dropped before stop, and the inner scope releases the mutex so that stop
        // does not run while it is held.
        tm_rlock l(&subscriber_mutex);
        new_all_subscribers.clear();
    }
    try {
        // An exception leaving a destructor would end the process, so a failing stop is logged,
        // and a failure of that logging is swallowed too.
        stop();
    } catch (...) {
        try {
            log_err("STOP failed: " + exception_text());
        } catch (...) {
        }
    }
    delete archive_ts;
    delete archive_ti;
    // The parser goes before the objects: it points at their signals'
    // values.
    parser.reset();
    sigs_db.close();
}

void tm_buff::log_err(const std::string& text) {
    if (log) log->err(text);
}

void tm_buff::log_war(const std::string& text) {
    if (log) log->war(text);
}

void tm_buff::log_mes(const std::string& text) {
    if (log) log->mes(text);
}

// ---- Loading ----

int tm_buff::load_config(const std::string& source, bool check_mode, bool from_file) {
    // Whatever a load meets (a corrupt database under an object's check, no
    // memory, a parser fault) ends as a failed load, so that the server can
    // fall back to conf_back.xml.
    try {
        // Taken inside the try block, so it is already released when the handler writes the log.
        tm_rlock config(&tm_config_mutex());
        return load_config_locked(source, check_mode, from_file);
    } catch (...) {
        try {
            log_err("Configuration load failed: " + exception_text());
        } catch (...) {
        }
    }
    return 0;
}

int tm_buff::load_config_locked(const std::string& source, bool check_mode, bool from_file) {
    // The expression built-ins prepare their process-wide state here, once
    // per process, when they come.
    define_parser(check_mode);
    // Both the parser and the default classes must be in place before check_signals, which adds
    // signals to the parser as variables and resolves the limit classes by name.
    add_default_limit_classes();
    if (!load_xml(source, from_file)) return 0;
    if (!check_signals()) return 0;
    const int result = init_objects();
    if (!result) return 0;
    for (tm_auto_sig* s : time_signals) {
        // The answer depends on the links registered so far, so this has to follow init_objects,
        // whose checks add them.
        if (!is_signal_used(s)) continue;
        s->used = 1;
        time_used = 1;
    }
    const auto rescon = signals.find("_RESCON");
    if (rescon != signals.end() && is_signal_used(rescon->second)) rescon_countdown = 1;
    const auto ntp = signals.find("_ntpST");
    ntp_used = ntp != signals.end() && is_signal_used(ntp->second) ? 1 : 0;
    // The claims serve to find two writers of one signal during the checks; clearing them lets the
    // next load start without old claims.
    writers.clear();
    close_client_pars();
    load_clients_json();
    return result;
}

void tm_buff::define_parser(bool check_mode) {
    // An existing parser is kept, so the check mode of the first call stays in force for later
    // ones.
    if (parser) return;
    parser.reset(tm_parser_create(check_mode, calc_period, catalog_lookup, tm_expr_define_functions));
    // Made here, on the loading thread, before a web thread may ask for an
    // expression's structure.
    tm_expr_check_functions();
}

void tm_buff::add_default_limit_classes() {
    if (!default_classes.empty()) return;
    for (const auto& t : default_class_texts) {
        // The address of this map entry is what gets registered, so entries of default_classes
        // must stay in place as long as sig_classes points at them.
        tm_sig_class& record = default_classes[t[0]];
        record.texts[0] = t[0];
        record.texts[1] = t[1];
        record.texts[2] = "возврат";
        record.texts[3] = "ВЫХОД";
        register_signal_class(record.name(), &record);
    }
}

int tm_buff::load_xml(const std::string& source, bool from_file) {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    std::string path;
    if (from_file) {
        path = source.empty() ? tm_path_conf_xml() : source;
        log_mes(msg.text("queConfLoad", "Load configuration") + " " + path);
        if (!qvCODE::qv_FileExists(path.c_str())) {
            log_err(msg.file_find_err(path));
            return 0;
        }
    }
    // The reader gets either a path or the XML text itself, and from_file tells it which.
    const std::string& document = from_file ? path : source;
    qvCODE::qv_inixml reader(document, 5000, from_file);
    tm_xml_client client(objects);
    client.log = log;
    client.source = from_file ? path : "conf.xml";
    const bool parsed = reader.parse("REFs", &client);
    // Looked at before the parse result, since the reader has only the text. A qv_exception is
    // logged and gives 0; another type leaves this method and is logged by load_config.
    if (client.failure) {
        try {
            std::rethrow_exception(client.failure);
        } catch (const qvCODE::qv_exception& e) {
            log_err(e.what());
            return 0;
        }
    }
    if (!parsed) {
        log_err("XML parser: " + reader.error_text());
        return 0;
    }
    return 1;
}

bool tm_buff::check_signals() {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    log_mes(msg.text("queExpTest", "Checking signals"));
    tm_ref* sigs = nullptr;
    for (tm_ref* r : objects) {
        if (r->tag() == "SIGS") {
            sigs = r;
            break;
        }
    }
    if (!sigs) {
        log_war("sigs not found");
        return false;
    }
    signals.clear();
    timed_signals.clear();
    log_mes(msg.text("queExpDef", "define of identifiers"));
    int errors = 0;
    try {
        create_core_signals();
    } catch (const qv_exception_ref_init& e) {
        log_err(e.what());
        if (e.fatal) return false;
        // An error that is not fatal is counted and the check goes on, so one load can report many
        // errors; a fatal one ends it at once.
        errors = 1;
    }
    resolve_limit_classes();
    // "_calct" follows the configured period rather than the core's initial
    // one; pass 1 range-checks it later.
    if (parser) {
        const auto* section = static_cast<const tm_struct*>(sigs);
        parser->AddConstant("_calct", muDS{static_cast<double>(section->calc_ms), 0, 0});
    }
    bool after = false;
    for (tm_ref* r : objects) {
        // Objects up to and including the first SIGS are passed over: the flag turns true on SIGS
        // itself, and handling begins with the object after it.
        if (!after) {
            after = r == sigs;
            continue;
        }
        tm_var* var = r->as_var();
        if (!var || r->flag_in_chain(tm_ref_flag_off)) continue;
        try {
            // Runs for variables that are not signals too; as_sig then picks out those that enter
            // the signal table.
            var->check_identifier();
            if (tm_sig* s = r->as_sig()) {
                // Limit signals are added only after their signal was accepted. With three signals
                // named "A", the first enters and the other two each count one error and add no
                // limit signals.
                add_signal(s);
                if (s->limits) add_limit_signals(s);
            }
        } catch (const qv_exception_ref_init& e) {
            log_err(e.what());
            if (e.fatal) return false;
            ++errors;
        }
    }
    log_mes(msg.format("queExpCount", "Total signals %count%", "%count%",
                       qvCODE::qv_IntToString(static_cast<int>(signals.size())).c_str(), nullptr));
    // Expressions are checked even when signals already failed, so both kinds of error show up in
    // one load. Any non-zero sum makes the load fail.
    errors += check_expressions();
    log_mes(msg.format("queExpErrs", "Total signals errors %count%", "%count%",
                       qvCODE::qv_IntToString(errors).c_str(), nullptr));
    return errors == 0;
}

int tm_buff::init_objects() {
    tm_reset_auto_name();
    return tm_init_objects(this, started, tm_ref_ts2_link_pairs);
}

tm_sig* tm_buff::is_signal_used(tm_sig* signal) {
    // One entry in either map is enough. The signal itself is returned as the yes, null as the no.
    if (sig_consumers.count(signal) || dependents.count(signal)) return signal;
    return nullptr;
}

void tm_buff::resolve_limit_classes() {
    for (int i = 0; i < tm_lim_count; ++i) {
        const auto it = sig_classes.find(default_class_texts[i][0]);
        // A class that is not registered leaves its slot null.
        limit_classes[static_cast<size_t>(i)] = it == sig_classes.end() ? nullptr : it->second;
    }
}

// ---- Registrations of the checks ----

tm_sig* tm_buff::find_signal(const std::string& name, bool mark_used) {
    const auto it = signals.find(name);
    if (it == signals.end()) return nullptr;
    if (mark_used) {
        // The mutex covers the change of the flag word, which shares the value with other users;
        // the lookup above runs outside it.
        tm_rlock l(&signal_mutex);
        it->second->value.flags |= aUSE;
    }
    return it->second;
}

tm_ref* tm_buff::claim_signal(tm_sig* signal, tm_ref* writer) {
    // Null means the claim is accepted. Signals with this option accept several writers and are
    // never recorded; for others the first writer is kept and returned to each later claim, even
    // one by that same writer.
    if (signal->has_option(tm_sig_opt_msrc)) return nullptr;
    const auto r = writers.emplace(signal, writer);
    return r.second ? nullptr : r.first->second;
}

int tm_buff::register_ok_state(tm_ok_state* state) {
    // The limit counts bytes, not letters: an identifier of 100 bytes passes and one of 101 throws
    // an error that is not fatal.
    if (state->id.size() > tm_max_id_size) {
        std::snprintf(msg_buf, sizeof msg_buf, "Max dig ID size %d:\r\n %s.",
                      static_cast<int>(tm_max_id_size), state->id.c_str());
        throw qv_exception_ref_init(msg_buf, false);
    }
    if (!ok_states.emplace(state->id, state).second) return 0;
    // The size after insertion serves as a number counted from 1: the first state gets 1, the
    // second 2. A duplicate identifier got 0 above.
    return static_cast<int>(ok_states.size());
}

void tm_buff::add_signal(tm_sig* signal) {
    const std::string& name = signal->name;
    // A signal without a name is skipped without an error: it enters neither the table, nor
    // timed_signals, nor the parser.
    if (name.empty()) return;
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    if (name.size() > tm_max_id_size) {
        throw qv_exception_ref_init(
            msg.format("queSigMaxSz", "Maximum signal identifier size %sz%:\n %var%.", "%sz%",
                       qvCODE::qv_IntToString(static_cast<int>(tm_max_id_size)).c_str(), "%var%",
                       name.c_str(), nullptr),
            false);
    }
    const auto r = signals.emplace(name, signal);
    if (!r.second) {
        throw qv_exception_ref_init(
            msg.format("queSigVarUnErr",
                       "Signal identifiers must be unique.\n Identifier '%var%' is assigned to signals:\n "
                       "'%sig1%',\n '%sig2%'.",
                       "%var%", name.c_str(), "%sig1%", r.first->second->title().c_str(), "%sig2%",
                       signal->title().c_str(), nullptr),
            false);
    }
    if (signal->old_timeout_ns != 0) timed_signals.push_back(signal);
    if (!parser) return;
    try {
        // The parser receives the address of the value, not a copy, so expressions read what the
        // signal holds when they are evaluated.
        parser->AddVariable(name, &signal->value);
    } catch (const mu::ParserError& e) {
        throw qv_exception_ref_init(
            msg.format("queVarErr", "error (%err%) add variable '%var%':\n message: %mes%", "%err%",
                       qvCODE::qv_IntToString(e.GetCode()).c_str(), "%var%", name.c_str(), "%mes%",
                       e.GetMsg().c_str(), nullptr),
            false);
    }
}

int tm_buff::register_signal_class(const std::string& name, tm_sig_class* record) {
    // The first record under a name wins; a later one is refused with 0 and the limit classes keep
    // their binding.
    if (!sig_classes.emplace(name, record).second) return 0;
    rebind_limit_classes(name, record);
    return 1;
}

tm_sig_class* tm_buff::find_signal_class(const std::string& name) {
    const auto it = sig_classes.find(name);
    return it == sig_classes.end() ? nullptr : it->second;
}

void tm_buff::add_group_signal(unsigned char group, tm_sig* signal) {
    tu_group_sigs[group].insert(signal);
}

tm_ref_tu* tm_buff::add_group_object(tm_ref_tu* object) {
    return tm_ref_tu_register_group_object(tu_group_objects, object);
}

// ---- Producers ----

void tm_buff::push_values(tm_upd_list& list) {
    if (list.empty()) return;
    // What merges leaves goes back to this thread's blocks at once, where its
    // next batch finds them: kept for CALC, a flood would pile them up
    // between two turns.
    tm_upd_list merged;
    // Locals are destroyed in reverse order, so the lock declared after the merged list is
    // released before that list is freed, and other producers do not wait for the freeing.
    tm_rlock l(&push_mutex);
    incoming_bound.append(incoming, list, queue_max, queue_numbers, merged);
}

void tm_buff::push_ok_states(tm_ok_list& list) {
    if (list.empty()) return;
    tm_rlock p(&push_mutex);
    // Lock order is push_mutex, then ok_mutex; code that needs both has to follow it, or two
    // threads can block each other.
    tm_rlock l(&ok_mutex);
    tm_ok_list merged;
    ok_bound.append(ok_updates, list, queue_max, queue_numbers, merged);
}

// ---- Consumers ----

int tm_buff::add_consumer(const void* consumer) {
    // Takes no lock itself; add_consumer_snapshot calls it with consumer_mutex held. Returns 0 for
    // a consumer that already has a list and leaves that list alone.
    if (pending.count(consumer)) return 0;
    std::unique_ptr<tm_upd_list> list(new tm_upd_list);
    pending.emplace(consumer, list.get());
    // The map owns it now.
    (void)list.release();
    return 1;
}

void tm_buff::add_consumer_snapshot(const void* consumer) {
    tm_rlock l(&consumer_mutex);
    // A consumer already present keeps its pending updates and gets no second snapshot.
    if (!add_consumer(consumer)) return;
    tm_upd_list& list = *pending[consumer];
    if (t_route* r = route_for(consumer)) r->bound.reset();
    tm_rlock s(&signal_mutex);
    // Starts the new list with the present value of each input signal, so the consumer need not
    // wait for a change. The order is consumer_mutex, then signal_mutex.
    const auto range = consumer_sigs.equal_range(consumer);
    for (auto it = range.first; it != range.second; ++it)
        tm_upd_list_push(list, it->second, it->second->value);
}

void tm_buff::add_signal_link(tm_sig* signal, const void* consumer) {
    // Adds an entry without looking for an equal one: linking the same pair twice leaves two
    // entries, where link_signal leaves one.
    sig_consumers.emplace(signal, consumer);
}

tm_sig_consumer_map::iterator tm_buff::link_signal(tm_sig* signal, const void* consumer) {
    const auto range = sig_consumers.equal_range(signal);
    for (auto it = range.first; it != range.second; ++it) {
        // An existing link is returned as it is, so repeated calls for a pair are harmless.
        if (it->second == consumer) return it;
    }
    return sig_consumers.emplace(signal, consumer);
}

void tm_buff::link_signal_input(tm_sig* signal, const void* consumer) {
    sig_consumers.emplace(signal, consumer);
    // Command signals are left out here, so this link does not make the snapshot replay an old
    // command to a new consumer.
    if (!signal->command) consumer_sigs.emplace(consumer, signal);
}

std::unique_ptr<tm_upd_list> tm_buff::take_updates(const void* consumer) {
    tm_rlock l(&consumer_mutex);
    const auto it = pending.find(consumer);
    if (it == pending.end() || it->second->empty()) return nullptr;
    // Allocated before the old list is touched: if memory runs out, the map still owns its list
    // and no update is lost. The caller owns what is returned; null means an unknown consumer or
    // nothing pending.
    std::unique_ptr<tm_upd_list> fresh(new tm_upd_list);
    std::unique_ptr<tm_upd_list> taken(it->second);
    it->second = fresh.release();
    // The bound describes the list just handed out, so it starts over with the empty one.
    if (t_route* r = route_for(consumer)) r->bound.reset();
    return taken;
}

void tm_buff::remove_consumer(const void* consumer) {
    const auto it = pending.find(consumer);
    if (it == pending.end()) return;
    // Updates not yet taken are dropped with the list. No lock is taken here;
    // remove_consumer_locked is the form for callers that do not hold consumer_mutex.
    delete it->second;
    pending.erase(it);
    if (t_route* r = route_for(consumer)) r->bound.reset();
}

void tm_buff::remove_consumer_locked(const void* consumer) {
    tm_rlock l(&consumer_mutex);
    remove_consumer(consumer);
}

// ---- Run state ----

bool tm_buff::is_stopped() {
    // The flag is read under the thread group's lock; the answer can be outdated once the lock is
    // released.
    tm_rlock l(&threads.lock);
    return stopped != 0;
}
