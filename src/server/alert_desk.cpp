#include "server/alert_desk.h"

#include <algorithm>

#include "rf/backups.h"
#include "rf/tvlookup.h"
#include "server/server_state.h"

namespace server {

show::ChannelVerdicts channel_verdicts(const rf::MonitorReading& reading, const std::vector<int>& occupied,
                                       const backends::Channel& ch) {
    show::ChannelVerdicts v;
    const int64_t hz = rf::channel_hz(ch);
    if (hz == 0) return v;
    auto verdict = reading.channels.find(rf::hz_key(hz));
    if (verdict != reading.channels.end() && verdict->is_object()) {
        auto risk = verdict->find("risk");
        if (risk != verdict->end() && risk->is_string()) v.rf_risk = risk->get_ref<const std::string&>();
    }
    auto tv = rf::tv_channel_of(hz);
    v.tv_occupied = tv && std::find(occupied.begin(), occupied.end(), *tv) != occupied.end();
    return v;
}

AlertDesk::AlertDesk() {
    feed.on_publish([this](const Json& event) { stream.broadcast(event); });
}

void AlertDesk::overrides_changed(const Json& overrides) {
    stream.broadcast(Json{{"type", "overrides"}, {"overrides", overrides}});
}

void AlertDesk::serve(RawConnection& conn) {
    stream.serve_stream(conn, UI_PING_EVERY, [this] { return common::dump_json(feed.list_event()); });
}

namespace {

std::string _text_of(const Json& map, const std::string& key) {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Each card's flags by its own limits go to the desktop notice and, with "offline" for a card
// that was online earlier in this run and the extra reasons, to the feed.
void ServerState::_alert_tick(const backends::DeviceMap& map, const LiveFrame& frame, const show::Thresholds& global,
                              double now) {
    const show::AlertLimits limits = stores.alert_limits.limits();
    const std::vector<int> occupied = rf::occupied_channels(settings.location.get());
    const Json labels = stores.people.labels(), groups = stores.people.groups();
    std::vector<show::CardAlerts> cards;
    backends::for_each_channel(map, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        show::CardAlerts card;
        card.card = backends::CardKey{d.ip, n}.text();
        const std::string group = _text_of(groups, card.card);
        const show::Thresholds th = limits.empty() ? global : limits.thresholds_for(card.card, group, global);
        const unsigned flags = show::alert_flags(ch, th, channel_verdicts(frame.rf, occupied, ch));
        card.muted = limits.snoozed(card.card, group, now);
        if (notifier_) notifier_->maybe_notify(card.card, ch, show::flag_names(flags), now, card.muted);
        if (backends::is_charger_slot(ch)) return;   // a charging bay is not gear in use
        for (const auto& [bit, name] : show::ALERT_FLAGS)
            if (flags & bit) card.reasons.push_back({name, ""});
        if (!backends::is_online(ch) && frame.last_seen.contains(card.card)) card.reasons.push_back({"offline", ""});
        if (alerts.extra_reasons) alerts.extra_reasons(card.card, ch, now, card.reasons);
        card.label = _text_of(labels, card.card);
        if (card.label.empty()) card.label = backends::channel_name(ch);
        cards.push_back(std::move(card));
    });
    alerts.feed.update(cards, now);
}

}  // namespace server
