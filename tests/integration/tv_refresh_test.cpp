// The TV data refresh against a stand-in TV Query service over HTTPS on 127.0.0.1, with a
// certificate from a throw-away authority made for the test.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/settings_file.h"
#include "common/subprocess.h"
#include "rf/tvlookup.h"
#include "rf/tvupdate.h"
#include "sim/fcc_service.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the refresh at three levels against a local HTTPS service: rf::refresh called directly,
// TvUpdater running it in the background for a TvLookup, and the real program driven over HTTP.
// FakeFcc prepares each test by having openssl create an authority and a server certificate,
// starting the service with them and pointing the refresh options at it. A test then loads one
// station list per jurisdiction, and must do so before the refresh starts. Expected row counts,
// channels and progress figures all follow from how serve_stations spreads the stations over the
// 56 jurisdictions.
bool openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::run_program(argv, {.limit = std::chrono::milliseconds{30'000}}).ok();
}

// A line as the service lists a full-power station, near 40 N 100 W.
std::string station_line(const std::string& call, int channel, int i, const std::string& service = "DTV") {
    // Only the latitude minutes depend on i, so stations stay between 40 and 41 degrees north: i =
    // 0 gives 40.0 and i = 75 gives 40 degrees 15 minutes, or 40.25. The longitude is fixed at 100
    // west.
    return "|" + call + "|-|" + service + "|" + std::to_string(channel) + "|DA|-|-|-|LIC|CITY|XX|US|APP|10.  kW|-|0|-|1|N|40|" +
           std::to_string(i % 60) + "|0.0|W|100|0|0.0|SITE\n";
}

// GoogleTest builds a new object for each test, so no test sees another's files, lists or request
// counts. dir comes first because ca and out are initialised from it, and it is destroyed last,
// after the service.
struct FakeFcc : ::testing::Test {
    support::TempDir dir;
    fs::path ca = dir.path() / "ca.pem";
    std::unique_ptr<sim::FccService> service;
    rf::RefreshOptions options;
    // rf::refresh is given this folder itself, while TvUpdater and TvLookup are given its parent
    // and use the tvdata folder inside.
    fs::path out = dir.path() / "data" / "tvdata";

    // The order is forced by the files: the authority must exist before it can sign, and the
    // signed certificate before the service can start. A fatal failure here keeps the test body
    // from running.
    void SetUp() override {
        const std::string d = dir.path().string() + "/";
        support::write_text(dir.path() / "server.ext",
                            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        // A self-signed authority. With -nodes the key is stored without a passphrase, so openssl
        // never stops to prompt for one.
        ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Test FCC CA"}));
        ASSERT_TRUE(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                             d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"}));
        ASSERT_TRUE(openssl({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                             "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "server.ext"}));
        service = std::make_unique<sim::FccService>(d + "server.pem", d + "server.key");
        std::string error;
        ASSERT_TRUE(service->start(error)) << error;
        options.source = {service->base_url(), ca.string()};
        // No pause between jurisdictions and a very short retry delay, so 56 requests or three
        // failed tries take little time.
        options.pace = 0ms;
        options.retry_base = 5ms;
        options.timeout = 10'000ms;
    }

    // count stations over all jurisdictions, the first jurisdiction taking what does not
    // divide evenly; every list also repeats its first station, which counts once. extra: more
    // lines for the last jurisdiction's list.
    void serve_stations(size_t count, const std::string& extra = "") {
        // For 560 stations each is 10. For 499 it is 8, and the first jurisdiction takes 499 - 8 *
        // 55 = 59.
        const size_t n = rf::JURISDICTIONS.size(), each = count / n;
        for (size_t j = 0; j < n; ++j) {
            std::string body;
            const size_t here = j == 0 ? count - each * (n - 1) : each;
            for (size_t i = 0; i < here; ++i) body += station_line(std::string("W") + rf::JURISDICTIONS[j] + std::to_string(i), 14 + static_cast<int>(i % 23), static_cast<int>(i));
            if (here) body += station_line(std::string("W") + rf::JURISDICTIONS[j] + "0", 14, 0);
            // This station is in every list but adds nothing to the expected row counts. Its LPT
            // service alone is not the reason, since K31LP has the same one and is counted in the
            // updater test.
            body += "|K02LH-D|-|LPT|2|DA|-|-|-|LIC|X|WY|US|ID|0.04 kW|-|0|-|1|N|44|0|0|W|109|0|0|S\n";
            if (j + 1 == n) body += extra;
            service->set_list(rf::JURISDICTIONS[j], body);
        }
    }

    // The station file is plain text and not gzip; the tests only compare its bytes and never
    // parse it.
    void put_old_files() {
        fs::create_directories(out);
        support::write_text(out / rf::STATIONS_FILE, "old stations");
        support::write_text(out / rf::META_FILE, "{\"build_date\": \"2020-01-01\"}");
    }
    void expect_old_files() {
        EXPECT_EQ(common::read_file(out / rf::STATIONS_FILE), std::optional<std::string>("old stations"));
        EXPECT_EQ(common::read_file(out / rf::META_FILE), std::optional<std::string>("{\"build_date\": \"2020-01-01\"}"));
    }
};

// If nothing is thrown, the returned text matches no expected message, so a refresh that wrongly
// succeeds fails the comparison.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(FakeFcc, RefreshWritesEveryJurisdictionsStations) {
    serve_stations(560);
    put_old_files();
    std::vector<std::string> seen;
    // The index starts at 0 and equals the number of codes reported so far, which also proves that
    // none is skipped or repeated.
    Json meta = rf::refresh(out, [&](int i, int total, const std::string& code) {
        EXPECT_EQ(i, static_cast<int>(seen.size()));
        EXPECT_EQ(total, 56);
        seen.push_back(code);
    }, options);
    EXPECT_EQ(seen, std::vector<std::string>(rf::JURISDICTIONS.begin(), rf::JURISDICTIONS.end()));
    EXPECT_EQ(meta["rows"], 560);
    EXPECT_EQ(meta["source"], "FCC TV Query (in-app update)");
    EXPECT_EQ(meta["build_date"].get<std::string>().size(), 10u);
    EXPECT_EQ(common::read_settings(out / rf::META_FILE), meta);
    EXPECT_FALSE(fs::exists(out / (std::string(rf::STATIONS_FILE) + ".tmp")));
    auto text = rf::read_gzip_file(out / rf::STATIONS_FILE);
    ASSERT_TRUE(text);
    // rfind with position 0 is a starts-with test. The first row is station 0 of AL, and its
    // power, written "10.  kW" in the list, becomes 10.0. Lines end in CR LF.
    EXPECT_EQ(text->rfind("callsign,service,rf_chan,lat,lon,erp_kw\r\nWAL0,DTV,14,40.0,-100.0,10.0\r\n", 0), 0u);
    EXPECT_EQ(rf::parse_stations_csv(*text).size(), 560u);
    EXPECT_EQ(service->requests("MP"), 1);
}

TEST_F(FakeFcc, TooFewStationsLeaveTheFilesAlone) {
    serve_stations(499);
    put_old_files();
    EXPECT_EQ(error_of([&] { rf::refresh(out, {}, options); }),
              "FCC returned only 499 stations - refusing to overwrite");
    expect_old_files();
}

TEST_F(FakeFcc, AJurisdictionFailingThreeTimesStopsTheRefresh) {
    serve_stations(560);
    put_old_files();
    service->set_failing("TX", true);
    EXPECT_EQ(error_of([&] { rf::refresh(out, {}, options); }), "FCC fetch failed for TX: HTTP 503");
    // The first try and two retries; the message above carries the status of the failure.
    EXPECT_EQ(service->requests("TX"), 3);
    EXPECT_EQ(service->requests("UT"), 0);   // nothing after the failed one
    expect_old_files();

    // A server whose certificate nobody vouches for is never talked to.
    options.source.extra_ca_file.clear();
    // One jurisdiction is enough here, and AL was not set to fail, so the error can only come from
    // the connection.
    options.jurisdictions = {"AL"};
    std::string error = error_of([&] { rf::refresh(out, {}, options); });
    // The wording after the prefix belongs to the TLS library, so only the word "certificate" is
    // looked for.
    EXPECT_EQ(error.rfind("FCC fetch failed for AL: ", 0), 0u) << error;
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

// Returns void because ASSERT_TRUE needs that; a failed open leaves this helper but not the
// calling test. The folder must already exist.
void write_gzip(const fs::path& file, const std::string& text) {
    gzFile gz = gzopen(file.c_str(), "wb");
    ASSERT_TRUE(gz);
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
}

TEST_F(FakeFcc, UpdaterReportsProgressAndTheLookupTakesTheNewData) {
    // Older data lists stations under older codes: a full-power one on 30, a low-power one on 31.
    serve_stations(560, station_line("WOLD", 30, 1, "DT") + station_line("K31LP", 31, 2, "LPT"));
    fs::create_directories(dir.path() / "res" / "tvdata");
    // The resources hold the ZIP table but no stations, so the lookup cannot work until the
    // refresh has delivered some.
    write_gzip(dir.path() / "res" / "tvdata" / rf::ZIPS_FILE, "zip,lat,lon\n69001,40.0,-100.0\n");
    rf::TvLookup lookup(dir.path() / "res");
    lookup.set_override_dir(dir.path() / "data");
    EXPECT_FALSE(lookup.available());   // no station file shipped

    // With 56 jurisdictions this stretches the run to roughly 0.28 s, long enough for the checks
    // just after start to find it running.
    options.pace = 5ms;
    rf::TvUpdater updater(dir.path() / "data", lookup, options);
    EXPECT_EQ(common::dump_json(updater.status()),
              "{\"running\": false, \"done\": 0, \"total\": 0, \"state\": \"\", \"error\": null, \"finished\": null}");
    ASSERT_TRUE(updater.start());
    EXPECT_FALSE(updater.start());   // one at a time
    EXPECT_EQ(updater.status()["running"], true);
    // Passing the deadline only ends the loop; the check of the state afterwards reports a run
    // that hangs.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (updater.status()["running"] == true && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    Json done = updater.status();
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["done"], 56);
    EXPECT_EQ(done["total"], 56);
    EXPECT_EQ(done["error"], nullptr);
    // 560 spread stations plus WOLD and K31LP from the last jurisdiction's extra lines.
    EXPECT_EQ(done["finished"]["rows"], 562);
    EXPECT_TRUE(lookup.available());
    EXPECT_EQ(lookup.data_meta(), done["finished"]);
    // Ten stations per jurisdiction on channels 14-23, all within reach of the ZIP, and the
    // older codes' stations.
    EXPECT_EQ(lookup.active_channels(std::nullopt, std::nullopt, "69001"),
              (std::vector<int>{14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 30}));
    // The second argument lets low-power stations count, which adds channel 31 from K31LP to the
    // list.
    lookup.set_tv_prefs(nullptr, true);
    EXPECT_EQ(lookup.active_channels(std::nullopt, std::nullopt, "69001"),
              (std::vector<int>{14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 30, 31}));

    // A failed run says why and keeps the last success's record.
    service->set_failing("AK", true);
    ASSERT_TRUE(updater.start());
    deadline = std::chrono::steady_clock::now() + 30s;
    while (updater.status()["running"] == true && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    Json failed = updater.status();
    EXPECT_EQ(failed["state"], "error");
    EXPECT_EQ(failed["error"], "FCC fetch failed for AK: HTTP 503");
    // AL comes first and succeeds, AK is second and fails, so one jurisdiction is done.
    EXPECT_EQ(failed["done"], 1);
    EXPECT_EQ(failed["finished"], done["finished"]);
}

}  // namespace

// Through the real program: a paired phone starts the refresh, every page can follow its
// progress, and the new station data is what the host then uses.
TEST_F(FakeFcc, TheProgramRefreshesOnRequestAndReportsProgress) {
    serve_stations(560);
    support::ServerOptions server_options;
    // The program runs as its own process, so the service address and the authority reach it
    // through the environment and not through options.
    server_options.env = {{"CUELARK_FCC_BASE", service->base_url()}, {"CUELARK_FCC_CA", ca.string()}};
    support::ServerProcess server(server_options);
    ASSERT_TRUE(server.wait_listening());
    auto tv_status = [&] {
        auto r = support::http_request(server.port(), "GET", "/tv/status");
        return r ? common::parse_json(r->body) : Json();
    };
    Json before = tv_status();
    EXPECT_EQ(before["available"], true);   // the shipped data
    EXPECT_EQ(before["update"]["running"], false);

    support::HttpConnection c(server.port());
    auto started = c.request("POST", "/tv/update", {}, "");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->body, "{\"running\": true}");
    auto again = c.request("POST", "/tv/update", {}, "");   // one refresh at a time
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "{\"running\": true}");

    // -1 means no reading yet, so the first value seen does not count as progress.
    int last_done = -1;
    bool moved = false;
    Json s;
    // At most 1200 readings 100 ms apart, which caps the wait at about two minutes.
    for (int i = 0; i < 1200; ++i) {   // 56 jurisdictions at the service's pace: well under a minute
        s = tv_status();
        int done = s["update"].value("done", 0);
        if (last_done >= 0 && done > last_done) moved = true;
        last_done = done;
        // A state of "starting" is not taken for the end, even if running still reads false.
        if (s["update"]["running"] == false && s["update"]["state"] != "starting") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(moved) << "the progress goes up while it runs";
    EXPECT_EQ(s["update"]["state"], "done") << s.dump();
    EXPECT_EQ(s["update"]["done"], 56);
    EXPECT_EQ(s["meta"]["rows"], 560);
    EXPECT_EQ(s["meta"]["source"], "FCC TV Query (in-app update)");
    EXPECT_TRUE(fs::exists(server.data_dir() / "tvdata" / rf::STATIONS_FILE));
    // Both POSTs were answered alike, so the request count is what shows that the second one
    // started no other refresh.
    EXPECT_EQ(service->requests("AL"), 1);
}
