// The people on the cards, alert settings, the line check, history and RF routes against the
// real demo program.
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/server_process.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// Drives the people, alert, history and RF routes of a running program over HTTP and compares the
// answers with /status and with the files in its data folder. Each test builds its own Demo and so
// talks to its own process. A post opens a new connection per call, and a request without an
// answer becomes an empty reply or null JSON, which then fails the comparison that follows. The
// get helper parses the body whatever the status code. The constructor uses EXPECT because ASSERT
// cannot return from a constructor, so after a failed start the test body still runs.
struct Demo {
    ServerProcess server;
    Demo() { EXPECT_TRUE(server.wait_listening()); }
    HttpReply post(const std::string& target, const std::string& body = "") {
        HttpConnection c(server.port());
        auto r = c.request("POST", target, {}, body);
        return r ? *r : HttpReply{};
    }
    Json get(const std::string& target) {
        auto r = http_request(server.port(), "GET", target);
        return r ? common::parse_json(r->body) : Json();
    }
};

}  // namespace

TEST(People, LabelsColoursAndGroupsFollowTheirRules) {
    Demo d;
    std::string long_name(80, 'n');
    // Eighty letters are accepted, not refused; the name is cut to 60, as the status and file
    // checks below expect.
    EXPECT_EQ(d.post("/label?key=10.10.21.10:1&name=" + long_name).body, "{\"ok\":1}");
    EXPECT_EQ(d.post("/label?key=&name=x").status, 400);
    struct Case { const char* colour; int status; };
    // %23 decodes to '#'. Three and eight hex digits pass and two do not; a plain word passes, but
    // not one of 17 letters or the rgb() form. NONE comes last so that channel 2 ends without a
    // colour, whatever the rows before it stored.
    const Case colours[] = {{"%23abc", 200}, {"%23aabbccdd", 200}, {"teal", 200}, {"%23ab", 400},
                            {"rgb(1,2,3)", 400}, {"abcdefghijklmnopq", 400}, {"NONE", 200}};
    for (const auto& c : colours)
        EXPECT_EQ(d.post(std::string("/color?key=10.10.21.10:2&c=") + c.colour).status, c.status) << c.colour;
    EXPECT_EQ(d.post("/color?key=10.10.21.10:1&c=%23f5b301").body, "{\"ok\":1}");
    // The name decodes to "Brass <section>!"; the brackets and the exclamation mark are dropped,
    // the space stays.
    auto group = common::parse_json(d.post("/group?key=10.10.21.10:1&g=Brass%20%3Csection%3E!").body);
    EXPECT_EQ(group, common::parse_json(R"({"ok": 1, "groups": {"10.10.21.10:1": "Brass section"}})"));

    Json s = d.get("/status");
    EXPECT_EQ(s["labels"]["10.10.21.10:1"], std::string(60, 'n'));
    EXPECT_EQ(s["colors"], common::parse_json(R"({"10.10.21.10:1": "#f5b301"})"));   // "none" removed the other
    EXPECT_EQ(s["dirty"], true);
    EXPECT_GT(s["static_rev"].get<int>(), 1);
    // Read without waiting: the label has to be on disk by the time the requests after it are
    // answered.
    EXPECT_EQ(common::read_settings(d.server.data_dir() / "labels.json")["10.10.21.10:1"], std::string(60, 'n'));
}

// The name and the photo travel with the person, while the colour stays with the channel: red is
// set on channel 1 and is still there after Ana has moved to channel 2.
TEST(People, SwapExchangesNamesAndFacesButNotTheirTape) {
    Demo d;
    d.post("/label?key=10.10.21.10:1&name=Ana");
    d.post("/label?key=10.10.21.10:2&name=Ben");
    d.post("/color?key=10.10.21.10:1&c=red");
    ASSERT_EQ(d.post("/photo?key=10.10.21.10:1", "ANA-JPEG").body, "{\"ok\":1}");
    EXPECT_EQ(d.post("/swap?a=10.10.21.10:1&b=10.10.21.10:2").body, R"({"ok": 1})");
    Json s = d.get("/status");
    EXPECT_EQ(s["labels"]["10.10.21.10:1"], "Ben");
    EXPECT_EQ(s["labels"]["10.10.21.10:2"], "Ana");
    EXPECT_EQ(s["colors"]["10.10.21.10:1"], "red");
    EXPECT_EQ(http_request(d.server.port(), "GET", "/photo?key=10.10.21.10:2")->body, "ANA-JPEG");
    // Channel 2 had no upload to give back, so channel 1's file must be gone; a copy left behind
    // would show Ana on both cards. Dots and the colon of a key become underscores in the file
    // name.
    EXPECT_FALSE(std::filesystem::exists(d.server.data_dir() / "photos" / "10_10_21_10_1.jpg"));
    // A swap needs two different, non-empty keys; otherwise the answer is ok 0.
    EXPECT_EQ(d.post("/swap?a=10.10.21.10:1&b=10.10.21.10:1").body, R"({"ok": 0})");
    EXPECT_EQ(d.post("/swap?a=&b=10.10.21.10:1").body, R"({"ok": 0})");
}

TEST(People, PhotoUploadsAreBoundedAndClearable) {
    Demo d;
    HttpConnection c(d.server.port());
    // Sent raw because the announced length must differ from what follows. A program that waited
    // for the body would give no answer within the 3 s below.
    ASSERT_TRUE(c.send_raw("POST /photo?key=10.10.19.78:1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40000001\r\n\r\n"));
    std::string answer = c.read_until_closed(3s);   // refused without the body being sent
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_EQ(d.post("/photo?key=10.10.19.78:1").status, 413);   // no body at all
    EXPECT_EQ(d.post("/photo?key=..%2F..&clear=1").body, "{\"ok\":1}");   // becomes a safe key
    // The key decodes to "!!" and is still accepted, whereas the empty key on the next line gets
    // 400.
    EXPECT_EQ(d.post("/photo?key=%21%21&clear=1").status, 200);
    EXPECT_EQ(d.post("/photo?key=&clear=1").status, 400);
    ASSERT_EQ(d.post("/photo?key=10.10.19.78:1", std::string(1000, 'j')).body, "{\"ok\":1}");
    // In the photos map 1 stands for the demo face, so an upload has to show a larger number. The
    // thousand letters are no JPEG, yet they are stored.
    EXPECT_GT(d.get("/status")["photos"]["10_10_19_78_1"].get<int64_t>(), 1);
    EXPECT_EQ(d.post("/photo?key=10.10.19.78:1&clear=1").body, "{\"ok\":1}");
    EXPECT_EQ(d.get("/status")["photos"]["10_10_19_78_1"], 1);   // back to the demo face
    for (const auto& e : std::filesystem::directory_iterator(d.server.data_dir() / "photos"))
        EXPECT_NE(e.path().extension(), ".tmp");
}

TEST(Alerts, ThresholdsLineCheckAndNotificationSwitch) {
    Demo d;
    // Out-of-range values are pulled to the nearest limit: batt 900 becomes 100, backup_dbm -200
    // becomes -120, silence 0 becomes 1. The unparsable clip gives 95, and rf 30 is in range and
    // kept. Whole objects are compared, so an extra or absent key fails too.
    Json th = common::parse_json(d.post("/thresholds?rf=30&clip=abc&batt=900&backup_dbm=-200&silence=0&hold=999&health=150"
                                             "&audio_lost=9999&audio_lost_iem=-4").body);
    EXPECT_EQ(th, common::parse_json(R"({"rf": 30, "clip": 95, "batt": 100, "backup_dbm": -120, "silence": 1, "hold": 120,
                                         "health": 100, "audio_lost": 600, "audio_lost_iem": 0})"));
    EXPECT_EQ(d.get("/status")["thresholds"], th);
    EXPECT_EQ(common::read_settings(d.server.data_dir() / "thresholds.json"), th);

    // min_audio is limited like the thresholds: 500 becomes 100.
    Json started = common::parse_json(d.post("/linecheck/start?min_audio=500").body);
    EXPECT_EQ(started["ok"], 1);
    EXPECT_EQ(started["linecheck"]["active"], true);
    EXPECT_EQ(started["linecheck"]["min_audio"], 100);
    EXPECT_FALSE(started["linecheck"]["pending"].empty());
    Json stopped = common::parse_json(d.post("/linecheck/stop").body);
    EXPECT_EQ(stopped["linecheck"]["active"], false);
    EXPECT_EQ(stopped["linecheck"]["ended"]["how"], "manual");

    EXPECT_EQ(d.post("/notify/allow?on=0").body, R"({"ok": 1, "native_alerts": false})");
    EXPECT_EQ(d.get("/status")["native_alerts"], false);
}

TEST(History, RecordsTheDemoAndAnswersTimelineEventsAndCsv) {
    Demo d;
    Json timeline;
    // Up to 40 tries of 250 ms give the logger about 10 s, several ticks, to record a first point.
    for (int i = 0; i < 40 && !timeline.contains("10.10.21.10:1"); ++i) {   // the logger ticks every 2 s
        std::this_thread::sleep_for(250ms);
        timeline = d.get("/history?mins=5000");
    }
    ASSERT_TRUE(timeline.contains("10.10.21.10:1")) << timeline.dump();
    const Json& point = timeline["10.10.21.10:1"][0];
    for (const char* k : {"t", "rf", "af", "batt", "flags", "name"}) EXPECT_TRUE(point.contains(k)) << k;
    EXPECT_EQ(point["name"], "Vox 1");
    // A number below the range is raised to 1, while text that is no number falls back to 240.
    EXPECT_EQ(d.get("/eventlog?mins=0")["mins"], 1);
    EXPECT_EQ(d.get("/eventlog?mins=abc")["mins"], 240);
    auto csv = http_request(d.server.port(), "GET", "/history.csv?mins=10");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->header("content-disposition"), "attachment; filename=\"Cuelark-timeline.csv\"");
    EXPECT_FALSE(csv->header("cache-control"));
    // rfind with position 0 matches at the start only, so the header row must be the very first
    // bytes, CRLF included.
    EXPECT_EQ(csv->body.rfind("time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n", 0), 0u) << csv->body.substr(0, 200);
    EXPECT_NE(csv->body.find("10.10.21.10:1"), std::string::npos);
    EXPECT_EQ(std::stoul(*csv->header("content-length")), csv->body.size());
    auto events_csv = http_request(d.server.port(), "GET", "/eventlog?csv=1");
    EXPECT_EQ(events_csv->header("content-disposition"), "attachment; filename=\"Cuelark-events.csv\"");
}

TEST(Rf, ScanSuggestBackupsAndLocation) {
    Demo d;
    Json scan = d.get("/rf/scan");
    for (const char* k : {"present", "band", "tv", "tv_available", "location_set"}) EXPECT_TRUE(scan.contains(k)) << k;
    // The band is given in Hz here; the refusal text below names the same limits in MHz.
    EXPECT_EQ(scan["band"], Json::array({470000000, 608000000}));
    EXPECT_EQ(scan["tv_available"], true);   // the station list ships with the program

    // One bad line does not spoil the list: 518.4 is stored as a number, and 9999 comes back under
    // refused with its text and the reason.
    Json list = common::parse_json(d.post("/backups", "518.4\n520.000\n9999\n").body);
    EXPECT_EQ(list["backups"][0]["mhz"], 518.4);
    EXPECT_EQ(list["refused"], common::parse_json(R"([{"text": "9999", "why": "outside 470.000-608.000 MHz"}])"));
    EXPECT_EQ(d.get("/backups")["backups"], list["backups"]);
    Json s = d.get("/status");
    ASSERT_FALSE(s["backups"].empty());
    EXPECT_EQ(s["backups"][0]["mhz"], 518.4);
    for (const char* k : {"mhz", "risk", "why", "dbm", "tv_channel"}) EXPECT_TRUE(s["backups"][0].contains(k)) << k;
    EXPECT_EQ(d.post("/backups?clear=1").body, R"({"backups": []})");

    // For a known channel only the presence of ok is checked, not its value; an unknown channel
    // must get false.
    Json suggest = d.get("/rf/suggest?key=10.10.19.78:1");
    EXPECT_TRUE(suggest.contains("ok"));
    EXPECT_EQ(d.get("/rf/suggest?key=10.9.9.9:1")["ok"], false);

    Json loc = common::parse_json(d.post("/location?lat=40.7128&lon=-74.006").body);
    EXPECT_EQ(loc["resolved"], true);
    EXPECT_EQ(loc["location"]["lat"], 40.7128);
    EXPECT_EQ(common::parse_json(d.post("/location?clear=1").body)["resolved"], false);
    EXPECT_EQ(common::parse_json(d.post("/country?country=gb").body)["country"]["country"], "GB");
    // A country outside the table is refused with the ones there are, and the stored one stays.
    auto unsupported = d.post("/country?country=DE");
    EXPECT_EQ(unsupported.status, 400);
    EXPECT_EQ(unsupported.body, R"({"ok": 0, "error": "Country \"DE\" is not supported: choose one of US, CA, AU, GB, EU, JP.", )"
                                R"("supported": ["US", "CA", "AU", "GB", "EU", "JP"]})");
    // Still GB, the upper-case form of the gb sent earlier, so the refused request changed
    // nothing.
    EXPECT_EQ(d.get("/location")["location"]["country"], "GB");
    Json prefs = common::parse_json(d.post("/tv/prefs?unit=km&distance=900&low_power=1").body);
    // A distance of 900 km is limited to a radius of 500.
    EXPECT_EQ(prefs["radius_km"], 500.0);
    EXPECT_EQ(prefs["low_power"], true);
    EXPECT_EQ(d.post("/hd?on=1").body, R"({"ok": 1, "hd": true})");
    EXPECT_EQ(d.get("/location")["location"]["hd"], true);
}
