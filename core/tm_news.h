// What the runtime core hands its news subscribers: the news record
// tm_news_rec and the subscriber base tm_nsub. The web client's data
// connections and the reserve peer derive from tm_nsub, ask for a snapshot
// with tm_queue::add_all_subscriber or add_set_subscriber, and take their
// news with tm_queue::take_news_batches (or take_news, which copies) from
// their own threads.
#pragma once

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "muParser/tm_muds.h"

class tm_sig;
struct tm_ok_state;

// Kinds of news. An odd kind has a tm_ok_state as source, an even one a
// tm_sig.
constexpr int tm_news_ok = 1;        // an availability state changed (or its snapshot)
constexpr int tm_news_change = 2;    // a signal's value changed
constexpr int tm_news_snapshot = 6;  // a signal's value in a snapshot

// One piece of news: the value, whose it is, and the kind.
struct tm_news_rec {
    muDS value;
    // The tm_sig or the tm_ok_state, by kind; not owned.
    void* source;
    int kind;

    bool is_ok() const { return (kind & 1) != 0; }
    // The source as a signal; null for availability news.
    tm_sig* sig() const { return is_ok() ? nullptr : static_cast<tm_sig*>(source); }
    // The source as an availability state; null for signal news.
    tm_ok_state* state() const { return is_ok() ? static_cast<tm_ok_state*>(source) : nullptr; }
};

// A news subscriber. It owns itself, registers by its address and calls
// tm_queue::remove_subscriber before it goes; the core reads ok_wanted under
// its subscriber_mutex and never calls the subscriber.
class tm_nsub {
public:
    // Non-zero: availability news (kind 1) besides the signals'.
    int ok_wanted = 0;
};

// News that NEWS made in one go (one turn's changes, or one snapshot). Every
// subscriber it was for holds the same batch, which nobody changes once it
// is handed out; it goes with its last holder, on any thread.
struct tm_news_batch {
    std::vector<tm_news_rec> recs;
};
typedef std::shared_ptr<const tm_news_batch> tm_news_batch_ptr;
typedef std::vector<tm_news_batch_ptr> tm_news_batches;

// A current subscriber's pending news and what its snapshots covered, so
// that a subscriber whose backlog was dropped can get a fresh one. Kept by
// the runtime core under its subscriber_mutex.
struct tm_news_queue {
    // Oldest first, and the records in them.
    tm_news_batches batches;
    size_t count = 0;
    // It asked for every signal.
    bool all = false;
    // The signals it named, over all its requests.
    std::set<std::string> names;
};
