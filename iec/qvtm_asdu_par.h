// The records of the IEC 60870-5 application layer: the parameter block that a
// link object fills from its configuration and copies into every engine it
// makes (qvtm_ASDU_par with its received-ASDU, parameter and sent-ASDU
// records), and the value, command and send-request records through which the
// engine meets the input and output objects.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/tm_muds.h"

class tm_asdu_out;

namespace qvCODE {

class qv_log;
class qvtm_iec_in;
class qvtm_iec_out;

// Kinds of information, the engine's own numbering in both directions.
enum : uint8_t {
    iec_single = 1,      // SIQ
    iec_double = 2,      // DIQ
    iec_step = 3,        // VTI + QDS
    iec_normalized = 4,  // NVA + QDS
    iec_scaled = 5,      // SVA + QDS
    iec_float = 6,       // R32 + QDS
    iec_totals = 7,      // BCR
};

// A time tag as it stands on the wire: CP56Time2a, or its first 3 (CP24) or
// 4 (CP32) bytes.
struct t_iec_time {
    uint8_t b[7] = {0, 0, 0, 0, 0, 0, 0};
    int len = 7;
};

// One decoded or pending value.
struct t_iec_value {
    int addr = 0;  // information object address
    muDS v = {0.0, 0, 0};
};

// One command to send, or a received command to answer.
struct t_iec_command {
    double value = 0.0;
    uint8_t select = 0;  // S/E: 1 select, 0 execute
    int addr = 0;
    uint16_t cause = 0;
    uint16_t ca = 0;  // common address
    t_iec_time tag;
    uint8_t kind = 0;  // 1 single, 2 double, 3 regulating step, 4 normalized, 5 scaled, 6 float set point
    uint8_t with_time = 0;
};

// What the output hands the engine to send: per common address, groups of
// values of one kind each. The engine owns two (interrogation and cyclic
// answers, spontaneous data), removes what it has sent, erases an empty group
// and an address entry whose last group is gone.
struct t_iec_out_data {
    struct t_group {
        uint8_t kind = 0;  // 1 to 7
        std::list<t_iec_value> values;
        int count = 0;  // values still to send
        uint16_t cause = 0;
        uint8_t with_time = 0;
        // The values are of consecutive addresses and go with SQ = 1.
        uint8_t sq = 0;
    };
    struct t_entry {
        int groups = 0;
        std::map<int, t_group> group_map;
    };

    std::map<uint16_t, t_entry> entries;  // by common address
    int count = 0;                        // address entries
    const std::string* client = nullptr;  // the engine's client key
    uint16_t sent = 0;                    // the link's two counters
    uint16_t confirmed = 0;
    uint16_t cause = 0;  // 3 spontaneous; the QOI, 1 cyclic or 37 counters for answers
    uint8_t max_objects[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // per kind, in the spontaneous record
    uint8_t kind_filter = 0;                            // 0 all kinds, 7 integrated totals only

    bool empty() const { return entries.empty(); }
    // A new group at the end of the address's entry.
    t_group& add_group(uint16_t ca, uint8_t kind, uint16_t group_cause, uint8_t time, uint8_t seq) {
        t_entry& e = entries[ca];
        count = static_cast<int>(entries.size());
        const int key = e.group_map.empty() ? 0 : e.group_map.rbegin()->first + 1;
        t_group& g = e.group_map[key];
        e.groups = static_cast<int>(e.group_map.size());
        g.kind = kind;
        g.cause = group_cause;
        g.with_time = time;
        g.sq = seq;
        return g;
    }
};

// The disturbance records' configuration of an IEC 60870-5-103 link ("dis103"
// with its channels "dis103a" and "dis103d"): filled by the configuration
// objects in their check pass, read by the engines afterwards.
struct t_disch {
    virtual ~t_disch() = default;
    // Each only when given non-empty.
    std::unique_ptr<std::string> dis_id;
    std::unique_ptr<std::string> dis_ph;
    std::unique_ptr<std::string> dis_cc;
};

// An analog channel of the COMTRADE files, by its number dis_nn.
struct t_dischA : t_disch {
    std::unique_ptr<std::string> dis_uu;
    int dis_skew = 0;
    uint8_t dis_nn = 0;
};

// A digital channel, by the key (dis_fun << 8) | dis_inf of its tags.
struct t_dischD : t_disch {
    uint8_t dis_fun = 0;
    uint8_t dis_inf = 0;
};

struct t_dis {
    std::string dis_nm;  // a part of the file names and the station line
    uint8_t dis_lf = 0;  // line frequency, Hz
    // Not owned: the channel objects hold the records.
    std::map<uint8_t, t_dischA*> analog;
    std::map<uint16_t, t_dischD*> digital;
    uint8_t dis_log = 0;  // a disturbance log beside the link log
};

// The application parameters of one link, filled by the link object and its
// children and copied whole into each engine. Plain data.
class qvtm_ASDU_par {
public:
    // The disturbance-transfer object of an IEC 60870-5-103 link; its
    // presence selects that profile.
    class i_iec103_dis {
    public:
        virtual ~i_iec103_dis() = default;
        // The folder of the disturbance files.
        virtual std::string folder() = 0;
        // Starts a pass of the folder's cleaner; false: no cleaner, or a
        // pass runs.
        virtual bool clean() = 0;
        // The disturbance channel's configuration; null before one registers.
        virtual const t_dis* config() = 0;
    };

    // A parameter of measured value to send to the station ("iecPar").
    struct in_par {
        int addr = 0;
        float value = 0.0f;
        long long period = 0;  // ns; positive repeats
        long long ref = 0;     // reference time of its schedule
        uint8_t type = 110;    // 110, 111 or 112
        uint8_t qpm = 0;
        uint8_t per0 = 0;  // alignment, as in_asdu::per0
    };

    // A common address received from a controlled station.
    struct in_asdu {
        uint16_t ca = 0;
        // Periods: positive repeats, 0 as soon as the previous one ended, -1
        // once, -2 never. Interrogation in seconds, counters in minutes; INIT
        // turns positive ones into ns.
        long long t100 = -2;
        long long t101 = -2;
        // Bit 0: single and double points and commands, bit 1: the other
        // kinds take the reception time instead of their time tags.
        uint8_t itm = 0;
        uint8_t per0 = 0;   // 0 free running, 1 aligned and due at once, 2 aligned
        uint8_t in_70 = 0;  // 1: polled only after its end of initialisation
        std::list<in_par> pars;

        // The engine's state in its own copy.
        uint8_t initialised = 0;
        long long clock_last = 0;
        long long gi_ref = 0;
        long long gi_activity = 0;
        uint8_t gi_armed = 0;
        uint8_t gi_running = 0;
        uint8_t gi_enabled = 0;
        long long ci_ref = 0;
        long long ci_last = 0;
        uint8_t ci_armed = 0;
        uint8_t ci_enabled = 0;
        uint8_t ci_grid = 1;
    };

    // A common address served to a controlling station.
    struct out_asdu {
        struct t_cyclic {
            long long period = -1;  // seconds in the file, ns after INIT; negative: none
            tm_asdu_out* group = nullptr;
            long long last = 0;
        };
        uint16_t ca = 0;
        std::list<t_cyclic> cyclic;
        uint16_t qoi = 20;  // of the running interrogation, the cause of its data
        int gi_state = 0;   // 0 idle, 6 activation received, 7 confirmed, 10 data requested
        int ci_state = 0;
        uint8_t clock_pending = 0;
    };

    uint16_t ca_len = 1;     // "asdu_numlen", 1 or 2
    uint16_t cause_len = 1;  // "asdu_prlen", 1 or 2 (the second byte: originator)
    uint16_t addr_len = 2;   // "asdu_addrlen", 1 to 3
    qv_log* log = nullptr;
    int zone_in = 0;          // hours; peers' time tags are UTC plus this
    int zone_out = 0;         // hours
    uint8_t max_frame = 255;  // "actlen"
    uint8_t dayl_in = 0;      // carried, not used by the engine
    uint8_t dayl_out = 0;     // carried, not used by the engine
    i_iec103_dis* dis = nullptr;
    // Minutes: positive every period per address, -1 once, 0 and -2 never.
    long long clock_period = -1;
    std::map<uint16_t, in_asdu> in;
    qvtm_iec_in* input = nullptr;
    uint8_t dtget = 0;  // a received clock synchronisation may set the clock
    uint8_t cp56 = 1;   // sent time tags are CP56Time2a, else CP24Time2a
    std::map<uint16_t, out_asdu> out;
    qvtm_iec_out* output = nullptr;
    // The connection name the engine's calls of the output carry; empty in
    // the link object's own block.
    std::string client;
};

}  // namespace qvCODE
