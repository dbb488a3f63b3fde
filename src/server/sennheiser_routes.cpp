// Routes of the Sennheiser SSC settings: the saved addresses and login (the password only as
// "is one set"), the receivers' certificates, and the SSC v2 diagnostics probe.
#include <algorithm>
#include <mutex>
#include <set>

#include "backends/live_client.h"
#include "backends/sennheiser_client.h"
#include "backends/sennheiser_settings.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "common/credential_store.h"
#include "server/host_settings.h"
#include "server/query.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {
namespace {

// Probes run one after another within a single request, so this bounds how long the request can
// take.
constexpr size_t DIAG_MAX_RECEIVERS = 8;

// Settings changes take turns: each is a read-modify-write of the file and the store.
common::Mutex g_senn_mutex;

// The running Sennheiser member's health record, or an empty object.
Json senn_health(Live& live) {
    // Entries that are not objects are skipped because value() would throw on them. The empty
    // object returned when nothing matches lets callers read members with defaults and no further
    // test.
    for (const auto& entry : live.backends_status())
        if (entry.is_object() && entry.value("name", "") == "Sennheiser") return entry;
    return Json::object();
}

Json config_answer(Live& live, const backends::SennSettings& s) {
    // The password itself never enters the answer, only whether one is set. "session" means the
    // credential store does not keep it beyond this run.
    return Json{{"ips", s.ips},
                {"v2_user", s.v2_user},
                {"has_pass", !s.password.empty()},
                {"backends", live.backends_status()},
                {"pass_kept", common::credential_store().persistent() ? "store" : "session"}};
}

}  // namespace

Response sennheiser_config_get(RouteContext& c) {
    // Reading takes the lock too, so it cannot fall between the file and credential writes of a
    // change in progress.
    std::lock_guard lock(g_senn_mutex);
    return json_answer(config_answer(c.live, backends::load_senn_cfg(c.state.folders.data)));
}

Response sennheiser_config_set(RouteContext& c) {
    // An over-long body would otherwise read as {}, which means "keep everything", and the client
    // would be told of success.
    if (c.body_over_limit()) return c.too_long();
    Json body = c.json_body();
    // Text that is not JSON arrives as {} and keeps the saved values; this throws for valid JSON
    // of another kind, such as a list.
    if (!body.is_object()) throw std::runtime_error("the settings must be a JSON object");
    std::lock_guard lock(g_senn_mutex);
    const auto& data = c.state.folders.data;
    // Loaded under the lock, because members missing from the body are filled from it and a
    // concurrent change would otherwise be overwritten.
    backends::SennSettings saved = backends::load_senn_cfg(data), next;
    next.ips = body.contains("ips") ? backends::senn_ips_from(body["ips"]) : saved.ips;
    std::string user = body.value("v2_user", Json()).is_string() ? common::trim(body["v2_user"].get<std::string>()) : "";
    // A blank user falls back to the saved one, then to "api": spaces sent while nothing is saved
    // give "api".
    next.v2_user = common::cut_chars(user.empty() ? (saved.v2_user.empty() ? "api" : saved.v2_user) : user, backends::SENN_MAX_USER);
    // An empty password means unchanged, as the page is never sent the current one to return. It
    // is not trimmed, since spaces can belong to it.
    std::string pass = body.value("v2_pass", Json()).is_string() ? body["v2_pass"].get<std::string>() : "";
    next.password = common::cut_chars(pass.empty() ? saved.password : pass, backends::SENN_MAX_PASS);
    backends::save_senn_cfg(data, next);
    // The backend is handed the data folder, not the new settings, so saving has to come first.
    // The ok below reports whether the backend runs.
    bool running = backends::reinit_sennheiser(c.live.live_client().get(), data);
    return json_answer(Json{{"ok", running ? 1 : 0}, {"backends", c.live.backends_status()}});
}

// Trusts the certificate a receiver now presents (after a factory reset it has a new one),
// then restarts the Sennheiser backend so the receiver is read again.
Response sennheiser_trust(RouteContext& c) {
    if (c.body_over_limit()) return c.too_long();
    Json body = c.json_body();
    std::string ip = body.is_object() && body.value("ip", Json()).is_string() ? body["ip"].get<std::string>() : "";
    std::lock_guard lock(g_senn_mutex);
    std::string presented;
    // The certificate comes from the backend's health record; the client names only the address.
    // An address with no listed change leaves this empty and nothing is trusted.
    for (const auto& e : senn_health(c.live).value("cert_changed", Json::array()))
        if (e.value("ip", "") == ip) presented = e.value("presented", "");
    if (presented.empty()) return json_answer(Json{{"ok", 0}, {"error", "No changed certificate is listed for that address"}});
    const auto& data = c.state.folders.data;
    auto certs = backends::load_senn_certs(data);
    // Replaces the entry for this address and keeps the others. It must be saved before the
    // restart, which gets only the data folder.
    certs[ip] = presented;
    if (!backends::save_senn_certs(data, certs)) return json_answer(Json{{"ok", 0}, {"error", "The certificate list could not be saved"}});
    bool running = backends::reinit_sennheiser(c.live.live_client().get(), data);
    return json_answer(Json{{"ok", running ? 1 : 0}, {"backends", c.live.backends_status()}});
}

Response sennheiser_diag(RouteContext& c) {
    const auto& data = c.state.folders.data;
    backends::SennSettings s;
    backends::SennCerts certs;
    {
        // Held for the loads alone: the probes below wait on the network, and a slow receiver
        // would otherwise block the settings routes.
        std::lock_guard lock(g_senn_mutex);
        s = backends::load_senn_cfg(data);
        certs = backends::load_senn_certs(data);
    }
    // Saved and discovered addresses are merged, so a receiver in both lists is probed once.
    std::set<std::string> addresses;
    for (const auto& ip : s.ips)
        if (!ip.empty()) addresses.insert(ip);
    for (const auto& ip : senn_health(c.live).value("found", Json::array()))
        if (ip.is_string() && !ip.get_ref<const std::string&>().empty()) addresses.insert(ip.get<std::string>());
    std::vector<std::string> probed(addresses.begin(), addresses.end());
    // The set sorts as text, so an address ending in .10 comes before one ending in .9. With
    // eleven addresses the first eight in that order are probed.
    if (probed.size() > DIAG_MAX_RECEIVERS) probed.resize(DIAG_MAX_RECEIVERS);
    const int port = backends::senn_options(s, data).v2_port;
    Json reports = Json::array();
    for (const auto& ip : probed) {
        // A receiver with no trusted certificate on record is probed with an empty one.
        auto trusted = certs.find(ip);
        reports.push_back(backends::sscv2_diag(ip, s.v2_user.empty() ? "api" : s.v2_user, s.password, port,
                                               trusted == certs.end() ? "" : trusted->second));
    }
    Json answer{{"ok", 1}, {"when", common::now_epoch()}, {"probed", probed}, {"reports", reports}};
    // Each run replaces the previous report in the data folder with the same content the client
    // gets.
    common::write_file_atomic(data / "senn_diag.json", answer.dump(2, ' ', false) + "\n");
    return json_answer(answer);
}

}  // namespace server::handlers
