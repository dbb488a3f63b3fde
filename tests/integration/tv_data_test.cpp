// The US TV station list that ships with the program: the converter from the FCC's raw table
// (scripts/build-tv-stations, run on small fixtures), and a fresh install whose venue, given by
// ZIP, gets its local TV channels flagged and avoided with no data of its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace support;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_gzip(const fs::path& file) {
    gzFile gz = gzopen(file.c_str(), "rb");
    if (!gz) return std::nullopt;
    std::string out;
    char buf[1 << 15];
    int n = 0;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    if (gzclose(gz) != Z_OK || n < 0) return std::nullopt;
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

constexpr const char* RAW_HEADER = "\xEF\xBB\xBF" "FacID,Site,Call,Ch,PC,City,St,Lat,Lon,RCAMSL,HAAT,ERP,DA,AntID,Az\n";

// Runs the converter on raw text into its own output folder; the exit status.
struct Conversion {
    TempDir dir;
    fs::path out = dir.path() / "tvdata";
    int status = -1;

    explicit Conversion(const std::string& raw, const std::string& meta = "") {
        write_text(dir.path() / "raw.csv", raw);
        if (!meta.empty()) write_text(out / "meta.json", meta);
        const std::string cmd = "node '" + (fs::path(CUELARK_SOURCE_DIR) / "scripts" / "build-tv-stations").string() +
                                "' '" + (dir.path() / "raw.csv").string() + "' '" + out.string() + "' >'" +
                                (dir.path() / "log.txt").string() + "' 2>&1";
        status = std::system(cmd.c_str());
    }
    std::vector<std::string> rows() const {
        auto text = read_gzip(out / "tv_stations.csv.gz");
        return text ? lines_of(*text) : std::vector<std::string>{};
    }
    Json meta() const {
        std::ifstream in(out / "meta.json");
        std::stringstream s;
        s << in.rdbuf();
        return common::parse_json(s.str());
    }
};

TEST(TvStationConverter, PositionsAndServicesFromTheRawTable) {
    struct Case {
        const char* raw;    // one row of the FCC table
        const char* want;   // its row in the station list
    };
    const Case cases[] = {
        // Packed degrees-minutes-seconds, west of Greenwich.
        {"21488,,KYES-TV,5,5,ANCHORAGE,AK,612009,1493055,614.5,277,15,DA,93311,0",
         "KYES-TV,DTV,5,61.335833,-149.515278,15"},
        // Guam lies east; its rows carry a minus sign, which does not make it west.
        {"25511,,KGTF,12,12,AGANA,GU,132922,-1451014,242,177.8,54.7,DA,84977,0",
         "KGTF,DTV,12,13.489444,145.170556,54.7"},
        {"1,,KSPN,20,20,SAIPAN,MP,151100,1454500,1,1,2.5,ND,,", "KSPN,DTV,20,15.183333,145.75,2.5"},
        // Sixty seconds is the next minute.
        {"2784,,KTHV,12,12,LITTLE ROCK,AR,344757,922960,1,1,55,DA,1,0", "KTHV,DTV,12,34.799167,-92.5,55"},
        // Class A, quoted city with a comma; low power and translators.
        {"52888,,KDJT-CD,33,33,\"SALINAS/MONTEREY,ETC\",CA,364523,1213009,1019.8,0,8.97,DA,118353,0",
         "KDJT-CD,DCA,33,36.756389,-121.5025,8.97"},
        {"52420,,KHMF-CA,14,14,BENTONVILLE,AR,362337,941058,476.1,0,10.1,DA,120583,0",
         "KHMF-CA,DCA,14,36.393611,-94.182778,10.1"},
        {"38585,,KLMB-LP,36,23,EL DORADO,AR,331222,923914,138,0,0.158,DA,19128,10",
         "KLMB-LP,LPD,36,33.206111,-92.653889,0.158"},
        {"24257,,W47EI-D,16,47,BIRMINGHAM,AL,332903,864835,400.8,0,7.83,DA,108294,305",
         "W47EI-D,LPD,16,33.484167,-86.809722,7.83"},
        {"3,,WTST-LD,22,22,X,WY,440000,1080000,1,1,0.5,ND,,", "WTST-LD,LPD,22,44,-108,0.5"},
        // Full power with a -DT suffix, and one site of a station transmitting from several.
        {"5,,WSTE-DT,7,7,PONCE,PR,180400,0663600,1,1,3.2,ND,,", "WSTE-DT,DTV,7,18.066667,-66.6,3.2"},
        {"6,2,KRBK,22,22,OSAGE BEACH,MO,374910,924453,1,1,52.3,DA,1,0", "KRBK,DTS,22,37.819444,-92.748056,52.3"},
    };
    std::string raw = RAW_HEADER;
    for (const auto& c : cases) raw += std::string(c.raw) + "\n";
    Conversion run(raw);
    ASSERT_EQ(run.status, 0);
    auto rows = run.rows();
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    EXPECT_EQ(rows[0], "callsign,service,rf_chan,lat,lon,erp_kw");
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[i + 1], cases[i].want) << cases[i].raw;
}

TEST(TvStationConverter, ProvenanceKeepsTheOtherKeys) {
    Conversion run(std::string(RAW_HEADER) + "21488,,KYES-TV,5,5,ANCHORAGE,AK,612009,1493055,614.5,277,15,DA,93311,0\n",
                   R"({"build_date": "2020-01-01", "source": "old", "zip_rows": 33791})");
    ASSERT_EQ(run.status, 0);
    Json meta = run.meta();
    EXPECT_EQ(meta["zip_rows"], 33791);
    EXPECT_EQ(meta["rows"], 1);
    EXPECT_EQ(meta["build_date"], "2017-04-13");   // the age of the data, not of the conversion
    EXPECT_NE(meta["source"], "old");
}

TEST(TvStationConverter, UnreadableRowStopsTheConversionAndWritesNothing) {
    const char* bad[] = {
        "1,,KBAD,x,5,CITY,AK,612009,1493055,1,1,15,DA,1,0",       // channel
        "1,,KBAD,5,5,CITY,AK,61209,14930A5,1,1,15,DA,1,0",        // not digits
        "1,,KBAD,5,5,CITY,AK,616009,1493055,1,1,15,DA,1,0",       // 60 minutes
        "1,,KBAD,5,5,CITY,AK,612009,1493061,1,1,15,DA,1,0",       // 61 seconds
        "1,,KBAD,5,5,CITY,AK,952009,1493055,1,1,15,DA,1,0",       // past the pole
        "1,,,5,5,CITY,AK,612009,1493055,1,1,15,DA,1,0",           // no call sign
    };
    for (const char* row : bad) {
        Conversion run(std::string(RAW_HEADER) + "21488,,KYES-TV,5,5,ANCHORAGE,AK,612009,1493055,614.5,277,15,DA,93311,0\n" +
                       row + "\n");
        EXPECT_NE(run.status, 0) << row;
        EXPECT_FALSE(fs::exists(run.out / "tv_stations.csv.gz")) << row;
        EXPECT_FALSE(fs::exists(run.out / "meta.json")) << row;
    }
    Conversion headless("Call,Ch,St,Lat,Lon\nKYES-TV,5,AK,612009,1493055\n");
    EXPECT_NE(headless.status, 0);
}

// The shipped list as the program's resources hold it.
TEST(ShippedTvData, StationListAndItsProvenanceAgree) {
    auto text = read_gzip(build_dir() / "tvdata" / "tv_stations.csv.gz");
    ASSERT_TRUE(text);
    auto rows = lines_of(*text);
    ASSERT_GT(rows.size(), 2000u);
    EXPECT_EQ(rows[0], "callsign,service,rf_chan,lat,lon,erp_kw");
    std::ifstream in(build_dir() / "tvdata" / "meta.json");
    std::stringstream s;
    s << in.rdbuf();
    Json meta = common::parse_json(s.str());
    EXPECT_EQ(meta["rows"], rows.size() - 1);
    EXPECT_EQ(meta["build_date"].get<std::string>().size(), 10u);   // year-month-day
    EXPECT_TRUE(meta.contains("zip_rows"));
}

// Nashville (ZIP 37203) with the default 50-mile radius, full-power and Class A stations only:
// worked out from the raw table on its own.
const Json NASHVILLE = Json::array({16, 20, 21, 25, 27, 30, 32, 33, 36});
constexpr const char* KEYS = "10.10.19.78:1";   // ULXD4Q, 509.150 MHz: channel 20
constexpr const char* SAX = "10.10.20.40:2";    // P10T, 562.400 MHz: channel 29

Json card(const Json& status, const std::string& key) {
    auto colon = key.rfind(':');
    return status["devices"][key.substr(0, colon)]["channels"][key.substr(colon + 1)];
}

TEST(ShippedTvData, FreshInstallAvoidsTheVenuesTvChannels) {
    ServerProcess server;   // an empty data folder: no station data of its own
    ASSERT_TRUE(server.wait_listening());
    auto get = [&](const std::string& target) {
        auto r = http_request(server.port(), "GET", target);
        return r ? common::parse_json(r->body) : Json();
    };
    EXPECT_EQ(get("/location")["tv_available"], true);
    EXPECT_EQ(get("/rf/scan")["tv_available"], true);
    EXPECT_EQ(get("/rf/suggest?key=" + std::string(KEYS)), common::parse_json(R"({"ok": false, "need_location": true})"));

    HttpConnection c(server.port());
    auto set = c.request("POST", "/location?zip=37203", {}, "");
    ASSERT_TRUE(set);
    Json venue = common::parse_json(set->body);
    EXPECT_EQ(venue["resolved"], true);
    EXPECT_EQ(venue["occupied"], NASHVILLE);

    Json status = get("/status");
    EXPECT_EQ(card(status, KEYS)["tv_occupied"], true);
    EXPECT_EQ(card(status, KEYS)["tv_channel"], 20);
    EXPECT_FALSE(card(status, SAX).contains("tv_occupied"));
    Json scan = get("/rf/scan");
    ASSERT_EQ(scan["tv"].size(), NASHVILLE.size());
    EXPECT_EQ(scan["tv"][0], common::parse_json(R"({"ch": 16, "lo": 482000000, "hi": 488000000})"));

    Json answer = get("/rf/suggest?key=" + std::string(KEYS));
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["tv_channels"], NASHVILLE);
    ASSERT_FALSE(answer["suggestions"].empty()) << answer;
    for (const auto& sug : answer["suggestions"]) {
        const int64_t hz = sug["hz"].get<int64_t>();
        ASSERT_GE(hz, 470'000'000);
        ASSERT_LT(hz, 608'000'000);
        const int channel = static_cast<int>(14 + (hz - 470'000'000) / 6'000'000);
        EXPECT_EQ(std::count(NASHVILLE.begin(), NASHVILLE.end(), Json(channel)), 0) << hz << " is in channel " << channel;
    }
}

}  // namespace
