// The real program in live mode against fake Sennheiser receivers inside the test's private
// network namespace: SSC v1 and SSC v2 cards on the grid, a wrong password reported and
// mended from the settings route without a restart, a receiver whose certificate changed
// refused until it is trusted, identify routed to the owning receiver, and the password in no
// answer, log or file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backends/sennheiser_settings.h"
#include "common/json.h"
#include "common/settings_file.h"
#include "sim/rig.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

const std::string V1 = "10.77.41.21", V2 = "10.77.41.22";
const std::string OLD_PASS = "old-wrong-pass", PASS = "s3cret-dx-pass";

sim::RigConfig two_unit_rig() {
    std::string error;
    return sim::rig_from_json(Json::parse(R"({
      "sennheiser": [
        {"ip": "10.77.41.21", "protocol": "ssc1", "mdns": false,
         "channels": [{"name": "Lead Vox", "frequency_khz": 512345, "rf_dbm": -60, "quality": 92, "audio_dbfs": -12,
                       "gauge": 80, "lifetime": 240, "bat_type": "BA 61"},
                      {"name": "Back Vox", "frequency_khz": 514000, "rf_dbm": -70, "mute": true}]},
        {"ip": "10.77.41.22", "protocol": "ssc2", "password": "s3cret-dx-pass", "mdns": false, "model": "EW-DX EM 2",
         "serial": "4711",
         "channels": [{"name": "Vox 1", "frequency_khz": 542900, "rf_dbm": -62, "quality": 88, "audio_dbfs": -18},
                      {"name": "Vox 2", "frequency_khz": 543900}]}]})"),
                              error);
}

// Every answer the test reads goes through here, so none may carry a password.
std::vector<std::string> g_answers;

Json get(uint16_t port, const std::string& path) {
    auto r = http_request(port, "GET", path);
    if (!r) return Json::object();
    g_answers.push_back(r->body);
    Json j = common::parse_json(r->body);
    return j.is_object() ? j : Json::object();
}

Json post(uint16_t port, const std::string& path, const Json& body) {
    HttpConnection c(port);
    auto r = c.request("POST", path, {{"Content-Type", "application/json"}}, common::dump_json(body));
    if (!r) return Json::object();
    g_answers.push_back(r->body);
    Json j = common::parse_json(r->body);
    return j.is_object() ? j : Json::object();
}

Json senn_health(uint16_t port) {
    Json cfg = get(port, "/sennheiser/config");
    if (!cfg.is_object()) return Json::object();
    for (const auto& b : cfg.value("backends", Json::array()))
        if (b.value("name", "") == "Sennheiser") return b;
    return Json::object();
}

bool lists(const Json& health, const char* key, const std::string& ip) {
    for (const auto& e : health.value(key, Json::array()))
        if (e == ip || (e.is_object() && e.value("ip", "") == ip)) return true;
    return false;
}

Json device(uint16_t port, const std::string& ip) {
    Json devices = get(port, "/status").value("devices", Json::object());
    Json d = devices.is_object() ? devices.value(ip, Json()) : Json();
    return d.is_object() ? d : Json::object();
}

bool online_named(uint16_t port, const std::string& ip, const std::string& name) {
    Json d = device(port, ip);
    if (!d.is_object() || !d.value("online", false) || !d["channels"].is_object()) return false;
    return d["channels"].value("1", Json::object()).value("name", "") == name;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(SennheiserLive, CardsLoginCertificateAndIdentify) {
    for (const auto& a : {V1, V2})
        if (!add_loopback_address(a)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    sim::Rig rig(two_unit_rig());
    std::string error;
    ASSERT_TRUE(rig.start(error)) << error;

    TempDir data;
    // An old settings file with the password in the clear: it is used, then moved out.
    ASSERT_TRUE(common::write_settings(data.path() / backends::SENN_SETTINGS_FILE,
                                       Json{{"ips", Json::array({V1, V2})}, {"v2_user", "api"}, {"v2_pass", OLD_PASS}}));
    ServerProcess server({.args = {},
                          .env = {{"SHURE_IPS", "10.77.41.99"}, {"SENN_MDNS", "0"}, {"SENN_SSCV2_FAST", "0.2"},
                                  {"CUELARK_CREDENTIALS", "memory"}},
                          .data_dir = data.path()});
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    const uint16_t port = server.port();

    // SSC v1: both channels of the tree on the grid.
    ASSERT_TRUE(wait_until([&] { return online_named(port, V1, "Lead Vox"); }, 20s)) << get(port, "/status")["devices"].dump();
    Json v1 = device(port, V1);
    EXPECT_EQ(v1["vendor"], "Sennheiser");
    EXPECT_EQ(v1["channels"]["1"]["frequency"], "512.345 MHz");
    EXPECT_EQ(v1["channels"]["1"]["rf_level"], 80);
    EXPECT_EQ(v1["channels"]["1"]["battery"], 4);
    EXPECT_EQ(v1["channels"]["2"]["name"], "Back Vox");

    // SSC v2 with the wrong password: listed, no cards, and no more than one refusal a cycle.
    ASSERT_TRUE(wait_until([&] { return lists(senn_health(port), "bad_pass", V2); }, 20s)) << senn_health(port).dump();
    EXPECT_FALSE(device(port, V2).value("online", false));
    const int refused = rig.sennheiser().refused(V2);
    EXPECT_LE(refused, 2);
    // The next two refusals, timed as they come: the retry waits its 7 s, not the fast cycle.
    auto next_refusal = [&](int after) {
        EXPECT_TRUE(wait_until([&] { return rig.sennheiser().refused(V2) > after; }, 20s, 10ms)) << "never retried";
        return std::chrono::steady_clock::now();
    };
    const auto first = next_refusal(refused);
    const auto second = next_refusal(refused + 1);
    EXPECT_GE(second - first, 5s) << "retried before 7 s";

    // The right password, saved from the settings screen, takes effect without a restart.
    Json saved = post(port, "/sennheiser/config", Json{{"v2_pass", PASS}});
    EXPECT_EQ(saved["ok"], 1);
    ASSERT_TRUE(wait_until([&] { return online_named(port, V2, "Vox 1"); }, 20s)) << senn_health(port).dump();
    Json v2 = device(port, V2);
    EXPECT_EQ(v2["model"], "EW-DX EM 2");
    EXPECT_EQ(v2["channels"]["1"]["frequency"], "542.900 MHz");
    EXPECT_EQ(v2["channels"]["1"]["rf_dbm"], -62);
    EXPECT_EQ(v2["channels"]["2"]["name"], "Vox 2");
    EXPECT_FALSE(v2["channels"].contains("3"));
    EXPECT_FALSE(lists(senn_health(port), "bad_pass", V2));
    EXPECT_FALSE(v2.contains("fault"));
    Json cfg = get(port, "/sennheiser/config");
    EXPECT_EQ(cfg["has_pass"], true);
    EXPECT_EQ(cfg["ips"], Json::array({V1, V2}));
    // An empty password field keeps the stored password.
    EXPECT_EQ(post(port, "/sennheiser/config", Json{{"v2_pass", ""}, {"ips", V1 + ", " + V2}})["ok"], 1);
    ASSERT_TRUE(wait_until([&] { return senn_health(port).value("connected", 0) == 2 && online_named(port, V2, "Vox 1"); }, 20s));

    // Identify goes to the receiver that owns the card.
    EXPECT_EQ(post(port, "/identify?key=" + V1 + ":2", Json::object())["ok"], 1);
    EXPECT_EQ(post(port, "/identify?key=" + V2 + ":1", Json::object())["ok"], 1) << server.stderr_text() << server.stdout_text();
    EXPECT_TRUE(wait_until([&] { return rig.sennheiser().identifies(V1) >= 2; }, 3s));
    EXPECT_EQ(rig.sennheiser().identifies(V2), 1);

    // A new certificate (a factory reset): no login is sent to it until it is trusted.
    const std::string old_fp = rig.sennheiser().fingerprint(V2);
    rig.sennheiser().reset_certificate(V2);
    const std::string new_fp = rig.sennheiser().fingerprint(V2);
    ASSERT_NE(old_fp, new_fp);
    Json changed;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : senn_health(port).value("cert_changed", Json::array()))
            if (e.value("ip", "") == V2) changed = e;
        return changed.is_object();
    }, 20s));
    EXPECT_EQ(changed["trusted"], old_fp);
    EXPECT_EQ(changed["presented"], new_fp);
    EXPECT_TRUE(wait_until([&] { return !device(port, V2).value("online", true); }, 5s)) << device(port, V2).dump() << senn_health(port).dump();
    // The card says why, in words, with what to do.
    EXPECT_EQ(device(port, V2)["fault"], (Json{{"kind", "cert_changed"}, {"text", "certificate changed"},
                                               {"action", "trust the new certificate in Settings"}}));
    int refused_before = rig.sennheiser().refused(V2);
    EXPECT_EQ(post(port, "/sennheiser/trust", Json{{"ip", V2}})["ok"], 1);
    ASSERT_TRUE(wait_until([&] { return online_named(port, V2, "Vox 1"); }, 20s));
    EXPECT_FALSE(lists(senn_health(port), "cert_changed", V2));
    EXPECT_FALSE(device(port, V2).contains("fault")) << "trusted again: the fault is gone";

    // Network control switched off on the unit: the login is right, every request is refused.
    // The card says so and what to do, the password is not blamed, and it reads again once on.
    rig.sennheiser().forbid(V2, true);
    ASSERT_TRUE(wait_until([&] { return device(port, V2).contains("fault"); }, 20s)) << device(port, V2).dump();
    EXPECT_EQ(device(port, V2)["fault"]["kind"], "refuses_commands");
    EXPECT_FALSE(device(port, V2).value("online", true));
    EXPECT_FALSE(lists(senn_health(port), "bad_pass", V2));
    rig.sennheiser().forbid(V2, false);
    ASSERT_TRUE(wait_until([&] { return online_named(port, V2, "Vox 1") && !device(port, V2).contains("fault"); }, 30s))
        << device(port, V2).dump();
    EXPECT_EQ(rig.sennheiser().refused(V2), refused_before);

    // A settings body over the limit is refused whole and the connection closed.
    HttpConnection big(port);
    ASSERT_TRUE(big.send_raw("POST /sennheiser/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 200001\r\n\r\n"));
    EXPECT_NE(big.read_until_closed().find(" 413 "), std::string::npos);
    EXPECT_EQ(get(port, "/sennheiser/config")["ips"], Json::array({V1, V2}));

    // The diagnostics probe answers what each receiver says and keeps the report.
    Json diag = post(port, "/sennheiser/diag", Json::object());
    EXPECT_EQ(diag["ok"], 1);
    EXPECT_EQ(diag["probed"], Json::array({V1, V2}));
    ASSERT_EQ(diag["reports"].size(), 2u);
    EXPECT_EQ(diag["reports"][1]["results"][0]["status"], 200);
    EXPECT_TRUE(diag["reports"][1]["tls"].is_string()) << diag["reports"][1].dump();
    EXPECT_TRUE(std::filesystem::exists(data.path() / "senn_diag.json"));

    // The password is in no answer, no log and no file.
    server.stop();
    std::vector<std::string> places = g_answers;
    places.push_back(server.stdout_text());
    places.push_back(server.stderr_text());
    for (const auto& f : std::filesystem::recursive_directory_iterator(data.path()))
        if (f.is_regular_file()) places.push_back(slurp(f.path()));
    for (const auto& text : places) {
        EXPECT_EQ(text.find(PASS), std::string::npos) << text.substr(0, 300);
        EXPECT_EQ(text.find(OLD_PASS), std::string::npos) << text.substr(0, 300);
    }
}
