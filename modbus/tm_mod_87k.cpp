#include "modbus/tm_mod_87k.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/tm_port.h"
#include "app/tm_registry.h"
#include "modbus/qvtm_ascii_number.h"
#include "modbus/tm_mod_reg.h"
#include "qv/qv_crc.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"

namespace {

// The port's buffers: the longest answer and the longest request.
constexpr int k_port_in = 128;
constexpr int k_port_out = 21;
// Direct driving: a bound on the steps of one sequence.
constexpr int k_direct_steps = 64;
// The category of every DCON log line.
constexpr uint32_t k_log_kind = 2;

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte of two hex digits at p; -1 when either is none.
int hex_pair(const char* p) {
    const int hi = hex_digit_value(p[0]);
    if (hi < 0) return -1;
    const int lo = hex_digit_value(p[1]);
    return lo < 0 ? -1 : hi * 16 + lo;
}

// Whether text is hex digits only, at least one.
bool all_hex(const char* text) {
    if (!*text) return false;
    for (; *text; ++text) {
        if (hex_digit_value(*text) < 0) return false;
    }
    return true;
}

uint8_t sum8(const char* first, int n) {
    uint8_t s = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(first);
    if (n > 0) qvCODE::qv_Sum8(&s, p, p + n - 1);
    return s;
}

// The read-back word moved by "onumst" bits: right when positive.
uint32_t shifted(uint32_t word, int by) {
    if (by >= 32 || by <= -32) return 0;
    return by >= 0 ? word >> by : word << -by;
}

}  // namespace

// ---- tm_mod_87k ----

tm_mod_87k::tm_mod_87k(tm_mod_slot* module)
    : exchange_hook(nullptr),
      owner(module),
      request(nullptr),
      answer(none_),
      capacity(0),
      got(0),
      answer_len(0),
      wait_once(0),
      char_time(0),
      iout(0),
      icrc(0),
      iwdt(0),
      mode(0),
      step(0),
      phase(phase_done),
      state(state_cycle),
      iout_attr_(0),
      icrc_attr_(0),
      iwdt_attr_(0) {
    none_[0] = 0;
}

tm_mod_87k::~tm_mod_87k() = default;

void tm_mod_87k::load(qvCODE::qv_xml_elem* elem) {
    if (!tm_xml_elem_is_ref(elem)) return;
    iout_attr_ = elem->attr_int("iout");
    icrc_attr_ = elem->attr_int("icrc");
    iwdt_attr_ = elem->attr_int("iWDT");
    if (iwdt_attr_ == 0) iwdt_attr_ = 5;
}

void tm_mod_87k::check(t_dcon_cmds* table) {
    cmds.reset(table);
    owner->check_int_range(iwdt_attr_, 5, 25, "iWDT", false);
    iwdt = static_cast<unsigned char>(iwdt_attr_ * 10);
    owner->check_int_range(iout_attr_, 1, 5000, "iout", false);
    owner->check_int_range(icrc_attr_, 0, 1, "icrc", false);
    iout = static_cast<int16_t>(iout_attr_);
    icrc = static_cast<int16_t>(icrc_attr_);
    mode = 2;
    tm_port* port = owner->parent ? owner->parent->as_port() : nullptr;
    owner->require_parent_tag(port, "port");
    port->add_protocol(true, this, false);
    port->need_shared(k_port_in, k_port_out);
    owner->log_filter->set(port->log(), k_log_kind, 0);
    cmds->build(owner->slot, mode == 1 ? 0 : owner->slot, iwdt, owner->count, icrc != 0,
                owner->owner == nullptr);
}

qvCODE::qv_buf_parser* tm_mod_87k::create(void*, const std::string&) {
    return this;
}

qvCODE::qv_log* tm_mod_87k::log() {
    return owner->log_filter ? owner->log_filter->log() : nullptr;
}

std::string tm_mod_87k::name() {
    return "87k";
}

int tm_mod_87k::out_size() {
    return request ? static_cast<int>(std::strlen(request)) : 0;
}

bool tm_mod_87k::set_buffers(uint8_t* in, int in_size, uint8_t*, int) {
    answer = in && in_size > 0 ? in : none_;
    capacity = in && in_size > 0 ? in_size : 0;
    got = 0;
    answer_len = 0;
    request = nullptr;
    // Whatever was awaited belongs to the line's previous run.
    phase = phase_done;
    state = state_start;
    return true;
}

void tm_mod_87k::set_speed(int baud) {
    if (baud <= 0) return;
    char_time = static_cast<int>(15000.0 / baud + 1.0);
    owner->set_char_time(char_time);
}

int tm_mod_87k::wait_ms() {
    return wait_once > 0 ? wait_once : iout;
}

void tm_mod_87k::on_close() {
    owner->line_closed();
}

int tm_mod_87k::process(int n) {
    // wait_once served the wait that has just ended.
    wait_once = 0;
    answer_len = 0;
    if (phase == phase_answer) {
        const int total = got + n;
        answer_len = total;
        got = 0;
        if (n > 0 && answer[total - 1] != '\r') {
            if (total < capacity) {
                got = total;
                return -1;
            }
            // A full buffer without a CR: the turn passes, the answer is
            // still awaited.
            return -2;
        }
        if (total < 1) {
            answer[0] = 0;
            warning("нет ответа");
        } else {
            answer[total - 1] = 0;
        }
    } else {
        answer[0] = 0;
    }

    switch (state) {
        case state_start:
            owner->reset_state();
            step = 0;
            state = state_startup;
            startup_step();
            break;
        case state_startup:
            startup_step();
            if (phase == phase_done) {
                owner->publish();
                state = state_cycle_start;
            } else if (phase == phase_failed) {
                state = state_start;
            }
            break;
        case state_cycle_start:
            say_module();
            step = 0;
            state = state_cycle;
            owner->begin_cycle();
            poll_step();
            if (phase <= phase_failed) state = state_cycle_start;
            break;
        default:
            poll_step();
            if (phase <= phase_failed) state = state_cycle_start;
            break;
    }
    return result();
}

int tm_mod_87k::result() const {
    if (phase > phase_failed) return -1;
    // A failed cycle of a module that is off line is a failed exchange for
    // the port's container.
    if (phase == phase_failed) return owner->is_ok() ? -2 : 0;
    return -2;
}

void tm_mod_87k::poll_step() {
    owner->poll_next();
    if (phase == phase_failed) {
        owner->poll_failed();
    } else if (phase == phase_done) {
        owner->poll_ok();
        owner->publish();
    }
}

void tm_mod_87k::startup_step() {
    switch (step) {
        case 0:
            say_module();
            send(cmds->name, 1);
            return;
        case 1:
            cmds->make_scratch("~AA3000");
            send(cmds->scratch, 2);
            return;
        default:
            owner->startup_next();
            return;
    }
}

void tm_mod_87k::send(const char* text) {
    request = text;
    phase = phase_answer;
}

void tm_mod_87k::send(const char* text, int next_step) {
    send(text);
    step = next_step;
}

void tm_mod_87k::send_if(bool good, const char* text, int next_step) {
    if (good)
        send(text, next_step);
    else
        phase = phase_failed;
}

void tm_mod_87k::send_only(const char* text) {
    request = text;
    phase = phase_no_answer;
}

bool tm_mod_87k::matches(const char* expected) const {
    return std::strcmp(text(), expected) == 0;
}

bool tm_mod_87k::check_reply(const char* message) {
    if (matches(cmds->ok)) return true;
    if (matches(cmds->err)) {
        error(message);
    } else if (answer_len != 0) {
        error("неожиданный ответ");
    }
    return false;
}

bool tm_mod_87k::value_answer_ok() {
    if (!cmds->checksum) return true;
    char* t = reinterpret_cast<char*>(answer);
    const int len = static_cast<int>(std::strlen(t));
    const int data_end = 1 + cmds->digits;
    if (len > data_end && all_hex(t + data_end) &&
        (dcon_hex_value(t + data_end) & 0xFF) == sum8(t, data_end)) {
        t[data_end] = 0;
        return true;
    }
    // A module with more or fewer channels than configured: its checksum
    // stands at the end.
    if (len >= 2 && len <= 51 && hex_pair(t + len - 2) == sum8(t, len - 2)) {
        t[len - 2] = 0;
        return true;
    }
    error("crc error");
    return false;
}

bool tm_mod_87k::other_answer_ok() {
    if (!cmds->checksum) return true;
    if (answer_len < 3) return false;
    char* t = reinterpret_cast<char*>(answer);
    const int at = answer_len - (cmds->cr ? 3 : 2);
    if (hex_pair(t + at) == sum8(t, at)) {
        t[at] = 0;
        return true;
    }
    error("clen crc error");
    return false;
}

bool tm_mod_87k::read_step(uint32_t& word) {
    if (step != step_read) {
        send(cmds->read, step_read);
        return false;
    }
    const char* t = text();
    if (t[0] == '>') {
        if (!value_answer_ok()) {
            phase = phase_failed;
            return false;
        }
        word = dcon_hex_value(t + 1);
        phase = phase_done;
        return true;
    }
    error(matches(cmds->err) ? "не удалось value get" : "неожиданный ответ");
    phase = phase_failed;
    return false;
}

bool tm_mod_87k::log_on() const {
    qvCODE::qv_log_filter* f = owner->log_filter;
    if (!f) return false;
    f->set_kind(k_log_kind);
    return f->is_on();
}

void tm_mod_87k::say(int level, const char* text) {
    if (!log_on()) return;
    qvCODE::qv_log* l = owner->log_filter->log();
    const std::string line(text);
    if (level == 1)
        l->err(line);
    else if (level == 2)
        l->war(line);
    else
        l->mes(line);
}

void tm_mod_87k::say_module() {
    if (!log_on()) return;
    qvCODE::qv_Format(line_, 50, "модуль %d", static_cast<int>(owner->slot));
    owner->log_filter->log()->mes(line_);
}

void tm_mod_87k::exchange() {
    if (log_on() && request) {
        qvCODE::qv_log_filter* f = owner->log_filter;
        f->begin_line(0);
        size_t n = std::strlen(request);
        if (n > 0 && request[n - 1] == '\r') --n;
        f->line().append(request, n);
        f->flush_line();
    }
    int n = 0;
    if (exchange_hook && request) n = (this->*exchange_hook)(request, answer, capacity);
    request = nullptr;
    if (n < 0) n = 0;
    if (n > capacity) n = capacity;
    answer_len = n;
    answer[n > 0 ? n - 1 : 0] = 0;
}

void tm_mod_87k::run_startup() {
    if (log_on()) {
        owner->log_filter->log()->mes((mode == 1 ? "слот " : "адрес ") + std::to_string(owner->slot));
    }
    step = 0;
    for (int i = 0; i < k_direct_steps; ++i) {
        startup_step();
        if (phase != phase_answer) break;
        exchange();
    }
}

void tm_mod_87k::run_poll(bool command) {
    step = 0;
    for (int i = 0; i < k_direct_steps; ++i) {
        owner->poll_next();
        if (phase != phase_answer && !(command && phase == phase_no_answer)) break;
        exchange();
    }
    if (phase == phase_done)
        owner->poll_ok();
    else
        owner->poll_failed();
}

// ---- tm_mod_ts_87k ----

tm_mod_ts_87k::tm_mod_ts_87k(tm_ref* parent) : tm_mod_ts(parent), engine(this), word(0) {}

void tm_mod_ts_87k::load(qvCODE::qv_xml_elem* elem) {
    tm_mod_ts::load(elem);
    engine.load(elem);
}

void tm_mod_ts_87k::check(int pass, tm_queue* core) {
    tm_mod_ts::check(pass, core);
    if (pass == 1) engine.check(new t_dcon_cmds_ts);
}

void tm_mod_ts_87k::startup_next() {
    engine.phase = tm_mod_87k::phase_done;
}

void tm_mod_ts_87k::poll_next() {
    engine.read_step(word);
}

void tm_mod_ts_87k::run_startup() {
    engine.run_startup();
    run_poll();
    reset_state();
}

void tm_mod_ts_87k::run_poll() {
    engine.run_poll(false);
}

void tm_mod_ts_87k::detect_changes() {
    raw = ~word;
    tm_mod_ts::detect_changes();
}

void tm_mod_ts_87k::reset_state() {
    tm_mod_ts::reset_state();
    word = 0;
}

// ---- tm_mod_tu_87k ----

tm_mod_tu_87k::tm_mod_tu_87k(tm_ref* parent)
    : tm_mod_tu(parent),
      engine(this),
      wait_host_ok(0),
      last_power_value(0),
      onumst(0),
      cmds_(nullptr),
      onumst_attr_(0) {}

void tm_mod_tu_87k::load(qvCODE::qv_xml_elem* elem) {
    tm_mod_tu::load(elem);
    engine.load(elem);
    if (tm_xml_elem_is_ref(elem)) onumst_attr_ = elem->attr_int("onumst");
}

void tm_mod_tu_87k::check(int pass, tm_queue* core) {
    tm_mod_tu::check(pass, core);
    if (pass != 1) return;
    cmds_ = new t_dcon_cmds_tu;
    engine.check(cmds_);
    check_int_range(onumst_attr_, -32, 32, "onumst", false);
    onumst = static_cast<signed char>(onumst_attr_);
}

void tm_mod_tu_87k::startup_next() {
    engine.phase = tm_mod_87k::phase_done;
}

void tm_mod_tu_87k::begin_cycle() {
    tm_mod_tu::begin_cycle();
    if (!cmds_ || !retain_on || !on_timers.empty() || !off_timers.empty()) return;
    const uint32_t v = retain_on & desired;
    if (v == last_power_value) return;
    cmds_->prepare_power(v);
    last_power_value = v;
}

void tm_mod_tu_87k::set_char_time(int ms) {
    if (cmds_) wait_host_ok = ms * static_cast<int>(std::strlen(cmds_->host_ok));
}

void tm_mod_tu_87k::poll_next() {
    tm_mod_87k& e = engine;
    const char* t = e.text();
    switch (e.step) {
        case 0:
            // The broadcast re-arms the host watchdog of every module.
            e.wait_once = wait_host_ok;
            e.send_only(cmds_->host_ok);
            e.step = 1;
            return;
        case 1:
            e.send(cmds_->status, 2);
            return;
        case 2:
            // "!AASS": status 04 is a host watchdog time-out.
            if (t[0] == '!' && std::strlen(t) >= 5 && t[4] != '4') {
                e.send(cmds_->wdt_read, 5);
                return;
            }
            e.warning("clear WDT timeout");
            e.send(cmds_->reset_status, 3);
            return;
        case 3:
            e.send_if(e.check_reply("не удалось clear WDT timeout"), cmds_->wdt_read, 5);
            return;
        case 5:
            if (e.matches(cmds_->wdt_expected)) {
                e.send(cmds_->power_read, 8);
                return;
            }
            if (e.matches(cmds_->err)) e.error("не удалось прочитать WDT setting");
            e.warning("WDT set");
            e.send(cmds_->wdt_set, 6);
            return;
        case 6:
            e.send_if(e.check_reply("не удалось WDT set"), cmds_->power_read, 8);
            return;
        case 8:
            if (e.matches(cmds_->power_expected))
                e.send(cmds_->safe_read, 9);
            else
                clear_value();
            return;
        case 9:
            if (e.matches(cmds_->power_expected))
                write_or_read();
            else
                clear_value();
            return;
        case 11:
            if (e.matches(cmds_->ack)) {
                // The outputs now hold the power value.
                rb = last_power_value;
                e.warning("set PowerOn Value");
                e.send(cmds_->power_set, 12);
                return;
            }
            e.error(e.matches(cmds_->err) ? "не удалось установить значения 0" : "неожиданный ответ");
            write_or_read();
            return;
        case 12:
            e.check_reply("не удалось PowerOn value set");
            e.warning("set Safe Value");
            e.send(cmds_->safe_set, 13);
            return;
        case 13:
            e.check_reply("не удалось Safe value set");
            write_or_read();
            return;
        case 16:
            if (!e.matches(cmds_->ack)) e.error("неожиданный ответ");
            read_back();
            return;
        default:
            read_back();
            return;
    }
}

void tm_mod_tu_87k::clear_value() {
    engine.warning("clear Value");
    engine.send(cmds_->power_write, 11);
}

void tm_mod_tu_87k::write_or_read() {
    if (desired == rb) {
        read_back();
        return;
    }
    cmds_->prepare_write(desired);
    engine.send(cmds_->write, 16);
}

void tm_mod_tu_87k::read_back() {
    uint32_t w = 0;
    if (engine.read_step(w)) rb = shifted(w, onumst);
}

void tm_mod_tu_87k::run_startup() {
    engine.run_startup();
    reset_state();
}

void tm_mod_tu_87k::run_poll() {
    begin_cycle();
    engine.run_poll(true);
}

// ---- tm_mod_ti_87k ----

tm_mod_ti_87k::tm_mod_ti_87k(tm_ref* parent) : tm_mod_ti(parent), engine(this) {}

void tm_mod_ti_87k::load(qvCODE::qv_xml_elem* elem) {
    tm_mod_ti::load(elem);
    engine.load(elem);
}

void tm_mod_ti_87k::check(int pass, tm_queue* core) {
    tm_mod_ti::check(pass, core);
    if (pass == 1) engine.check(new t_dcon_cmds_ti);
}

bool tm_mod_ti_87k::any_register_type() const {
    for (const tm_iregTI* reg : registers) {
        if (reg && reg->itpm != 0) return true;
    }
    return false;
}

void tm_mod_ti_87k::startup_next() {
    tm_mod_87k& e = engine;
    switch (e.step) {
        case 2:
            e.cmds->make_scratch("$002");
            e.send(e.cmds->scratch, 3);
            return;
        case 3: {
            e.phase = tm_mod_87k::phase_done;
            if (!e.other_answer_ok()) return;
            const char* t = e.text();
            if (t[0] == '?') {
                e.error("неожиданный ответ");
                return;
            }
            if (t[0] != '!') {
                e.error("не удалось Read module configuration");
                return;
            }
            if (itpm == 0 && !any_register_type()) return;
            // "!AATTCCFF": what goes back to the module must be its own
            // configuration.
            char body[12] = "%00";
            std::memcpy(body + 3, t + 1, std::min<size_t>(std::strlen(t + 1), 8));
            body[11] = 0;
            for (int i = 3; i < 11; ++i) {
                if (hex_digit_value(body[i]) < 0) {
                    e.error("неожиданный ответ");
                    return;
                }
            }
            if (itpm != 0) qvCODE::qv_HexByte(body + 5, itpm);
            const int ff = hex_pair(body + 9);
            qvCODE::qv_HexByte(body + 9, static_cast<uint8_t>((ff & 0xFC) | 0x80));
            e.cmds->make_scratch(body);
            e.send(e.cmds->scratch, 4);
            return;
        }
        case 4:
            e.check_reply("не удалось Set module configuration");
            if (!any_register_type()) {
                e.phase = tm_mod_87k::phase_done;
                return;
            }
            next_channel_type();
            return;
        default:
            e.check_reply("не удалось Sets the type code of a channel");
            next_channel_type();
            return;
    }
}

void tm_mod_ti_87k::next_channel_type() {
    tm_mod_87k& e = engine;
    for (;;) {
        const int c = e.step - 4;
        ++e.step;
        if (c >= channels) {
            e.phase = tm_mod_87k::phase_done;
            return;
        }
        const tm_iregTI* reg = registers[static_cast<size_t>(c)];
        if (!reg || reg->itpm == 0) continue;
        char body[] = "$AA7C0R00";
        body[5] = static_cast<char>('0' + c);
        qvCODE::qv_HexByte(body + 7, reg->itpm);
        e.cmds->make_scratch(body);
        e.send(e.cmds->scratch);
        return;
    }
}

void tm_mod_ti_87k::poll_next() {
    tm_mod_87k& e = engine;
    if (e.step == 0) {
        e.send(e.cmds->read, 1);
        return;
    }
    const char* t = e.text();
    if (t[0] != '>') {
        e.error(e.matches(e.cmds->err) ? "не удалось value get" : "неожиданный ответ");
        e.phase = tm_mod_87k::phase_failed;
        return;
    }
    if (!e.other_answer_ok()) {
        e.phase = tm_mod_87k::phase_failed;
        return;
    }
    take_values(t + 1);
    e.phase = tm_mod_87k::phase_done;
}

void tm_mod_ti_87k::take_values(const char* from) {
    const char* end = from + std::strlen(from);
    for (int i = 0; from < end; ++i) {
        if (i == channels) {
            engine.warning("в ответе больше 10 значений");
            return;
        }
        double v = 0.0;
        const char* next = qvCODE::qvtm_ascii_number(from, end, v);
        const int fault = next == from ? EINVAL : std::isfinite(v) ? 0 : ERANGE;
        if (fault != 0) {
            if (engine.log_on())
                engine.owner->log_filter->log()->err("strtod error: " + qvCODE::qv_StrError(fault));
            return;
        }
        values[i] = v;
        from = next;
    }
}

void tm_mod_ti_87k::run_startup() {
    engine.run_startup();
    run_poll();
    reset_state();
}

void tm_mod_ti_87k::run_poll() {
    engine.run_poll(false);
}

static const tm_type_registrar tm_mod_87k_types({{"IMod87kTS", tm_creator<tm_mod_ts_87k>},
                                                 {"IMod87kTU", tm_creator<tm_mod_tu_87k>},
                                                 {"IMod87kTI", tm_creator<tm_mod_ti_87k>}},
                                                {"dcon"});
