/*
 * Renders the cards, the open alerts and the host's figures as one Prometheus text page.
 * metrics_text works family by family through a local Writer, which appends to a single string:
 * the HELP and TYPE lines first, then that family's samples. An unknown level or mute state gives
 * no sample, so a gap is not mistaken for 0.
 */
#include "outputs/metrics.h"

#include <map>

#include "common/numbers.h"

namespace outputs {

namespace {

struct Writer {
    std::string out;

    void family(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    // labels must arrive finished, as name="value" pairs already escaped; an empty string leaves
    // the braces out.
    void sample(const char* name, const std::string& labels, double value) {
        out += name;
        if (!labels.empty()) out += "{" + labels + "}";
        out += ' ';
        out += number(value);
        out += '\n';
    }
    // Whole values print as integers because %.6g would round a large counter: 1234567 gives
    // "1234567", not "1.23457e+06". A fraction such as 0.0125 takes the second path. The value
    // must fit int64_t for the cast to be defined.
    static std::string number(double v) {
        if (v == static_cast<double>(static_cast<int64_t>(v))) return std::to_string(static_cast<int64_t>(v));
        char buf[32];
        snprintf(buf, sizeof buf, "%.6g", v);
        return buf;
    }
};

std::string card_labels(const CardState& c) {
    return "card=\"" + label_value(c.key) + "\",name=\"" + label_value(c.name) + "\"";
}

}  // namespace

std::string label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
    // a\"b.
    for (char ch : text) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out;
}

std::string metrics_text(const std::vector<CardState>& cards, const std::vector<show::Alert>& open, const HostFigures& host) {
    Writer w;
    using Value = std::optional<int64_t> CardState::*;
    // Member pointers let one loop serve the optional levels; another one needs only a row here.
    const struct {
        const char* name;
        const char* help;
        Value value;
    } levels[] = {
        {"cuelark_card_rf_percent", "Received signal strength of the card, percent.", &CardState::rf},
        {"cuelark_card_audio_percent", "Audio level of the card, percent.", &CardState::audio},
        {"cuelark_card_battery_bars", "Transmitter battery of the card, bars 0 to 5.", &CardState::battery},
    };
    for (const auto& l : levels) {
        w.family(l.name, "gauge", l.help);
        for (const auto& c : cards)
            if (auto v = c.*l.value) w.sample(l.name, card_labels(c), static_cast<double>(*v));
    }
    w.family("cuelark_card_online", "gauge", "1 while the card's channel is live.");
    for (const auto& c : cards) w.sample("cuelark_card_online", card_labels(c), c.online ? 1 : 0);
    w.family("cuelark_card_muted", "gauge", "1 while the receiver reports the channel muted.");
    for (const auto& c : cards)
        if (c.muted) w.sample("cuelark_card_muted", card_labels(c), *c.muted ? 1 : 0);
    w.family("cuelark_card_alerts_open", "gauge", "Open alerts of the card.");
    for (const auto& c : cards) w.sample("cuelark_card_alerts_open", card_labels(c), static_cast<double>(c.alerts.size()));

    std::map<std::string, int> by_kind;
    // Listed kinds start at 0 so their series stay present while nothing is open; a kind not
    // listed here gets its entry from the ++ below when it occurs.
    for (const auto& kind : {"rf", "clip", "batt", "rfint", "tv", "nodata", "crypt", "unreg", "afloss", "offline"}) by_kind[kind] = 0;
    // Alerts whose card is not in cards count too, so the sum can exceed the per-card figures.
    for (const auto& a : open) ++by_kind[a.kind];
    w.family("cuelark_alerts_open", "gauge", "Open alerts on this host by kind.");
    for (const auto& [kind, n] : by_kind) w.sample("cuelark_alerts_open", "kind=\"" + label_value(kind) + "\"", n);

    w.family("cuelark_info", "gauge", "The program's version.");
    w.sample("cuelark_info", "version=\"" + label_value(host.version) + "\"", 1);
    w.family("cuelark_http_requests_total", "counter", "HTTP requests answered since start.");
    w.sample("cuelark_http_requests_total", "", static_cast<double>(host.requests));
    w.family("cuelark_phones", "gauge", "Other devices that asked this host in the last minute.");
    w.sample("cuelark_phones", "", host.phones);
    w.family("cuelark_live_ticks_total", "counter", "Live ticks run since start.");
    w.sample("cuelark_live_ticks_total", "", static_cast<double>(host.ticks));
    w.family("cuelark_live_tick_seconds", "gauge", "How long the last live tick took.");
    w.sample("cuelark_live_tick_seconds", "", host.tick_seconds);
    w.family("cuelark_broker_connected", "gauge", "1 while the configured MQTT broker is connected.");
    // Without a configured broker only the header lines appear, so 0 means a broker that is set up
    // but not connected.
    if (host.broker_configured) w.sample("cuelark_broker_connected", "", host.broker_connected ? 1 : 0);
    return w.out;
}

}  // namespace outputs
