// RF coordination against the real demo program, with small TV data files of the test's own in
// the data folder's tvdata override: the venue location and its occupied channels, the TV flags
// on the cards and backups, clear-frequency suggestions re-checked by brute force, and the
// simulated analyzer's planted interferer turning the lowest demo channel to "interference".
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// Stations around the test venue, ZIP 08540 at (40.0, -75.0), with the default 50-mile
// (80.5 km) radius and low-power stations left out: channels 16 and 20 are occupied there.
// Around (45.0, -75.0), about 556 km north, only channel 21 is.
constexpr const char* STATIONS_CSV =
    "callsign,service,rf_chan,lat,lon,erp_kw\n"
    "WAAA,DTV,20,40.05,-74.95,500\n"    // 7 km away
    "WBBB,DCA,16,40.30,-74.70,15\n"     // 42 km
    "WCCC,LPD,24,40.00,-75.00,3\n"      // low power: not counted
    "WDDD,DTV,21,45.00,-75.00,800\n"    // 556 km
    "WEEE,DTV,37,40.00,-75.00,100\n"    // above channel 36: never counted
    "WFFF,DTV,not-a-channel,40.0,-75.0,1\n";
constexpr const char* ZIPS_CSV = "zip,lat,lon\n8540,40.0,-75.0\n10001,40.75,-73.99\n";

// The demo rig's cards used here (the demo backend's fixed layout).
constexpr const char* LOWEST = "10.10.21.10:1";   // AD4D, 507.150 MHz, channel 20, always online
constexpr const char* KEYS = "10.10.19.78:1";     // ULXD4Q, 509.150 MHz, channel 20
constexpr const char* HOST = "10.10.22.30:1";     // SLXD4, 513.150 MHz, channel 21, offline a quarter of the time

void write_gzip(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    gzFile gz = gzopen(file.c_str(), "wb");
    ASSERT_NE(gz, nullptr) << file;
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

struct Venue {
    TempDir scratch;
    std::filesystem::path data = scratch.path() / "data";
    std::unique_ptr<ServerProcess> server;

    Venue() {
        write_gzip(data / "tvdata" / "tv_stations.csv.gz", STATIONS_CSV);
        write_gzip(data / "tvdata" / "zip_centroids.csv.gz", ZIPS_CSV);
        server = std::make_unique<ServerProcess>(ServerOptions{.data_dir = data});
        EXPECT_TRUE(server->wait_listening());
    }
    Json post(const std::string& target, const std::string& body = "") {
        HttpConnection c(server->port());
        auto r = c.request("POST", target, {}, body);
        return r ? common::parse_json(r->body) : Json();
    }
    Json get(const std::string& target) {
        auto r = http_request(server->port(), "GET", target);
        return r ? common::parse_json(r->body) : Json();
    }
};

// The channel record of a card key in a /status answer (null when absent).
Json card(const Json& status, const std::string& key) {
    auto colon = key.rfind(':');
    const Json& devices = status.value("devices", Json::object());
    auto dev = devices.find(key.substr(0, colon));
    if (dev == devices.end()) return nullptr;
    return dev->value("channels", Json::object()).value(key.substr(colon + 1), Json());
}

bool has_flag(const Json& ch, const std::string& flag) {
    const Json flags = ch.value("flags", Json::array());
    return std::find(flags.begin(), flags.end(), Json(flag)) != flags.end();
}

int64_t mhz_hz(double mhz) { return std::llround(mhz * 1e6); }

// Independent check of a suggestion, straight from the rules: the tuning plan of the card's
// band, the occupied channels as [low, high) holes, spacing to every carrier in use, and the
// third-order products 2a - b of the carriers (guarded only inside the span the plan leaves).
struct Plan {
    int64_t lo_hz, hi_hz, step_hz, spacing_hz, guard_hz;
};
// ULXD at 509.150 MHz: band G53 (the narrowest ULXD band holding it), 470.125-509.875 MHz,
// 25 kHz steps, 350 kHz carrier spacing, 75 kHz guard around third-order products.
constexpr Plan ULXD_G53{470'125'000, 509'875'000, 25'000, 350'000, 75'000};

struct Checker {
    Plan plan;
    int64_t current_hz;
    std::vector<int64_t> others;     // in use, without the current frequency
    std::vector<int64_t> carriers;   // others and the current frequency
    std::vector<int> occupied;
    int64_t range_lo = 0, range_hi = 0;   // where products count: the permitted span's ends

    Checker(Plan p, int64_t current, const std::vector<int64_t>& in_use, std::vector<int> occ)
        : plan(p), current_hz(current), occupied(std::move(occ)) {
        for (int64_t f : in_use)
            if (f != 0 && f != current) others.push_back(f);
        carriers = others;
        carriers.push_back(current);
        // Walk each end of the band inwards past any occupied channel covering it; a channel's
        // lower edge may still end the span.
        range_lo = plan.lo_hz;
        range_hi = plan.hi_hz;
        for (bool moved = true; moved;) {
            moved = false;
            for (int ch : occupied) {
                auto [lo, hi] = edges(ch);
                if (lo <= range_lo && range_lo < hi) range_lo = hi, moved = true;
                if (lo < range_hi && range_hi < hi) range_hi = lo, moved = true;
            }
        }
    }
    static std::pair<int64_t, int64_t> edges(int ch) {
        int64_t lo = 470'000'000 + static_cast<int64_t>(ch - 14) * 6'000'000;
        return {lo, lo + 6'000'000};
    }
    bool in_range(int64_t p) const { return p >= range_lo && p <= range_hi; }
    bool carrier_near(int64_t p) const {
        return std::any_of(carriers.begin(), carriers.end(), [&](int64_t c) { return std::llabs(c - p) <= plan.guard_hz; });
    }

    // "" when hz is a clear frequency, otherwise the rule it breaks.
    std::string fault(int64_t hz) const {
        if (hz % plan.step_hz != 0) return "off the grid";
        if (hz < plan.lo_hz || hz > plan.hi_hz || hz < 470'000'000 || hz > 608'000'000) return "outside the band";
        for (int ch : occupied) {
            auto [lo, hi] = edges(ch);
            if (hz >= lo && hz < hi) return "in TV channel " + std::to_string(ch);
        }
        for (int64_t c : carriers)
            if (std::llabs(hz - c) < plan.spacing_hz) return "too close to " + std::to_string(c);
        for (size_t i = 0; i < others.size(); ++i)
            for (size_t j = 0; j < others.size(); ++j) {
                if (i == j) continue;
                int64_t p = 2 * others[i] - others[j];
                if (in_range(p) && std::llabs(hz - p) <= plan.guard_hz) return "on the product " + std::to_string(p);
            }
        for (int64_t o : others)
            for (int64_t p : {2 * hz - o, 2 * o - hz})
                if (in_range(p) && carrier_near(p)) return "makes a product on a carrier at " + std::to_string(p);
        return "";
    }
};

// Polls /status until done(status) holds, at most 120 polls 0.25 s apart (the monitor's targets
// come from these polls); every answer is shown to each(status) as well.
template <class Done, class Each>
bool poll_status(Venue& v, Done done, Each each) {
    for (int i = 0; i < 120; ++i) {
        Json s = v.get("/status");
        each(s);
        if (done(s)) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

}  // namespace

TEST(RfTv, LocationMarksOccupiedChannelsOnCardsAndBackups) {
    Venue v;
    EXPECT_EQ(v.get("/location")["tv_available"], true);

    // By coordinates: only the far station counts, so only the 513.150 MHz card is in a channel.
    Json north = v.post("/location?lat=45.0&lon=-75.0");
    EXPECT_EQ(north["resolved"], true);
    EXPECT_EQ(north["occupied"], Json::array({21}));
    Json s = v.get("/status");
    EXPECT_EQ(s["tv_occupied"], Json::array({21}));
    EXPECT_EQ(card(s, HOST)["tv_occupied"], true);
    EXPECT_EQ(card(s, HOST)["tv_channel"], 21);
    EXPECT_FALSE(card(s, LOWEST).contains("tv_occupied"));
    EXPECT_FALSE(has_flag(card(s, LOWEST), "tv"));

    // By ZIP, typed with its leading zero while the file has lost it.
    Json venue = v.post("/location?zip=08540");
    EXPECT_EQ(venue["resolved"], true);
    EXPECT_EQ(venue["location"]["lat"], 40.0);
    EXPECT_EQ(venue["location"]["zip"], "08540");
    EXPECT_EQ(venue["occupied"], Json::array({16, 20}));
    EXPECT_EQ(v.get("/location")["occupied"], Json::array({16, 20}));

    Json backups = v.post("/backups", "485.000\n505.000\n");
    ASSERT_EQ(backups["backups"].size(), 2u);
    s = v.get("/status");
    EXPECT_EQ(s["tv_occupied"], Json::array({16, 20}));
    for (const char* key : {LOWEST, KEYS}) {
        Json ch = card(s, key);
        EXPECT_EQ(ch["tv_occupied"], true) << key;
        EXPECT_EQ(ch["tv_channel"], 20) << key;
        EXPECT_TRUE(has_flag(ch, "tv")) << key << " " << ch;
    }
    EXPECT_FALSE(card(s, HOST).contains("tv_occupied"));
    EXPECT_FALSE(has_flag(card(s, HOST), "tv"));
    const Json& list = s["backups"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["mhz"], 485.0);
    EXPECT_EQ(list[0]["tv_channel"], 16);   // inside channel 16: at risk whatever the air says
    EXPECT_EQ(list[0]["risk"], true);
    EXPECT_EQ(list[1]["tv_channel"], nullptr);

    // A ZIP that is not in the file leaves the venue unresolved and nothing occupied.
    Json unknown = v.post("/location?zip=99999");
    EXPECT_EQ(unknown["resolved"], false);
    EXPECT_EQ(unknown["occupied"], Json::array());
}

TEST(RfTv, SuggestionsForADemoCardPassAnIndependentCheck) {
    Venue v;
    EXPECT_EQ(v.get("/rf/suggest?key=" + std::string(KEYS)), common::parse_json(R"({"ok": false, "need_location": true})"));
    v.post("/location?zip=08540");
    v.post("/backups", "485.000\n505.000\n");

    // Everything on the air: the backups and every demo channel's frequency.
    std::vector<int64_t> in_use = {mhz_hz(485.0), mhz_hz(505.0)};
    Json s = v.get("/status");
    for (const auto& [ip, dev] : s["devices"].items())
        for (const auto& [n, ch] : dev["channels"].items())
            in_use.push_back(mhz_hz(std::stod(ch["frequency"].get<std::string>())));
    ASSERT_EQ(in_use.size(), 10u);

    Json answer = v.get("/rf/suggest?key=" + std::string(KEYS));
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["model"], "ULXD4Q");
    EXPECT_EQ(answer["current_mhz"], 509.15);
    EXPECT_EQ(answer["tv_channels"], Json::array({16, 20}));
    EXPECT_EQ(answer["profiled"], true);
    EXPECT_EQ(answer["disclaimer"], "Based on this system's Standard profile (US).");

    const Checker check(ULXD_G53, mhz_hz(509.15), in_use, {16, 20});
    struct Known { double mhz; const char* fault; };
    const Known known[] = {
        {470.110, "off the grid"},      {482.000, "in TV channel 16"},
        {505.300, "too close to"},      {502.850, "on the product"},   // 2 x 505.000 - 507.150
        {506.000, "in TV channel 20"},  {509.900, "outside the band"},
        {496.075, "makes a product"},   // 2 x 496.075 - 485.000 = 507.150
    };
    for (const auto& k : known) EXPECT_EQ(check.fault(mhz_hz(k.mhz)).rfind(k.fault, 0), 0u) << k.mhz;
    int clear = 0;   // the plan leaves room for far more than six
    for (int64_t hz = ULXD_G53.lo_hz; hz <= ULXD_G53.hi_hz; hz += ULXD_G53.step_hz) clear += check.fault(hz).empty();
    EXPECT_GT(clear, 6);

    const Json& got = answer["suggestions"];
    ASSERT_EQ(got.size(), 6u) << answer;
    std::vector<int64_t> taken;
    for (const auto& sug : got) {
        const int64_t hz = sug["hz"].get<int64_t>();
        EXPECT_DOUBLE_EQ(sug["mhz"].get<double>(), std::round(static_cast<double>(hz) / 1e3) / 1e3);
        EXPECT_EQ(check.fault(hz), "") << hz;
        for (int64_t t : taken) EXPECT_GE(std::llabs(hz - t), ULXD_G53.spacing_hz) << hz << " vs " << t;
        taken.push_back(hz);
    }
}

TEST(RfTv, LowestDemoChannelTurnsToInterferenceWhileBackupsStayQuiet) {
    Venue v;
    v.post("/backups", "485.000\n505.000\n");
    bool others_clear = true, backups_quiet = true, backups_measured = false;
    auto each = [&](const Json& s) {
        for (const auto& [ip, dev] : s["devices"].items())
            for (const auto& [n, ch] : dev["channels"].items()) {
                if (ip + ":" + n == LOWEST || !ch.contains("rf")) continue;
                if (ch["rf"]["risk"] != "clear") others_clear = false;
            }
        for (const auto& b : s["backups"]) {
            if (!b["why"].is_null()) backups_quiet = false;
            if (b["dbm"].is_number()) {
                backups_measured = true;
                if (b["dbm"].get<double>() > -80) backups_quiet = false;
            }
        }
    };
    auto interference = [](const Json& s) {
        Json ch = card(s, LOWEST);
        return ch.contains("rf") && ch["rf"]["risk"] == "interference" && has_flag(ch, "rfint");
    };
    ASSERT_TRUE(poll_status(v, interference, each)) << card(v.get("/status"), LOWEST);
    Json s = v.get("/status");
    EXPECT_EQ(s["rf_present"], true);
    EXPECT_EQ(s["rf_backend"], "simulated");
    const Json rf = card(s, LOWEST)["rf"];
    ASSERT_FALSE(rf["interferers"].empty()) << rf;
    EXPECT_NEAR(rf["interferers"][0]["offset_khz"].get<double>(), 180, 10);
    EXPECT_TRUE(others_clear);
    EXPECT_TRUE(backups_measured);
    EXPECT_TRUE(backups_quiet) << s["backups"];
}
