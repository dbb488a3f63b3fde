/*
 * Turns card states into OSC datagrams and sends those whose values changed. send() keeps the
 * cards of its last call and hands the earlier state of each to osc_messages, which encodes the
 * fields that differ; a null earlier state means all seven. The constructor settles once whether
 * there is a target, and without one send() does nothing.
 */
#include "outputs/osc_out.h"

#include "console/osc.h"

namespace outputs {

namespace {

int32_t or_minus_one(const std::optional<int64_t>& v) { return v ? static_cast<int32_t>(*v) : -1; }

std::string alert_words(const CardState& c) {
    std::string out;
    for (const auto& k : c.alerts) out += (out.empty() ? "" : ",") + k;
    return out;
}

}  // namespace

std::vector<std::string> osc_messages(const CardState& now, const CardState* before) {
    const std::string base = "/cuelark/card/" + now.key + "/";
    std::vector<std::string> out;
    auto add = [&](const char* field, bool changed, console::OscArg arg) {
        // The flags passed in test before ahead of reading it, so a null one yields false there
        // and the field is still sent.
        if (!before || changed) out.push_back(console::encode_osc(base + field, {std::move(arg)}));
    };
    add("name", before && before->name != now.name, now.name);
    add("battery", before && before->battery != now.battery, or_minus_one(now.battery));
    add("rf", before && before->rf != now.rf, or_minus_one(now.rf));
    add("audio", before && before->audio != now.audio, or_minus_one(now.audio));
    add("mute", before && before->muted != now.muted, int32_t(now.muted ? (*now.muted ? 1 : 0) : -1));
    add("online", before && before->online != now.online, int32_t(now.online ? 1 : 0));
    add("alert", before && before->alerts != now.alerts, alert_words(now));
    return out;
}

OscOut::OscOut(const OscTarget& target) {
    auto to = common::ipv4_endpoint(target.host, static_cast<uint16_t>(target.port));
    // The port is tested by itself because the cast above would turn -1 into 65535.
    if (!to || target.port <= 0) return;
    to_ = *to;
    std::error_code ec;
    fd_ = common::open_udp("", 0, {}, ec);
}

int OscOut::send(const std::vector<CardState>& cards, double now) {
    if (!ok()) return 0;
    // refreshed_ starts at -1e9, so the first call is a refresh.
    const bool refresh = now - refreshed_ >= OSC_REFRESH_S;
    if (refresh) refreshed_ = now;
    int sent = 0;
    std::map<std::string, CardState> next;
    for (const auto& c : cards) {
        auto it = sent_.find(c.key);
        for (const auto& m : osc_messages(c, refresh || it == sent_.end() ? nullptr : &it->second))
            sent += common::try_send_datagram(fd_.get(), to_, m) ? 1 : 0;
        next.emplace(c.key, c);
    }
    // A card missing from this call is forgotten, so it is sent whole when it returns.
    sent_ = std::move(next);
    return sent;
}

}  // namespace outputs
