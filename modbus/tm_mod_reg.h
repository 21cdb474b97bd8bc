// The registers of the remote I/O modules ("IReg", "IRegTU", "IRegTI"): each
// binds one channel of its module (modbus/tm_mod_slot.h) to a signal through
// the point bases of the configuration tree, and checks that it sits under a
// module of its kind.
#pragma once

#include <string>

#include "app/tm_ref_ti.h"
#include "app/tm_ref_ts2.h"
#include "app/tm_ref_tu.h"

class tm_mod_ts;
class tm_mod_tu;
class tm_mod_ti;

// A status input of a status module. Loaded and checked on the loading
// thread; the module's carrier thread then sets its state and reads its value.
class tm_ireg : public tm_ref_ts2 {
public:
    explicit tm_ireg(tm_ref* parent);

    // tm_ref_ts2::load, then "inum".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ts2::check; pass 1: under a status module ("ТС модуль"), then
    // the module's add_register.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "IReg"; }
    // The channel, a blank and tm_ref::title.
    std::string title() const override;
    // The thread that sets the point: the module set when there is one, else
    // the port that polls the module, so that the sides of a pair on two
    // lines lock.
    tm_ref* driver() override;

    // "inum": channel number.
    int inum;
    // Set in pass 1; not owned.
    tm_mod_ts* module;
};

// A command output of a command module. Loaded and checked on the loading
// thread; afterwards read on the module's carrier thread, which also keeps
// state.
class tm_iregTU : public tm_ref_tu {
public:
    explicit tm_iregTU(tm_ref* parent);

    // tm_ref_tu::load, then "inum", "osave" and "oposv".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_tu::check; pass 1: under a command module ("модуль ТУ"), no
    // "osave" with "otm" or "otb" ("Нельзя сохранять регистр с таймером"),
    // "oposv" dropped without "osave"; pass 2: the module's add_register.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "IRegTU"; }
    std::string title() const override;

    // "inum": output number.
    int inum;
    // "osave": the output's state is kept in vals.sqlite.
    unsigned char osave;
    // "oposv": the kept state is also the power-on and safe value.
    unsigned char oposv;
    // The output as last read back.
    bool state;
    // Set in pass 1; not owned.
    tm_mod_tu* module;
};

// A measurement channel of a measurement module. Loaded and checked on the
// loading thread; afterwards only read.
class tm_iregTI : public tm_ref_ti {
public:
    explicit tm_iregTI(tm_ref* parent);

    // tm_ref_ti::load, then "inum" and "itpm".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ti::check; pass 1: under a measurement module ("ТИ модуль"),
    // then the module's add_register.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "IRegTI"; }
    std::string title() const override;

    // "inum": channel number 0-9.
    int inum;
    // "itpm": input type code of this channel, 0 keeps the module's.
    unsigned char itpm;
    // Set in pass 1; not owned.
    tm_mod_ti* module;
};
