/*
 * Decides, without sockets or threads, what a console's messages mean for the scenes.
 * OscFollowerCore tracks the target, the polling times and the list the console is showing;
 * TcpFollowerCore handles the reports a TcpParser extracts from a byte stream. Both end in
 * apply_console_scene, which recalls or creates a scene and records the outcome in the caller's
 * report. Each remembers what it last applied, so a repeated report does not recall again. The
 * caller passes in the clock values, and the cores have no locking of their own.
 */
#include "console/follower.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/text.h"

namespace console {
namespace {

constexpr size_t SCENE_NAME_MAX = 60;

std::string no_scene(int64_t n) { return "no scene " + std::to_string(n); }

}  // namespace

std::string scene_name_address(int64_t index) {
    char buf[48];
    // Pads to three digits: index 7 gives "/-show/showfile/scene/007/name". This is the console's
    // own index, before any offset is applied.
    std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(index));
    return std::string("/-show/showfile/scene/") + buf + "/name";
}

std::optional<int64_t> osc_scene_index(const OscMessage& msg, std::string_view scene_addr) {
    if (msg.address != scene_addr || msg.args.empty()) return std::nullopt;
    return osc_whole_number(msg.args[0]);
}

bool is_store_report(const OscMessage& msg) {
    if (std::find(std::begin(STORE_ADDRESSES), std::end(STORE_ADDRESSES), msg.address) == std::end(STORE_ADDRESSES))
        return false;
    return !msg.args.empty() && osc_arg_text(msg.args[0]) == "scene";
}

std::string console_scene_name(int64_t number, const std::optional<std::string>& name) {
    // A name that is missing, or empty once cleaned, falls back to the number, such as "Scene 12".
    std::string cleaned = name ? common::clean_name(*name, SCENE_NAME_MAX) : "";
    return cleaned.empty() ? "Scene " + std::to_string(number) : cleaned;
}

SeenEntry seen_from_heard(const HeardMessage& heard, double ts) {
    SeenEntry e{heard.addr, std::monostate{}, ts};
    if (heard.val) e.val = *heard.val;
    return e;
}

std::string tcp_failure_text(Transport transport, std::string_view error) {
    return std::string(report_prefix(transport)) + ": " + std::string(error);
}

std::string tcp_greeting(Transport transport, char bank) {
    return transport == Transport::yamaha ? yamaha_greeting(bank) : std::string();
}

// Returns true only when the scene was recalled with status 200 or created, which callers use to
// mark it as applied. With remote control off the report is left untouched. name_for is called
// only when a scene is about to be created, so the OSC name query, which can block, is not spent
// on recalls.
bool apply_console_scene(int64_t number, bool lockstep, const std::function<std::optional<std::string>()>& name_for,
                         const SceneActions& actions, FollowerReport& report, double epoch) {
    if (!actions.allow_remote()) return false;
    report.n = number;
    report.ts = epoch;
    if (actions.has_scene(number)) {
        int status = actions.recall(number);
        // The result holds the word on success and the bare status number otherwise.
        if (status == 200) report.result = std::string("recalled");
        else report.result = status;
        return status == 200;
    }
    if (lockstep) {
        bool ok = actions.store(number, name_for ? name_for() : std::nullopt);
        report.stored = ok ? std::optional<int64_t>(number) : std::nullopt;
        report.result = std::string(ok ? "created" : "create failed");
        return ok;
    }
    report.result = no_scene(number);
    return false;
}

// ---- OSC ----

OscFollowerCore::OscFollowerCore(const ConsoleSettings& s, double started_mono)
    : listen_(s.mode == "listen"),
      name_(s.name),
      scene_addr_(scene_address(s)),
      subscribe_(s.subscribe),
      offset_(scene_offset(s)),
      lockstep_(s.store),
      configured_(split_console_address(s.addr, OSC_PORT)),
      reads_show_control_(scene_addr_ == DEFAULT_SCENE_ADDR),
      last_discovery_(started_mono),
      started_(started_mono) {}

void OscFollowerCore::start_poll(const std::optional<std::string>& discovered_ip, FollowerReport& report) {
    // A discovered address replaces only the host; the port still comes from the configured
    // address. If the search found nothing, the configured host is used, and a named console
    // counts as unresolved only when that is empty too.
    std::string host = discovered_ip ? *discovered_ip : configured_.host;
    if (!host.empty()) target_ = HostPort{host, configured_.port};
    report.target = target_ ? std::optional<std::string>(target_->host) : std::nullopt;
    report.unresolved = !name_.empty() && !target_;
}

bool OscFollowerCore::rediscovery_due(double mono) const {
    if (listen_ || name_.empty()) return false;
    // Both intervals must have passed: silence since the last message, or since the start if none
    // came, and time since the last search. Without the second check, a search that finds nothing
    // would be repeated on every pass.
    double quiet_since = last_heard_mono_ ? *last_heard_mono_ : started_;
    return mono - last_discovery_ >= REDISCOVER_EVERY_S && mono - quiet_since > REDISCOVER_EVERY_S;
}

std::optional<std::string> OscFollowerCore::rediscovered(double mono, const std::optional<std::string>& ip,
                                                         FollowerReport& report) {
    // Recorded even when nothing was found, so the next search waits its full interval.
    last_discovery_ = mono;
    if (!ip || ip->empty()) return std::nullopt;
    std::optional<std::string> moved;
    if (!target_ || target_->host != *ip) {
        target_ = HostPort{*ip, configured_.port};
        moved = *ip + ":" + std::to_string(configured_.port);
    }
    report.target = *ip;
    report.unresolved = false;
    return moved;
}

std::vector<std::string> OscFollowerCore::due_sends(double mono) {
    if (!target_) return {};
    if (last_poll_ && mono - *last_poll_ < POLL_EVERY_S) return {};
    last_poll_ = mono;
    if (!reads_show_control_) return {encode_osc(subscribe_), encode_osc(scene_addr_)};
    // Set at the first request only, so the time allowed for an answer is not renewed by later
    // polls.
    if (!mode_asked_) mode_asked_ = mono;
    return {encode_osc(subscribe_), encode_osc(SHOW_CONTROL_ADDRESS), encode_osc(scene_addr_)};
}

bool OscFollowerCore::_positions_are_scenes(double mono) const {
    // Decides whether a reported position is a scene number. A known mode settles it. Until one
    // arrives, positions are held back for one poll interval after the first request, then taken
    // as scenes, so a console that never answers is still followed.
    if (!reads_show_control_) return true;
    if (show_control_) return *show_control_ == SHOW_SCENES;
    return !mode_asked_ || mono - *mode_asked_ >= POLL_EVERY_S;
}

void OscFollowerCore::_follow_scene(int64_t index, FollowerNow now, const SceneActions& actions,
                                    const NameQuery& query_name, FollowerReport& report) {
    // Stored before the checks below, because a later store report carries no index here and
    // relies on this one.
    last_index_ = index;
    // Polling brings the same position again and again, and only the first should act. An index
    // that failed is not marked as applied, so the next answer tries it again, and a scene added
    // in the meantime is then recalled.
    if (!actions.allow_remote() || applied_index_ == index) return;
    report.idx = index;
    auto name_for = [&]() -> std::optional<std::string> {
        if (!target_ || !query_name) return std::nullopt;
        return query_name(index);
    };
    if (apply_console_scene(scene_number(index, offset_), lockstep_, name_for, actions, report, now.epoch))
        applied_index_ = index;
}

void OscFollowerCore::on_message(const OscMessage& msg, FollowerNow now, const SceneActions& actions,
                                 const std::function<std::optional<std::string>(int64_t index)>& query_name,
                                 FollowerReport& report) {
    // Any message counts as a sign of life and holds off rediscovery, even one that is otherwise
    // ignored.
    last_heard_mono_ = now.mono;
    report.heard = now.epoch;

    if (reads_show_control_ && msg.address == SHOW_CONTROL_ADDRESS) {
        auto mode = msg.args.empty() ? std::nullopt : osc_whole_number(msg.args[0]);
        if (!mode) return;
        // Back to scenes from another list: ask where the console stands now.
        if (show_control_ && *show_control_ != SHOW_SCENES && *mode == SHOW_SCENES) last_poll_.reset();
        show_control_ = *mode;
        // The held position is taken out whatever the mode: it is followed if the console shows
        // scenes and dropped if it shows another list.
        auto waiting = std::exchange(waiting_index_, std::nullopt);
        if (waiting && *mode == SHOW_SCENES) _follow_scene(*waiting, now, actions, query_name, report);
        return;
    }

    if (auto index = osc_scene_index(msg, scene_addr_)) {
        if (_positions_are_scenes(now.mono)) {
            waiting_index_.reset();
            _follow_scene(*index, now, actions, query_name, report);
        } else if (!show_control_) {
            // Kept only while the mode is unknown, newest position last. Once another list is
            // known to be showing, positions are ignored.
            waiting_index_ = *index;
        }
        return;
    }

    // The console has saved a scene, so one is created under the last reported position. An
    // existing scene is left as it is, and without a position seen earlier there is no number to
    // use.
    if (lockstep_ && last_index_ && is_store_report(msg) && actions.allow_remote()) {
        int64_t n = scene_number(*last_index_, offset_);
        if (actions.has_scene(n)) return;
        bool ok = actions.store(n, std::nullopt);
        report.stored = ok ? std::optional<int64_t>(n) : std::nullopt;
        report.ts = now.epoch;
    }
}

// ---- TCP ----

TcpParser::TcpParser(Transport transport) {
    if (transport == Transport::allen_heath) parser_.emplace<MidiSceneParser>();
}

FeedResult TcpParser::feed(std::string_view bytes) {
    // Both parsers offer the same feed call, so visit picks the one the constructor left in the
    // variant.
    return std::visit([&](auto& p) { return p.feed(bytes); }, parser_);
}

TcpFollowerCore::TcpFollowerCore(const ConsoleSettings& s)
    : offset_(scene_offset(s)), lockstep_(s.store), bank_(s.bank) {}

FeedResult TcpFollowerCore::on_bytes(TcpParser& parser, std::string_view bytes, double epoch,
                                     const SceneActions& actions, FollowerReport& report) {
    report.heard = epoch;
    FeedResult fed = parser.feed(bytes);
    for (const auto& r : fed.reports) {
        // A report that names no bank is accepted for either setting.
        if (r.bank && *r.bank != bank_) continue;   // the console's other bank
        int64_t n = scene_number(r.index, offset_);
        // Compares the scene number after the offset, whereas the OSC core compares the raw index.
        if (applied_ == n) continue;
        auto name_for = [&]() { return r.name; };
        if (apply_console_scene(n, lockstep_, name_for, actions, report, epoch)) applied_ = n;
    }
    return fed;
}

}  // namespace console
