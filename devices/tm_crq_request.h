// How the CRQ service (devices/tm_crq.h) reads the query of a request: its
// parameters, the time parameters t1 and t2, the interval and tariff
// parameters, and the flags word in which a request and a channel say what
// they are. Outside input: these functions touch no socket and no clock,
// accept any bytes and never throw.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The flags word of a channel and of a request. Bits 0-2: the archive
// interval code. Bits 3-8: for a channel its tariff (0-5) as a number, for
// a request the mask of the tariffs it asks for (bit 3 + n for tariff n).
constexpr uint16_t tm_crq_interval_bits = 0x0007;
constexpr int tm_crq_tariff_shift = 3;
constexpr uint16_t tm_crq_tariff_bits = 0x01F8;
// The cumulative total ("total"; "crqn" of a channel).
constexpr uint16_t tm_crq_cumulative = 0x0200;
// Request only: the tariff column is wanted; the channels' descriptions.
constexpr uint16_t tm_crq_tariff_column = 0x0400;
constexpr uint16_t tm_crq_description = 0x0800;

// The interval names by code: "-", "short", "main", "day", "month", "year".
extern const char* const tm_crq_interval_names[6];
// The code of an interval name; 0 for any other text.
int tm_crq_interval_code(const std::string& name);

// The parameters of a query string ("req=current&g1=a1"): name -> value as
// sent, no percent-decoding; the first occurrence of a name wins. Reading
// stops at the first pair without '=' or with an empty name.
std::map<std::string, std::string> tm_crq_params(const std::string& query);

// The value of the named parameter; empty when absent.
const std::string& tm_crq_param(const std::map<std::string, std::string>& params, const char* name);

// A time parameter: four digits of year, two each of month, day, hour,
// minute and second, optionally '.' and up to three digits of milliseconds
// (each field as scanf's "%4hu%2hu%2hu%2hu%2hu%2hu.%3hu" reads it), taken as
// the local time of the zone zone_west seconds west of UTC. ms since the
// epoch; 0 for an empty text or one with fewer than the six date and time
// fields.
long long tm_crq_time(const std::string& text, int zone_west);

// The request's tariff mask (bits 3-8) of a "tariff" parameter: "all" asks
// for tariffs 0-5, otherwise up to six numbers separated by commas (as
// "%hu,%hu,%hu,%hu,%hu,%hu" reads them); numbers outside 0-5 ask for nothing.
uint16_t tm_crq_tariff_mask(const std::string& text);

// A channel index parameter (n1, n2) or the index part of a channel name: the
// decimal number at the start of the text (an optional sign, then digits,
// kept within +-999999999999); def for an empty text, 0 for one that starts
// with no number.
long long tm_crq_number(const std::string& text, long long def);
