// GET /metrics: the cards and the host in the Prometheus text format (version 0.0.4), so a
// festival's dashboards can keep their history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outputs/card_state.h"
#include "show/alert_feed.h"

namespace outputs {

inline const char* const METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

struct HostFigures {
    std::string version;
    uint64_t requests = 0;      // HTTP requests answered since start
    int phones = 0;             // other devices that asked in the last minute
    uint64_t ticks = 0;         // live ticks run
    double tick_seconds = 0;    // how long the last tick took
    bool broker_configured = false, broker_connected = false;
};

// A label value with its backslashes, double quotes and line ends escaped.
std::string label_value(std::string_view text);

// Per card (labels card and name): rf, audio, battery (each only when known), online, muted
// and its open alerts; the open alerts per kind; then the host's figures.
std::string metrics_text(const std::vector<CardState>& cards, const std::vector<show::Alert>& open, const HostFigures& host);

}  // namespace outputs
