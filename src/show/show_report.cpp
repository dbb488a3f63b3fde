/*
 * Turns a show's recorded history into one printable page in two steps: build_report gathers
 * timeline samples, dropout events and markers into a ShowReport, and show_report_html lays that
 * out as HTML. A card is added at its first mention in the timeline or the events, and both
 * sources fill the same entry. The report's start begins at now and moves back to the earliest
 * sample, event or alert that counts, so the length shown is the span with data, not the minutes
 * asked for. Nothing is kept between calls.
 */
#include "show/show_report.h"

#include <algorithm>
#include <set>

#include "common/clock.h"
#include "show/forecast.h"
#include "show/print_page.h"

namespace show {

namespace {

const std::set<std::string> DROPOUT_KINDS = {"rf", "nodata", "offline"};

// Reads a battery level from a JSON number or a string of one to three digits. Anything else gives
// no value, and build_report then skips the sample. "3" gives 3, a float 2.9 is cut to 2, and "-1"
// or "1234" give nothing.
std::optional<int64_t> bars_of(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // The digit test keeps std::stoll from throwing and the length limit keeps it in range.
        // The empty test is needed because std::all_of is true for an empty string.
        if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) && s.size() < 4)
            return std::stoll(s);
    }
    return std::nullopt;
}

std::string clock(double t) { return common::local_time_text(t, "%H:%M:%S"); }

// Under a minute the length is rounded to whole seconds but shown as at least 1 s: 0.2 gives
// max(1.0, 0.7), so 1 s, and 12.6 gives 13.1, cut to 13 s. From 60 seconds on, duration_text is
// given minutes.
std::string length_text(double seconds) {
    if (seconds < 60) return std::to_string(static_cast<int64_t>(std::max(1.0, seconds + 0.5))) + " s";
    return duration_text(seconds / 60.0);
}

// The last return needs no test, because build_report lets through just the three kinds in
// DROPOUT_KINDS.
std::string what_words(const std::string& what) {
    if (what == "rf") return "RF";
    if (what == "nodata") return "no data";
    return "offline";
}

std::string count_of(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// An alert marker's text is "Label: words"; the card's key goes with it.
std::string alert_key(const Marker& m) { return m.key + "\n" + m.note; }

}  // namespace

ShowReport build_report(const std::string& show_name, const Json& timeline, const Json& events,
                        const std::vector<Marker>& markers, double now, int mins) {
    ShowReport r;
    r.show_name = show_name;
    r.to = now;
    r.from = now;
    const double cutoff = now - mins * 60.0;
    // Card key to index in r.cards. An index stays right when the vector grows, where a pointer to
    // the entry would not.
    std::map<std::string, size_t> slot;
    // Finds the card or adds it. try_emplace is given the current size, which is the index
    // push_back then fills. The name is taken when the card is new and falls back to the key if it
    // is not text. The reference returned holds until the next card is added.
    auto card_of = [&](const std::string& key, const Json& name) -> CardReport& {
        auto [it, fresh] = slot.try_emplace(key, r.cards.size());
        if (fresh) r.cards.push_back(CardReport{key, name.is_string() ? name.get<std::string>() : key, {}, {}, {}, 0, 0});
        return r.cards[it->second];
    };

    if (timeline.is_object()) {
        for (auto it = timeline.begin(); it != timeline.end(); ++it) {
            if (!it->is_array() || it->empty()) continue;
            // The last point in the array names the card. The emptiness check above has to come
            // first, since back() needs an element.
            CardReport& c = card_of(it.key(), it->back().value("name", Json()));
            for (const auto& p : *it) {
                double t = p.value("t", 0.0);
                // A sample older than the cutoff does not stretch the span, but its battery level
                // is still read below.
                if (t >= cutoff) r.from = std::min(r.from, t);
                auto bars = bars_of(p.value("batt", Json()));
                if (!bars) continue;
                // The first readable level is kept while the last is overwritten on each pass, so
                // the points must come oldest first. For 4, unreadable, 3 the card ends with first
                // 4 and last 3.
                if (!c.batt_first) c.batt_first = bars, c.batt_from = t;
                c.batt_last = bars;
                c.batt_to = t;
            }
        }
    }

    // Dropouts: each start paired with its clearing, oldest first.
    std::vector<Json> lines;
    if (events.is_array()) lines.assign(events.begin(), events.end());
    // Pairing needs each start before its clearing. The stable sort leaves events with equal times
    // in the order given.
    std::stable_sort(lines.begin(), lines.end(), [](const Json& a, const Json& b) { return a.value("t", 0.0) < b.value("t", 0.0); });
    // Open dropouts by card and kind, so a card can be lost in two ways at once and each ends
    // separately.
    std::map<std::pair<std::string, std::string>, double> started;
    for (const auto& e : lines) {
        const std::string what = e.value("what", std::string()), key = e.value("key", std::string());
        if (!DROPOUT_KINDS.count(what) || key.empty()) continue;
        const double t = e.value("t", 0.0);
        r.from = std::min(r.from, t);
        CardReport& c = card_of(key, e.value("name", Json()));
        // A repeated "bad" leaves the first start in place, because try_emplace does nothing for
        // an existing key: bad at 100, bad at 110 and a clearing at 130 give one dropout from 100
        // to 130. A clearing with no open start is passed over.
        if (e.value("kind", std::string()) == "bad") {
            started.try_emplace({key, what}, t);
        } else if (auto s = started.find({key, what}); s != started.end()) {
            c.dropouts.push_back({what, s->second, t, false});
            started.erase(s);
        }
    }
    // What is left was not cleared, so it runs to now and is marked open. The slot lookup finds an
    // existing entry, since card_of ran for each event that put a start here. These are appended
    // last, hence the sort that follows.
    for (const auto& [k, t] : started) r.cards[slot[k.first]].dropouts.push_back({k.second, t, now, true});
    for (auto& c : r.cards)
        std::sort(c.dropouts.begin(), c.dropouts.end(), [](const Dropout& a, const Dropout& b) { return a.from < b.from; });

    // Alerts, each with the acknowledgement that followed it.
    std::map<std::string, std::vector<size_t>> waiting;   // card + words -> unacknowledged alerts
    for (const auto& m : markers) {
        if (m.t < cutoff) continue;
        if (m.kind == MARKER_ALERT) {
            // Notes the index this alert is about to take. It is a list because the same card and
            // words can alert again before an acknowledgement.
            waiting[alert_key(m)].push_back(r.alerts.size());
            r.alerts.push_back({m.t, m.key, m.note, "", 0});
            r.from = std::min(r.from, m.t);
        } else if (m.kind == MARKER_ACK) {
            auto w = waiting.find(alert_key(m));
            // An acknowledgement is dropped when its alert lies before the cutoff or has already
            // been answered.
            if (w == waiting.end() || w->second.empty()) continue;
            // The longest waiting alert takes the acknowledgement: equal alerts at 10 and 20 with
            // one answer at 25 leave the second one open.
            AlertLine& a = r.alerts[w->second.front()];
            // A nameless acknowledgement still needs some text, because show_report_html reads an
            // empty acked_by as not acknowledged.
            a.acked_by = m.by.empty() ? "someone" : m.by;
            a.acked_at = m.t;
            w->second.erase(w->second.begin());
        }
    }
    return r;
}

std::string show_report_html(const ShowReport& r) {
    const double length_s = std::max(0.0, r.to - r.from);
    size_t acked = 0, dropouts = 0;
    for (const auto& a : r.alerts) acked += a.acked_by.empty() ? 0 : 1;
    for (const auto& c : r.cards) dropouts += c.dropouts.size();

    std::string b = "<section class=\"page report\">";
    b += "<h1>After the show" + (r.show_name.empty() ? std::string() : " &middot; " + html_text(r.show_name)) + "</h1>";
    b += "<p class=\"sub\">" + html_text(common::local_time_text(r.from, "%Y-%m-%d %H:%M")) + " to " + html_text(clock(r.to)) +
         " &middot; " + html_text(length_text(length_s)) + " &middot; " + count_of(r.alerts.size(), "alert", "alerts") + ", " +
         std::to_string(acked) + " acknowledged &middot; " + count_of(dropouts, "dropout", "dropouts") + "</p>";

    b += "<h2>Alerts</h2>";
    if (r.alerts.empty()) b += "<p class=\"none\">No alerts.</p>";
    else {
        b += "<table><thead><tr><th>Time</th><th>Alert</th><th>Acknowledged</th></tr></thead><tbody>";
        for (size_t i = 0; i < r.alerts.size() && i < REPORT_ALERT_ROWS; ++i) {
            const AlertLine& a = r.alerts[i];
            std::string ack = a.acked_by.empty() ? "<td class=\"none\">no</td>"
                                                 : "<td>" + html_text(a.acked_by) + " at " + html_text(clock(a.acked_at)) +
                                                       " (after " + html_text(length_text(a.acked_at - a.t)) + ")</td>";
            b += "<tr><td>" + html_text(clock(a.t)) + "</td><td>" + html_text(a.text) + "</td>" + ack + "</tr>";
        }
        b += "</tbody></table>";
        if (r.alerts.size() > REPORT_ALERT_ROWS)
            b += "<p class=\"sub\">and " + std::to_string(r.alerts.size() - REPORT_ALERT_ROWS) + " more alerts</p>";
    }

    b += "<h2>Cards</h2><table><thead><tr><th>Card</th><th>Dropouts</th><th>Battery used</th></tr></thead><tbody>";
    for (size_t i = 0; i < r.cards.size() && i < REPORT_CARD_ROWS; ++i) {
        const CardReport& c = r.cards[i];
        std::string drops;
        double total = 0;
        // Each dropout is added on its own, so overlapping ones count twice: rf from 0 to 60 and
        // offline from 30 to 90 make 120 seconds.
        for (const auto& d : c.dropouts) total += d.to - d.from;
        if (c.dropouts.empty()) drops = "<td class=\"none\">none</td>";
        else {
            drops = "<td>" + std::to_string(c.dropouts.size()) + ", " + html_text(length_text(total)) + " in all: ";
            // At most six are spelled out; the count and the total before them cover all of the
            // card's dropouts.
            for (size_t k = 0; k < c.dropouts.size() && k < 6; ++k) {
                const Dropout& d = c.dropouts[k];
                drops += (k ? ", " : "") + html_text(clock(d.from)) + " " + html_text(what_words(d.what)) + " " +
                         html_text(length_text(d.to - d.from)) + (d.open ? " (still)" : "");
            }
            if (c.dropouts.size() > 6) drops += ", &hellip;";
            drops += "</td>";
        }
        std::string batt = "<td class=\"none\">not known</td>";
        if (c.batt_first && c.batt_last) {
            // A level that rose, as after a battery change, gives a negative difference and reads
            // "none used": 2 to 4 bars is -2.
            int64_t used = *c.batt_first - *c.batt_last;
            batt = "<td>" + std::to_string(*c.batt_first) + " &rarr; " + std::to_string(*c.batt_last) + " bars (" +
                   (used > 0 ? std::to_string(used) + " used" : std::string("none used")) + ") in " +
                   html_text(length_text(c.batt_to - c.batt_from)) + " of the show's " + html_text(length_text(length_s)) + "</td>";
        }
        b += "<tr><td>" + html_text(c.name) + "</td>" + drops + batt + "</tr>";
    }
    b += "</tbody></table>";
    if (r.cards.size() > REPORT_CARD_ROWS) b += "<p class=\"sub\">and " + std::to_string(r.cards.size() - REPORT_CARD_ROWS) + " more cards</p>";
    b += "</section>";
    return print_page("After the show" + (r.show_name.empty() ? std::string() : " \xC2\xB7 " + r.show_name), b,
                      "@media print { .report { font-size: 9pt; } .report h2 { margin-top: 8pt; } }");
}

}  // namespace show
