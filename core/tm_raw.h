// Raw data records: opaque byte blocks under a raw-data id that publishers
// (MQTT topics, scripts, raw devices) hand to the runtime core and that
// subscribers (scripts, MQTT, the web side) take from their queues
// (tm_queue::publish_raw, take_raw, take_raw_web).
#pragma once

#include <cstddef>
#include <list>
#include <string>

// One raw record: the id it was published under and the data, any bytes,
// zero bytes included.
struct tm_raw_rec {
    std::string id;
    std::string data;
};

// A subscriber's pending records, oldest first.
typedef std::list<tm_raw_rec> tm_raw_queue;

// A subscriber that takes nothing keeps only this many of its newest records.
constexpr size_t tm_raw_queue_max = 9;
