// The web-client parameter objects of conf.xml: a "clientPars" with its
// option switches and the children that name client users ("clientUser"),
// command buttons ("clientBtn"), schemes ("clientSch"), maps ("clientMap")
// and raw-data inputs ("clientInRaw"). In the second check pass the
// "clientPars" turns itself and its children into one JSON text for the
// runtime core's web-client settings, which every web client's data
// connection receives in its opening message.
#pragma once

#include <string>
#include <vector>

#include "app/tm_ref.h"

class tm_clpar;
class tm_cluser;
class tm_clbtn;
class tm_clScheme;
class tm_clMap;

// "clientPars". Made by the type registry, owned by the runtime core's object
// list and checked on the loading thread like every configuration object; the
// children's lists point into that list and own nothing.
class tm_clpars : public tm_ref {
public:
    explicit tm_clpars(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "clientPars"; }
    tm_clpars* as_clpars() override { return this; }
    // "clmenu", "clbtns", "clkiosk", "clconmenu" (any non-zero number is 1)
    // and "clsleep".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "clsleep" within 1..3000, so it is required. Pass 2: the JSON
    // text (json()) goes to the core's web-client settings.
    void check(int pass, tm_queue* core) override;

    // The settings as JSON without blanks: "options", then "users",
    // "buttons", "mapMain", "maps" and "schemes", each list only when it has
    // an element. Every configuration text is escaped for a JSON string.
    std::string json() const;

    bool clmenu = false;
    bool clbtns = false;
    bool clkiosk = false;
    bool clconmenu = false;
    int clsleep = 0;
    std::vector<tm_cluser*> users;
    std::vector<tm_clbtn*> buttons;
    std::vector<tm_clScheme*> schemes;
    std::vector<tm_clMap*> maps;
    // A map came before every scheme: the client opens on the map.
    bool mapMain = false;
};

// The children: one text each, the value, read from the attribute of its
// class. Their first check step finds the "clientPars" they belong to.
class tm_clpar : public tm_ref {
public:
    explicit tm_clpar(tm_ref* parent) : tm_ref(parent) {}
    // Pass 1: the base check, then the nearest ancestor that is no folder
    // must be a "clientPars" ("refCheckParentTp", structural); that object,
    // or null in other passes.
    tm_clpars* owner(int pass, tm_queue* core);

    std::string value;
};

// "clientUser": "cluser", required and unique within its "clientPars".
class tm_cluser : public tm_clpar {
public:
    explicit tm_cluser(tm_ref* parent) : tm_clpar(parent) {}
    std::string tag() const override { return "clientUser"; }
    void load(qvCODE::qv_xml_elem* elem) override;
    void check(int pass, tm_queue* core) override;
};

// "clientBtn": "sig", a signal of the configuration, and "clbtntp" 0..3.
class tm_clbtn : public tm_clpar {
public:
    explicit tm_clbtn(tm_ref* parent) : tm_clpar(parent) {}
    std::string tag() const override { return "clientBtn"; }
    void load(qvCODE::qv_xml_elem* elem) override;
    void check(int pass, tm_queue* core) override;

    int clbtntp = 0;
};

// "clientSch": "sig", a signal unique among the schemes of its "clientPars",
// and the texts "clsigX", "clsigY" and "clsch".
class tm_clScheme : public tm_clpar {
public:
    explicit tm_clScheme(tm_ref* parent) : tm_clpar(parent) {}
    std::string tag() const override { return "clientSch"; }
    void load(qvCODE::qv_xml_elem* elem) override;
    void check(int pass, tm_queue* core) override;

    std::string clsigX;
    std::string clsigY;
    std::string clsch;
};

// "clientMap": "clmap".
class tm_clMap : public tm_clpar {
public:
    explicit tm_clMap(tm_ref* parent) : tm_clpar(parent) {}
    std::string tag() const override { return "clientMap"; }
    void load(qvCODE::qv_xml_elem* elem) override;
    void check(int pass, tm_queue* core) override;
};

// "clientInRaw": "rawid", required. Pass 2 subscribes the web side to that
// raw-data id, so that the data connections receive its records.
class tm_clRawIn : public tm_clpar {
public:
    explicit tm_clRawIn(tm_ref* parent) : tm_clpar(parent) {}
    std::string tag() const override { return "clientInRaw"; }
    void load(qvCODE::qv_xml_elem* elem) override;
    void check(int pass, tm_queue* core) override;
};
