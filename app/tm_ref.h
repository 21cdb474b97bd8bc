// The configuration object model: every object of conf.xml (port, channel,
// protocol output, register, signal definition, folder) derives from tm_ref.
// tm_ref_ok adds an availability state mirrored into a status signal;
// tm_root and tm_folder are the structural nodes. The small interfaces
// i_started, i_protocol, i_canal and qvCODE::qvtm_OK are how the runtime core
// and other objects reach an object's running part. Objects find parents and
// children through the type queries below, never through run-time type
// information. Also the small helpers of the configuration unit that many
// classes use, and its process-wide objects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "muParser/tm_muds.h"
#include "qv/qv_thread.h"
#include "qv/qv_xml.h"

class tm_queue;
class tm_sig;
class qv_exception_ref_init;

namespace qvCODE {

class qv_buf_parser_factory;
class qvtm_ASDU_par;

// Availability of an object; tm_ref_ok implements it. Callers never delete
// through it.
class qvtm_OK {
public:
    virtual void set_ok(bool ok) = 0;
    virtual bool is_ok() = 0;

protected:
    ~qvtm_OK() = default;
};

}  // namespace qvCODE

// The running part of an object: the runtime core calls start on every
// registered object after START and stop at STOP, on the thread that runs
// START or STOP.
class i_started {
public:
    virtual void start() = 0;
    virtual void stop() = 0;

protected:
    ~i_started() = default;
};

class i_canal;

// A protocol object (port, IEC 60870-5-104 link) that takes the channels
// which will carry its engines.
class i_protocol {
public:
    // Adds the channel; the new number of channels.
    virtual int add_canal(i_canal* canal) = 0;

protected:
    ~i_protocol() = default;
};

// A channel (TCP, serial, bridge).
class i_canal {
public:
    // Starts the transport with the protocol's engine factory.
    virtual void start(qvCODE::qv_buf_parser_factory* factory) = 0;
    virtual void stop() = 0;
    // Link up or down; the channel's availability follows it.
    virtual void set_link(bool up) = 0;
    // The line speed that the protocol hands to its engines.
    virtual int get_int() = 0;

protected:
    ~i_canal() = default;
};

// Classes named by the type queries; each belongs to its own subsystem.
class i_asdu_in_set;
class i_asdu_out_set;
class i_protocol_iec;
class tm_var;
class tm_vol;
class tm_ref_sig;
class tm_asdu_in;
class tm_asdu103_in;
class tm_iec103_in;
class tm_iec103;
class tm_dis;
class tm_asdu_out;
class tm_port;
class tm_mods;
class tm_mod_ts;
class tm_mod_tu;
class tm_root;
class tm_mb_slave;
class tm_mb_iREGs;
class tm_mb_oREGs;
class tm_mb_master;
class tm_mb_func_read;
class tm_pc6806;
class tm_iec;
class tm_iec_in;
class tm_mb_func_write;
class tm_mod_ti;
class tm_com;
class tm_mercury;
class tm_crq;
class tm_ntpq;
class tm_Rtgpio;
class tm_snmpg;
class tm_granit;
class tm_granit_TSs;
class tm_granit_TIs;
class tm_granit_TUs;
class tm_xx3020;
class tm_ms1218c;
class tm_mb_mod_tu;
class tm_w1gpio;
class tm_runcmd;
class tm_runcmd_val;
class tm_goose_sub;
class tm_goose_sub_array;
class tm_goose_sub_ds;
class tm_goose_PUB;
class tm_goose_PUB_ds;
class tm_dnp3_master;
class tm_dnp3_in_station;
class tm_opcua_server;
class tm_mms_client;
class tm_mms_client_node;
class tm_mms_client_dev;
class tm_mms_client_val;
class tm_mmssvr;
class tm_mmssvr_ld;
class tm_mmssvr_ln;
class tm_mmssvr_lo;
class tm_mmssvr_obj;
class tm_mmssvr_ds;
class tm_mmssvr_dao;
class tm_mosquitto;
class tm_mosquitto_topic;
class tm_mb_struct_read;
class tm_mb_master_base;
class tm_canal;
class tm_auto_calc;
class tm_mmssvr_rp;
class tm_luascr;
class tm_luasource;
class tm_LoRaWANen;
class tm_clpars;
class tm_rawdev;
class tm_ssl_set;
class tm_class_ts;

// Flag bit 0: the object or its subtree was switched off by "a" (for status
// references, the point's state once the object runs).
constexpr uint32_t tm_ref_flag_off = 0x1;

// Base of every configuration object. Created by the type registry with its
// parent and owned by the runtime core's object list, which deletes all
// objects together; an object never deletes another. Loaded and checked on
// the thread that loads the configuration (under tm_config_mutex); afterwards
// the fields are only read.
class tm_ref : public qvCODE::qv_xml_client {
public:
    // Flags 0, the given parent (null at the top of the file), no name.
    explicit tm_ref(tm_ref* parent);
    tm_ref(const tm_ref&) = delete;
    tm_ref& operator=(const tm_ref&) = delete;

    // The start of the object's own element "ref": "a" 0 or absent sets flag
    // bit 0, any other value clears it; "nm" becomes the name. Elements of
    // another tag are ignored.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Text of the element or of a nested element that is no object; nothing.
    void load_text(qvCODE::qv_xml_elem* elem) override;
    // End of an element (plug-in objects only); nothing.
    void load_end(qvCODE::qv_xml_elem* elem) override;

    // Type queries: each gives the object (or the named part of it) in the
    // class that the query names, null everywhere else. The as_spare slots
    // keep their places and answer null in every class.
    virtual i_protocol* as_protocol() { return nullptr; }
    virtual qvCODE::qvtm_ASDU_par* as_asdu_par() { return nullptr; }
    virtual i_asdu_in_set* as_asdu_in_set() { return nullptr; }
    virtual i_asdu_out_set* as_asdu_out_set() { return nullptr; }
    virtual i_protocol_iec* as_protocol_iec() { return nullptr; }
    virtual i_started* as_started() { return nullptr; }
    virtual tm_var* as_var() { return nullptr; }
    virtual tm_vol* as_vol() { return nullptr; }
    virtual tm_sig* as_sig() { return nullptr; }
    virtual tm_ref_sig* as_ref_sig() { return nullptr; }
    virtual tm_asdu_in* as_asdu_in() { return nullptr; }
    virtual tm_asdu103_in* as_asdu103_in() { return nullptr; }
    virtual tm_iec103_in* as_iec103_in() { return nullptr; }
    virtual tm_iec103* as_iec103() { return nullptr; }
    virtual tm_dis* as_dis() { return nullptr; }
    virtual tm_asdu_out* as_asdu_out() { return nullptr; }
    virtual tm_port* as_port() { return nullptr; }
    virtual tm_mods* as_mods() { return nullptr; }
    virtual tm_ref* as_spare21() { return nullptr; }
    virtual tm_mod_ts* as_mod_ts() { return nullptr; }
    virtual tm_mod_tu* as_mod_tu() { return nullptr; }
    virtual tm_root* as_root() { return nullptr; }
    virtual tm_mb_slave* as_mb_slave() { return nullptr; }
    virtual tm_mb_iREGs* as_mb_iregs() { return nullptr; }
    virtual tm_mb_oREGs* as_mb_oregs() { return nullptr; }
    virtual tm_mb_master* as_mb_master() { return nullptr; }
    virtual tm_mb_func_read* as_mb_func_read() { return nullptr; }
    virtual tm_pc6806* as_pc6806() { return nullptr; }
    virtual tm_ref* as_spare31() { return nullptr; }
    virtual tm_iec* as_iec() { return nullptr; }
    virtual tm_iec_in* as_iec_in() { return nullptr; }
    virtual tm_mb_func_write* as_mb_func_write() { return nullptr; }
    virtual tm_mod_ti* as_mod_ti() { return nullptr; }
    virtual tm_com* as_com() { return nullptr; }
    virtual tm_mercury* as_mercury() { return nullptr; }
    virtual tm_crq* as_crq() { return nullptr; }
    virtual tm_ntpq* as_ntpq() { return nullptr; }
    virtual tm_Rtgpio* as_rtgpio() { return nullptr; }
    virtual tm_snmpg* as_snmpg() { return nullptr; }
    virtual tm_granit* as_granit() { return nullptr; }
    virtual tm_granit_TSs* as_granit_tss() { return nullptr; }
    virtual tm_granit_TIs* as_granit_tis() { return nullptr; }
    virtual tm_granit_TUs* as_granit_tus() { return nullptr; }
    virtual tm_xx3020* as_xx3020() { return nullptr; }
    virtual tm_ms1218c* as_ms1218c() { return nullptr; }
    virtual tm_mb_mod_tu* as_mb_mod_tu() { return nullptr; }
    virtual tm_w1gpio* as_w1gpio() { return nullptr; }
    virtual tm_runcmd* as_runcmd() { return nullptr; }
    virtual tm_runcmd_val* as_runcmd_val() { return nullptr; }
    virtual tm_ref* as_spare52() { return nullptr; }
    virtual tm_goose_sub* as_goose_sub() { return nullptr; }
    virtual tm_goose_sub_array* as_goose_sub_array() { return nullptr; }
    virtual tm_ref* as_spare55() { return nullptr; }
    virtual tm_goose_sub_ds* as_goose_sub_ds() { return nullptr; }
    virtual tm_goose_PUB* as_goose_pub() { return nullptr; }
    virtual tm_goose_PUB_ds* as_goose_pub_ds() { return nullptr; }
    virtual tm_dnp3_master* as_dnp3_master() { return nullptr; }
    virtual tm_dnp3_in_station* as_dnp3_in_station() { return nullptr; }
    virtual tm_opcua_server* as_opcua_server() { return nullptr; }
    virtual tm_mms_client* as_mms_client() { return nullptr; }
    virtual tm_mms_client_node* as_mms_client_node() { return nullptr; }
    virtual tm_mms_client_dev* as_mms_client_dev() { return nullptr; }
    virtual tm_mms_client_val* as_mms_client_val() { return nullptr; }
    virtual tm_mmssvr* as_mmssvr() { return nullptr; }
    virtual tm_mmssvr_ld* as_mmssvr_ld() { return nullptr; }
    virtual tm_mmssvr_ln* as_mmssvr_ln() { return nullptr; }
    virtual tm_mmssvr_lo* as_mmssvr_lo() { return nullptr; }
    virtual tm_mmssvr_obj* as_mmssvr_obj() { return nullptr; }
    virtual tm_mmssvr_ds* as_mmssvr_ds() { return nullptr; }
    virtual tm_mmssvr_dao* as_mmssvr_dao() { return nullptr; }
    virtual tm_mosquitto* as_mosquitto() { return nullptr; }
    virtual tm_mosquitto_topic* as_mosquitto_topic() { return nullptr; }
    virtual tm_mb_struct_read* as_mb_struct_read() { return nullptr; }
    virtual tm_ref* as_spare76() { return nullptr; }
    virtual tm_mb_master_base* as_mb_master_base() { return nullptr; }
    virtual tm_ref* as_spare78() { return nullptr; }
    virtual tm_canal* as_canal() { return nullptr; }
    virtual qvCODE::qvtm_OK* as_ok() { return nullptr; }
    virtual tm_auto_calc* as_auto_calc() { return nullptr; }
    virtual tm_mmssvr_rp* as_mmssvr_rp() { return nullptr; }
    virtual tm_luascr* as_luascr() { return nullptr; }
    virtual tm_luasource* as_luasource() { return nullptr; }
    virtual tm_LoRaWANen* as_lorawanen() { return nullptr; }
    virtual tm_clpars* as_clpars() { return nullptr; }
    virtual tm_rawdev* as_rawdev() { return nullptr; }
    virtual tm_ssl_set* as_ssl_set() { return nullptr; }
    virtual tm_class_ts* as_class_ts() { return nullptr; }

    // Frees the name; touches nothing but the object's own fields.
    virtual ~tm_ref();

    // One check pass (1 or 2; other numbers are ignored) against the runtime
    // core that loads the configuration. A failed check throws
    // qv_exception_ref_init. Every override calls its base first. The base:
    // in pass 1 a name holding ";" or "#" fails ("refCheckNmCh").
    virtual void check(int pass, tm_queue* core);
    // The component type, equal to the "tp" value the object is registered
    // and created under.
    virtual std::string tag() const = 0;
    // The object that stands for this one as a parent: the object itself; a
    // folder answers its parent's scope.
    virtual tm_ref* scope();
    // Display name for messages: the name when there is one, else type_name().
    virtual std::string title() const;
    // Whether a changed element text could be taken over without a restart:
    // false.
    virtual bool can_apply_text_live(qvCODE::qv_xml_elem* elem, const std::string& text);
    // Removes from current the attributes whose change needs no restart ("nm")
    // and answers true.
    virtual bool strip_live_attrs(std::map<std::string, std::string>& current,
                                  std::map<std::string, std::string>& fresh);

    // True when a bit of mask is set in the flags of this object or of any
    // ancestor.
    bool flag_in_chain(uint32_t mask) const;
    // Reads the optional string attribute attr into holder: a string is made
    // for the first non-empty value (and reused afterwards); an empty or
    // absent value drops it, leaving holder null.
    static void read_name_attr(qvCODE::qv_xml_elem* elem, std::unique_ptr<std::string>& holder,
                               const char* attr);
    // The human-readable component name of tag(); the tag itself when the
    // component-name table has none.
    std::string type_name() const;
    // The titles of the ancestors and of the object, from the top down,
    // joined by " / ".
    std::string path() const;

    // ---- Checks and their messages ----
    // Called from check passes. A failed check throws qv_exception_ref_init
    // whose text ends in " : '" + type_name() + "' (" + path() + ")" of this
    // object; fatal marks a structural error. A passed check returns quietly.
    // Parameter names are the attribute names as written in the file; their
    // human-readable names come from tm_param_names (tm_param_name).

    // Throws message + " : '" + type_name() + "' (" + path() + ")".
    [[noreturn]] void raise(const std::string& message, bool fatal) const;
    [[noreturn]] void raise_text(const char* message, bool fatal) const;
    // raise_text(message, true) when p is null.
    void require_ptr(const void* p, const char* message) const;
    // "'" + type_name() + "' (" + path() + ")", followed by " : " when append
    // is set, preceded by " : " when it is clear.
    std::string message_prefix(bool append) const;
    // A conflict between this object (the one registered first) and other:
    // raises text + "\r\n" + other.message_prefix(false) + "\r\n" on this
    // object, so the message names other first and this object last.
    [[noreturn]] void raise_conflict(const std::string& text, const tm_ref& other, bool fatal) const;

    // The parent; "refCheckParent" (structural) when there is none.
    tm_ref* require_parent() const;
    // The parent's scope(); "refCheckParent" without a parent,
    // "refCheckParentReal" when the scope is null (folders up to the top).
    // Both structural.
    tm_ref* require_real_parent() const;
    // typed_parent is the result of a type query on the parent's scope;
    // "refCheckParentTp" naming type_text when it is null (structural).
    void require_parent_type(const void* typed_parent, const std::string& type_text) const;
    // The same naming the component name of tag.
    void require_parent_tag(const void* typed_parent, const std::string& tag) const;
    // "refCheckChildTp" naming tag's component when child is null (structural).
    void require_child_type(const void* child, const std::string& tag) const;
    // found is a child of that tag found before this one: "refCheckChildOne"
    // when it is not null (structural).
    void require_single_child(const void* found, const std::string& tag) const;
    // "refCheckOne" with type_text, not structural.
    [[noreturn]] void raise_only_one(const std::string& type_text) const;
    // "queAlready": component is already in the configuration.
    [[noreturn]] void raise_already(const std::string& component, bool fatal) const;
    // "queRepeat": the parameter's value must be unique.
    [[noreturn]] void raise_repeat(const std::string& value, const std::string& param, bool fatal) const;

    // "refCheckParInt" unless min <= value <= max.
    void check_int_range(int value, int min, int max, const std::string& param, bool fatal) const;
    // A time in milliseconds against bounds in seconds (converted as
    // tm_sec_to_ms): "refCheckParInt", never structural, the message showing
    // the bounds as whole seconds.
    void check_ms_range(unsigned int value, double min_s, double max_s, const std::string& param) const;
    // allowed is {end, v1, v2, ..., end}: the first element is the terminator
    // that also ends the list. "refCheckParIntSet" listing the values unless
    // value is one of them.
    void check_int_set(int value, const int* allowed, const std::string& param, bool fatal) const;
    // "refCheckParStrSz" unless min <= the length in bytes <= max.
    void check_str_size(const std::string& text, int min, int max, const std::string& param,
                        bool fatal) const;
    // "refCheckParIf" when missing is true: a required or conditional
    // parameter is not there.
    void require_if(bool missing, const std::string& param, bool fatal) const;
    // "refCheckParIf" when text is empty.
    void require_string(const std::string& text, const std::string& param, bool fatal) const;
    // "refCheckParIf" when value is false.
    void require_flag(bool value, const std::string& param, bool fatal) const;

    // The signal of that name in core's signal table (mark_used sets its
    // aUSE). "refCheckSig" for an empty name, "refCheckSigNo" when there is
    // no such signal; neither structural. Never null.
    tm_sig* find_signal(tm_queue* core, const std::string& name, const std::string& param,
                        bool mark_used) const;
    // find_signal marking the signal used, for a signal this object writes:
    // "refCheckSigSys" for a system signal (name beginning with "_"); the
    // object becomes the signal's writer, and when another object wrote it
    // before and shared is false, "refCheckSigUse" naming both is raised on
    // that earlier writer. Not structural. Never null.
    tm_sig* find_user_signal(tm_queue* core, const std::string& name, const std::string& param, bool shared);

    // Bit 0 tm_ref_flag_off; bits 4 to 6 hold a signal definition's options.
    uint32_t flags;
    // The enclosing object, not owned; null at the top of the file.
    tm_ref* parent;
    // From "nm"; null or a non-empty string.
    std::unique_ptr<std::string> name;
};

// The availability record of an object (or of a driver's point), registered
// with the runtime core by pointer. value is read and written under the lock
// of the core's thread group threads; published belongs to NEWS.
struct tm_ok_state {
    // "_" + the status signal's name; at most 100 characters.
    std::string id;
    // 1.0 OK, 0.0 not OK, with flags and the time of the last change.
    muDS value{0.0, 0, 0};
    // The value last published to news subscribers.
    muDS published{0.0, 0, 0};
    // The status signal, not owned.
    tm_sig* signal = nullptr;
};

// A configuration object with an availability state that is mirrored into
// its status signal ("var_ok"). set_ok, is_ok and set_ok_silent may be called
// from any thread (engines, transports, scripts) once check pass 1 has given
// the object its core: the state's value is guarded by the lock of the core's
// thread group.
class tm_ref_ok : public tm_ref, public qvCODE::qvtm_OK {
public:
    explicit tm_ref_ok(tm_ref* parent);
    ~tm_ref_ok() override;

    // tm_ref::load, then "var_ok" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    qvCODE::qvtm_OK* as_ok() override { return this; }
    // Pass 1: var_ok is required (structural) and names a user signal that
    // this object alone writes (find_user_signal), which loses aBAD in its
    // current and input value; the state's id becomes "_" + var_ok, its value
    // 0 with flags 0 and time 0, the object remembers the core and registers
    // its state. Pass 2:
    // the object counts as not OK from now (note_ok_change) and joins the
    // core's ok_objects.
    void check(int pass, tm_queue* core) override;
    // var_ok, a blank, then tm_ref::title.
    std::string title() const override;

    // Whether the runtime core restarts the object while it stays not OK:
    // false.
    virtual bool restart_on_fail();
    // Called by the core's time step when the object stayed not OK too long;
    // nothing.
    virtual void restart();
    // Reports the state. Only a change does anything, and nothing while the
    // core is stopping its objects: the value (1.0 or 0.0, flags kept) gets
    // the current time, the core's watch list learns of it, and the value goes
    // to the status signal (push_values) and to the news subscribers
    // (push_ok_states).
    void set_ok(bool ok) override;
    // The current state (value != 0).
    bool is_ok() override;

    // Presets the state (value 1.0 or 0.0, flags 0, time kept) without
    // publishing it; objects call it when they start.
    void set_ok_silent(bool ok);
    // CALC, after its start phase, for every object of the core's ok_objects:
    // sets the status signal back to the object's state when they differ.
    void resync_signal();
    // START, before the objects run: the state of a new run, not OK (value 0,
    // flags 0, the current time), set without publishing it and returned;
    // the core shows it in the status signal. Only after check pass 1.
    muDS begin_run();

    // The status signal's name ("var_ok").
    std::string var_ok;
    tm_ok_state state;
    // The runtime core that checked the object, not owned; null before pass 1.
    tm_queue* core;
};

// Abstract base of the two top-level sections "INPUT" and "OUTPUT".
class tm_root : public tm_ref {
public:
    explicit tm_root(tm_ref* parent) : tm_ref(parent) {}
    tm_root* as_root() override { return this; }
};

// "folder": a transparent grouping node. Its children see the folder's
// nearest ancestor that is no folder as their parent.
class tm_folder : public tm_ref {
public:
    explicit tm_folder(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "folder"; }
    // The parent's scope; null without a parent.
    tm_ref* scope() override;
};

// ---- Check passes and check messages ----

// The two check passes over core->objects in document order, under the
// caller's tm_config_mutex: objects switched off (themselves or an ancestor)
// are skipped; pass 1 appends every started part to started (emptied
// first); after pass 2 link_pairs (may be null) links what the passes
// registered, then the command-reference registers tu_on and tu_off are
// emptied. The first qv_exception_ref_init of any check ends both passes and
// is written as an ERR line; one from link_pairs is written too but does not
// count (the registers then stay). Then, failed or not, the core warns about
// raw-data ids without subscribers. "queInit" and "queInitErrCount" go to the
// core's log as MES lines. 1 when no check failed, 0 when one did or when
// there are no objects (a WAR line). Other exceptions pass through. With
// reported, the exceptions written as ERR lines are appended to it as well,
// in the order written.
int tm_init_objects(tm_queue* core, std::list<i_started*>& started, void (*link_pairs)(tm_queue* core),
                    std::list<qv_exception_ref_init>* reported = nullptr);

// The server catalogue's text for key (empty when the key is missing) with
// the first occurrence of each placeholder replaced, in the order given.
std::string tm_check_text(const char* key,
                          std::initializer_list<std::pair<const char*, std::string>> pars = {});
// The human-readable name of a parameter; a name without one maps to itself
// (and is entered into tm_param_names so).
std::string tm_param_name(const std::string& param);

// ---- Small helpers of the configuration unit ----

// True when the element's tag is "ref": loads read attributes only then.
bool tm_xml_elem_is_ref(const qvCODE::qv_xml_elem* elem);
// target = the attribute's value, empty when absent.
void tm_xml_attr_string(std::string& target, const char* attr, qvCODE::qv_xml_elem* elem);
// *s, or the shared empty string when s is null.
const std::string& tm_str_or_empty(const std::string* s);
// The shared empty string (the name of an unnamed object, a signal's empty
// caption).
const std::string& tm_empty_string();
// seconds * 1000, fraction dropped; negative values and NaN give 0, values
// beyond the unsigned range its largest value.
unsigned int tm_sec_to_ms(double seconds);
// milliseconds / 1000.0
double tm_ms_to_sec(unsigned int ms);
// Puts "_" in front of s.
void tm_str_prefix_underscore(std::string& s);
// The value as text with at most digits decimals: NaN and infinities count
// as 0; digits <= 0 gives the whole-number part ("%lld", saturated at the
// 64-bit range); otherwise the value rounded half away from zero to digits
// decimals with trailing zeros and a trailing separator removed (12.5 with 3
// digits "12.5", 12.0 "12", 3.14159 with 2 "3.14").
std::string tm_format_double(int digits, double value);

// The process-wide mutex that the runtime core holds around a whole
// configuration load and its check passes, so that a test load and a real
// load never run together (the registry, the alias table and the name
// counter are process-wide). Created on first use.
tm_rmutex& tm_config_mutex();
// Guards the states of the two sides of a status pair driven from different
// threads.
tm_rmutex& tm_ts2_pair_mutex();
// Guards every signal's limit block; taken inside the signal-table lock.
tm_rmutex& tm_limits_lock();
// The program's start time in milliseconds, taken once during static
// initialisation: the time of every new signal's first value.
long long tm_program_start_ms();
