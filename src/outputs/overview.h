// The festival overview: every stage's cards, open alerts and host as their hosts publish them
// to the broker, kept from the retained and live messages of cuelark/+/card/+, cuelark/+/alerts
// and cuelark/+/host. What arrives is outside input: stage names must be clean topic levels,
// payloads JSON objects (or lists) of bounded size, and the counts are capped.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/mutex.h"

namespace outputs {

inline const char* const OVERVIEW_TOPICS[] = {"cuelark/+/card/+", "cuelark/+/alerts", "cuelark/+/host"};
constexpr size_t OVERVIEW_MAX_STAGES = 32;
constexpr size_t OVERVIEW_MAX_CARDS = 1000;     // per stage
constexpr size_t OVERVIEW_MAX_PAYLOAD = 65536;

// A host address the page may link to: http:// or https:// with nothing that leaves the
// attribute; "" otherwise.
std::string safe_host_url(std::string_view url);

// Threads: take() on libmosquitto's thread, json() on request threads; one mutex.
class Overview {
public:
    // One message; anything that is not of the layout is left out.
    void take(std::string_view topic, std::string_view payload);
    // {"stages": [{"stage", "host": {...} | null, "alerts": [...], "cards": [{"key", ...card}]}]},
    // stages by name, cards by key.
    Json json();
    void clear();

private:
    struct Stage {
        Json host;   // null until heard
        Json alerts = Json::array();
        std::map<std::string, Json> cards;
    };
    common::Mutex mutex_;
    std::map<std::string, Stage> stages_ GUARDED_BY(mutex_);
};

}  // namespace outputs
