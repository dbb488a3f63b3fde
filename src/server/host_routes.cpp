// Routes of the host-wide settings, the join link, the UI event stream and the served images.
#include <algorithm>

#include "common/settings_file.h"
#include "common/text.h"
#include "server/host_settings.h"
#include "server/images.h"
#include "server/lan.h"
#include "server/qr_png.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// {"action": "set_aside", "files": [{file, kept_as, at}]}, the paths inside the data folder
// relative to it.
Json set_aside_notice(const std::filesystem::path& data_dir) {
    Json files = Json::array();
    for (const auto& kept : common::set_aside_files()) {
        // The comparison is made on the path text alone, without touching the disk. With the data
        // folder /d, /d/view.json is shown as view.json; /e/x gives ../e/x, which begins with
        // "..", so the full path is shown. An empty result means no relative form exists, and the
        // full path is shown then too.
        auto shown = [&](const std::filesystem::path& p) {
            auto rel = p.lexically_relative(data_dir);
            return rel.empty() || rel.native().starts_with("..") ? p.string() : rel.string();
        };
        files.push_back(Json{{"file", shown(kept.file)}, {"kept_as", shown(kept.kept_as)}, {"at", kept.at}});
    }
    return Json{{"action", "set_aside"}, {"files", std::move(files)}};
}

}  // namespace

Response host_label_get(RouteContext& c) {
    // The stored label goes out as it is, possibly empty, with the machine's name beside it;
    // host_label_set answers the resolved name instead.
    return json_answer(Json{{"name", c.state.settings.host_label.get()}, {"default", machine_host_name()}});
}

Response host_label_set(RouteContext& c) {
    c.state.set_host_label(c.arg("name"));
    // Read back from the settings, not echoed from the argument; an empty stored label comes out
    // as the fallback name.
    return json_answer(Json{{"ok", 1}, {"name", host_label(c.state.settings.host_label.get(), c.live.demo)}});
}

Response update_check(RouteContext& c) {
    return json_answer(Json{{"pref", c.state.settings.update_pref.get()}, {"current", VERSION}});
}

Response update_pref(RouteContext& c) {
    // Only the exact text "1" turns the preference on; "true" turns it off.
    bool on = c.arg("on") == "1";
    // A failed write must throw here, or the page would be told ok for a choice that is lost on
    // restart.
    if (!c.state.settings.update_pref.set(on)) common::throw_last_write_failure();
    return json_answer(Json{{"ok", 1}, {"on", on}});
}

Response view_patch(RouteContext& c) {
    return json_answer(Json{{"view", c.state.update_view(c.json_body())}});
}

Response doc(RouteContext& c) {
    auto text = read_doc(c.state.folders.resources, c.arg("name"));
    if (!text) return empty_answer(404);
    return text_answer(*text, "text/plain; charset=utf-8");
}

Response net(RouteContext& c) {
    std::vector<std::string> ips = lan_ips();
    PhoneNet chosen = c.state.settings.phone_net.get();
    std::string gear = c.state.preferred_ip(ips);
    Json out = Json::object();
    out["ips"] = ips;
    out["adapters"] = net_adapters(ips);
    out["preferred"] = gear;
    out["gear_ip"] = gear;
    // A saved address counts only while the host still has it: after a move to another network
    // both fields go out empty, though the setting itself stays unchanged. net_needs_choice gets
    // the saved choice unfiltered.
    out["device_ip"] = contains(ips, chosen.device_ip) ? chosen.device_ip : "";
    out["phone_ip"] = contains(ips, chosen.ip) ? chosen.ip : "";
    out["needs_choice"] = net_needs_choice(chosen, ips);
    out["host_label"] = host_label(c.state.settings.host_label.get(), c.live.demo);
    out["port"] = c.state.port;
    out["token"] = c.state.token;
    return json_answer(out);
}

Response net_setup(RouteContext& c) {
    std::vector<std::string> ips = lan_ips();
    PhoneNet net;
    net.device_ip = common::trim(c.arg("device"));
    if (!contains(ips, net.device_ip)) net.device_ip = "";
    net.ip = common::trim(c.arg("phone"));
    if (net.ip.empty() || net.ip == "same" || !contains(ips, net.ip) || net.ip == net.device_ip) net.ip = "";
    if (!c.state.settings.phone_net.set(net)) common::throw_last_write_failure();
    return json_answer(Json{{"ok", 1}, {"device_ip", net.device_ip}, {"phone_ip", net.ip}, {"qr_ip", c.state.qr_ip(ips)}});
}

// The join link carries the token only when it names one of the host's own addresses.
Response qr(RouteContext& c) {
    std::vector<std::string> ips = lan_ips();
    auto ip = query_value(c.query, "ip");
    std::string addr = ip ? *ip : c.state.qr_ip(ips);
    // An address outside lan_ips() is never written into the link; the code then encodes
    // host_url() instead.
    std::string link = contains(ips, addr) ? "http://" + addr + ":" + std::to_string(c.state.port) + "/?k=" + c.state.token
                                            : c.state.host_url();
    auto png = qr_png(link);
    if (!png) return text_answer("", "image/png", 404);
    return text_answer(std::move(*png), "image/png");
}

// A host page that connects is first told of every damaged file set aside in this run.
Response events(RouteContext& c) {
    UiEvents& ui = c.state.ui_events;
    std::string data = c.state.folders.data.string();
    // The stream runs on the connection's own thread after this handler has returned, so the
    // lambda must not capture c. It holds its own copy of the folder path and a reference to
    // ui_events, which therefore has to outlive the stream.
    return event_stream_answer([&ui, data](RawConnection& conn) {
        // The notice is built when serve_stream calls for it, not when the route is answered, so
        // it lists the files set aside by then.
        ui.serve_stream(conn, UI_PING_EVERY, [data] { return common::dump_json(set_aside_notice(data)); });
    });
}

Response ui_command(RouteContext& c) {
    int delivered = c.state.ui_events.broadcast(Json{{"action", c.arg("action")}, {"card", c.arg("card")}});
    // ok is 1 whatever broadcast returns; a caller that needs to know whether a page got the
    // command must look at delivered.
    return json_answer(Json{{"ok", 1}, {"delivered", delivered}});
}

Response favicon(RouteContext&) { return text_answer(favicon_svg(), "image/svg+xml"); }
Response icon(RouteContext&) { return text_answer(icon_png(), "image/png"); }
Response manifest(RouteContext&) { return text_answer(manifest_json(), "application/manifest+json"); }

// The safe key keeps the file name inside the photos folder.
Response photo(RouteContext& c) {
    auto bytes = c.stores.people.photo_bytes(common::safe_key(c.arg("key")), c.live.demo);
    if (!bytes) return empty_answer(404);
    return text_answer(std::move(*bytes), "image/jpeg");
}

}  // namespace server::handlers
