// START and STOP of the runtime core, and the archives they open and close.
#include <atomic>
#include <climits>
#include <memory>
#include <set>

#include "app/i_restart.h"
#include "app/tm_paths.h"
#include "core/tm_archive.h"
#include "core/tm_buff.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_tcp.h"
#include "qv/qv_time.h"

namespace {

std::atomic<tm_archive_factory> archive_factory{nullptr};

// "**** " + ".START" or ".STOP" + " " + ".wait" or ".work".
std::string banner(const char* key, const char* def, bool wait) {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    return "**** " + msg.text(key, def) + " " +
           (wait ? msg.text(".wait", "wait") : msg.text(".work", "work"));
}

}  // namespace

void tm_set_archive_factory(tm_archive_factory factory) {
    archive_factory.store(factory);
}

tm_archive_factory tm_archive_factory_installed() {
    return archive_factory.load();
}

int tm_buff::reserve_mode() {
    return owner ? owner->reserve_mode() : 0;
}

void tm_buff::start(bool wait) {
    tm_rlock start_lock(&start_mutex);
    {
        tm_rlock l(&threads.lock);
        if (!stopped) return;
        stopped = 0;
    }
    wait_mode = wait ? 1 : 0;
    load_sys_cfg();
    load_queue_max();
    log_mes(banner(".START", "START", wait));
    {
        tm_rlock l(&signal_mutex);
        pauses.clear();
    }
    if (wait) return;

    open_archives();
    begin_ok_states();

    // Every consumer starts from the restored values; what CALC recalculates
    // in its first cycle reaches it as a change.
    {
        tm_rlock c(&consumer_mutex);
        tm_rlock s(&signal_mutex);
        for (const auto& entry : signals) {
            tm_sig* sig = entry.second;
            if (sig->command || to_eval.count(sig)) continue;
            const auto range = sig_consumers.equal_range(sig);
            for (auto it = range.first; it != range.second; ++it) {
                const auto list = pending.find(it->second);
                if (list != pending.end()) tm_upd_list_push(*list->second, sig, sig->value);
            }
        }
        for (const std::unique_ptr<t_route>& r : routes) r->bound.reset();
    }

    const int mode = reserve_mode();
    const long long now = qvCODE::qv_NowMs();
    tm_upd_list roles;
    const auto reserve = signals.find("_RESERVE");
    if (reserve != signals.end())
        tm_upd_list_push(roles, reserve->second, muDS{mode == 2 ? 1.0 : 0.0, 0, now});
    const auto rescon = signals.find("_RESCON");
    if (rescon != signals.end()) tm_upd_list_push(roles, rescon->second, muDS{0, 0, now});
    // A reserve node never updates the reserve link.
    if (mode == 2) rescon_countdown = 0;
    push_values(roles);

    start_news();
    start_calc();
    // Objects start on the values of CALC's first cycle, or without them
    // after 10 s.
    wait_calc_ready();
    start_ntpget();

    for (i_started* object : started) object->start();
}

void tm_buff::begin_ok_states() {
    tm_ok_list oks;
    for (tm_ref_ok* o : ok_objects) oks.push_back(tm_ok_upd{&o->state, o->begin_run()});
    std::set<const tm_sig*> shown_signals;
    for (const tm_ok_upd& u : oks)
        if (u.state->signal) shown_signals.insert(u.state->signal);
    {
        // A change of the previous run that NEWS has not passed on yet would
        // publish the old availability over the new run's.
        tm_rlock l(&changed_mutex);
        for (auto it = changed.begin(); it != changed.end();) {
            auto next = std::next(it);
            if (shown_signals.count(it->sig)) changed_spare.splice(changed_spare.end(), changed, it);
            it = next;
        }
        changed_bound.reset();
    }
    {
        tm_rlock l(&signal_mutex);
        for (const tm_ok_upd& u : oks) {
            tm_sig* s = u.state->signal;
            if (!s) continue;
            const muDS shown{0.0, s->value.flags & muds_keep_mask, u.value.time};
            s->value = shown;
            s->input = shown;
            tm_rlock p(&published_mutex);
            s->published = shown;
        }
    }
    push_ok_states(oks);
}

void tm_buff::stop() {
    tm_rlock start_lock(&start_mutex);
    {
        tm_rlock l(&threads.lock);
        if (stopped) return;
    }
    if (!wait_mode) {
        qvCODE::qv_tcp_sock_hold::global().clear();
        {
            tm_rlock l(&threads.lock);
            stopping = 1;
        }
        for (i_started* object : started) object->stop();
        // NEWS, CALC, ntpget and the two archive threads stay.
        qvCODE::qv_ThreadWaitAll(&threads, 5, stop_wait_ms);
        {
            tm_rlock l(&threads.lock);
            stopping = 0;
        }
        stop_archives();
    }
    qvCODE::qv_ThreadWaitAll(&threads, 3, stop_wait_ms);
    // NEWS, CALC and ntpget see stopped and end.
    stop_threads();
    // Every pause completes before the values are written: one last cycle on
    // this thread, now that no other runs one.
    int due = 0;
    {
        tm_rlock l(&signal_mutex);
        const long long wall = qvCODE::qv_NowMs();
        due = pauses.take_due(LLONG_MAX, [&](tm_sig* s) {
            s->input.time = wall;
            to_eval.insert(s);
        });
    }
    if (due) run_guarded(calc_error, "STOP", &tm_buff::calc_cycle);
    // What the bounds merged since their last line is told now, not lost.
    tell_merged(true);
    if (reserve_mode() > 1 || !wait_mode) write_all_sigs();
    {
        tm_rlock l(&signal_mutex);
        pauses.clear();
    }
    // The running store belongs to a running core; the next START opens it
    // again, and a START that has to read it finds it closed.
    sigs_db.close();
    sigs_db_open = 0;
    log_mes(banner(".STOP", "STOP", wait_mode != 0));
}

void tm_buff::open_archives() {
    if (archive_ts && archive_ti && !archive_ts->is_stopped() && !archive_ti->is_stopped()) {
        restore_sigs();
        return;
    }
    const std::string path = tm_path_all_cfg();
    std::unique_ptr<qvCODE::qv_cfg> settings;
    try {
        settings.reset(new qvCODE::qv_cfg(path.c_str()));
    } catch (int) {
        log_err(qvCODE::qv_LocMsg().file_read_err(path));
    }
    if (const tm_archive_factory make = archive_factory.load()) {
        const auto make_one = [&](tm_archive_kind kind, i_archive*& archive, i_archive_query*& query,
                                  i_archive_files*& files) {
            if (archive) return;
            archive = make(this, kind);
            if (!archive) return;
            query = archive->query();
            files = archive->files();
        };
        tm_rlock l(&archive_mutex);
        make_one(tm_archive_ts, archive_ts, archive_ts_query, archive_ts_files);
        make_one(tm_archive_ti, archive_ti, archive_ti_query, archive_ti_files);
    }
    if (settings) {
        sigs_flags[0] = static_cast<unsigned char>(settings->get_int("DB_WAL", 1, false));
        sigs_flags[1] = static_cast<unsigned char>(settings->get_int("DB_NORMAL", 1, false));
        const auto used = [&](const char* name) -> tm_sig* {
            const auto it = signals.find(name);
            return it == signals.end() ? nullptr : is_signal_used(it->second);
        };
        const auto any = [&](const char* name) -> tm_sig* {
            const auto it = signals.find(name);
            return it == signals.end() ? nullptr : it->second;
        };
        if (archive_ts && archive_ts->is_stopped()) {
            archive_ts->set_disk_free_signal(used("_DB_DISK_FREE"));
            archive_ts->set_state_signal(any("_DBTS"));
            archive_ts->set_db_size_signal(used("_DBTSsz"));
            archive_ts->set_user_actions(&user_actions);
            archive_ts->start(*settings);
        }
        if (archive_ti && archive_ti->is_stopped()) {
            archive_ti->set_state_signal(any("_DBTI"));
            archive_ti->set_db_size_signal(used("_DBTIsz"));
            archive_ti->start(*settings);
        }
    }
    restore_sigs();
}

void tm_buff::load_queue_max() {
    queue_max = default_queue_max;
    const std::string path = tm_path_all_cfg();
    if (!qvCODE::qv_FileExists(path.c_str())) return;
    try {
        qvCODE::qv_cfg settings(path.c_str());
        const int n = settings.get_int("QUEUE_MAX", default_queue_max, false);
        queue_max = n > 0 ? static_cast<size_t>(n) : default_queue_max;
    } catch (int) {
        // open_archives reports an unreadable file.
    }
}

void tm_buff::stop_archives() {
    tm_rlock l(&archive_mutex);
    if (archive_ts) archive_ts->request_stop();
    if (archive_ti) archive_ti->request_stop();
}
