#include "rf/tvlookup.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>

#include "rf/location.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

// The ASSERT macros need a void function and leave only this helper, so a caller runs on after a
// failure here. The result of gzclose is checked because closing writes out the rest of the
// compressed data.
void write_gz(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    gzFile gz = gzopen(file.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

// The distances in the table count from this point. WCCC, 0.3 degrees north, is about 33 km away
// and the farthest station inside the default radius; WIII, at about 111 km, is outside it.
constexpr double VENUE_LAT = 40.0, VENUE_LON = -75.0;

// Stations around the venue: 0.1 degrees of latitude is about 11 km, 1 degree about 111 km.
const char* STATIONS =
    "callsign,service,rf_chan,lat,lon,erp_kw\r\n"
    "WAAA,DTV,20,40.1,-75.0,500\r\n"
    "WBBB,dts,21,40.2,-75.0,10\r\n"          // service read in upper case
    "WCCC,DCA,22,40.3,-75.0,1\r\n"
    "WDDD,LPD,23,40.1,-75.1,0.1\r\n"
    "WEEE,DRT,24,40.1,-74.9,0.1\r\n"
    "WFFF,LPT,25,40.1,-75.0,0.1\r\n"          // older code of a low-power station
    "WOOO,DT,29,40.1,-75.0,50\r\n"            // older code of a full-power station
    "WPPP,XYZ,31,40.1,-75.0,50\r\n"           // not a station's code
    "WGGG,DTV,13,40.0,-75.0,100\r\n"          // outside 14-36
    "WHHH,DTV,37,40.0,-75.0,100\r\n"
    "WIII,DTV,30,41.0,-75.0,100\r\n"          // about 111 km away
    "WJJJ,DTV,20,40.05,-75.0,100\r\n"         // a second station on 20
    "\"W,KKK\",DTV,26,\"40.1\",-75.0,1\r\n"   // quoted fields
    "WLLL,DTV,x,40.1,-75.0,1\r\n"             // no integer channel
    "WMMM,DTV,27,north,-75.0,1\r\n"           // no numeric latitude
    "WNNN,DTV,28,40.1\r\n"                    // row cut short
    "\r\n";

// The first ZIP lies exactly on the venue, so a lookup by "2134" must give the same channels as
// one by the venue's coordinates.
const char* ZIPS =
    "zip,lat,lon\n"
    "2134,40.0,-75.0\n"      // stored as 02134
    "19104,39.95,-75.19\n"
    "99999,10.0,10.0\n"
    "99999,40.1,-75.0\n"     // a later duplicate replaces the earlier one
    "12345,bad,-75.0\n";

// Gives each test a fresh folder with both tables. The lookup is constructed before SetUp writes
// them, so these tests rely on it reading the files on demand and not in its constructor.
class TvLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_gz(shipped() / rf::STATIONS_FILE, STATIONS);
        write_gz(shipped() / rf::ZIPS_FILE, ZIPS);
    }
    fs::path shipped() const { return dir_.path() / "res" / "tvdata"; }
    // The override is named by its root; the lookup looks in the tvdata folder below it.
    fs::path data_dir() const { return dir_.path() / "data"; }

    // dir_ must stay declared before lookup_, whose initialiser uses its path: members are
    // initialised in declaration order.
    support::TempDir dir_;
    rf::TvLookup lookup_{dir_.path() / "res"};
};

TEST(Haversine, NewYorkToLosAngeles) {
    double d = rf::haversine_km(40.7128, -74.006, 34.0522, -118.2437);
    EXPECT_GT(d, 3900);
    EXPECT_LT(d, 4000);
    EXPECT_NEAR(d, 3935.7, 0.1);
    EXPECT_DOUBLE_EQ(rf::haversine_km(10, 20, 10, 20), 0.0);
}

TEST_F(TvLookupTest, CountsServicesByThePowerPreference) {
    EXPECT_GT(lookup_.radius_km(), 80);
    EXPECT_LT(lookup_.radius_km(), 81);
    EXPECT_EQ(lookup_.active_channels(VENUE_LAT, VENUE_LON, ""), (std::vector<int>{20, 21, 22, 26, 29}));
    lookup_.set_tv_prefs(nullptr, true);
    EXPECT_EQ(lookup_.active_channels(VENUE_LAT, VENUE_LON, ""), (std::vector<int>{20, 21, 22, 23, 24, 25, 26, 29}));
    lookup_.set_tv_prefs(500.0, nullptr);   // now WIII, 111 km away, is inside
    EXPECT_EQ(lookup_.active_channels(VENUE_LAT, VENUE_LON, ""), (std::vector<int>{20, 21, 22, 23, 24, 25, 26, 29, 30}));
    EXPECT_TRUE(lookup_.low_power());
}

TEST_F(TvLookupTest, StationExactlyAtTheRadiusCounts) {
    double d = rf::haversine_km(VENUE_LAT, VENUE_LON, 40.3, -75.0);   // WCCC on 22
    lookup_.set_tv_prefs(d, nullptr);
    EXPECT_EQ(lookup_.active_channels(VENUE_LAT, VENUE_LON, ""), (std::vector<int>{20, 21, 22, 26, 29}));
    lookup_.set_tv_prefs(std::nextafter(d, 0.0), nullptr);
    EXPECT_EQ(lookup_.active_channels(VENUE_LAT, VENUE_LON, ""), (std::vector<int>{20, 21, 26, 29}));
}

TEST_F(TvLookupTest, RadiusIsClampedAndBadValuesIgnored) {
    struct Case { Json given; double want; };
    const double inf = std::numeric_limits<double>::infinity();
    // The cases share one lookup and depend on their order. "25" sets 25.0, and each bad value
    // after it must leave that 25.0 in place. Infinity is ignored, not clamped to 500, while -3 is
    // a valid number and is raised to the minimum of 1.
    const Case cases[] = {
        {0.2, 1.0},    {900, 500.0},   {"25", 25.0},  {"abc", 25.0},  {inf, 25.0},
        {"nan", 25.0}, {nullptr, 25.0}, {Json::array(), 25.0}, {-3, 1.0},
    };
    for (const auto& c : cases) {
        lookup_.set_tv_prefs(c.given, nullptr);
        EXPECT_DOUBLE_EQ(lookup_.radius_km(), c.want) << c.given.dump();
    }
    // The number 1 is accepted as true, not just a JSON boolean.
    lookup_.set_tv_prefs(nullptr, 1);
    EXPECT_TRUE(lookup_.low_power());
    lookup_.set_tv_prefs(nullptr, false);
    EXPECT_FALSE(lookup_.low_power());
}

TEST_F(TvLookupTest, ZipCentroidsAndFallback) {
    auto z = lookup_.zip_to_latlon(" 2134 ");
    ASSERT_TRUE(z);
    EXPECT_DOUBLE_EQ(z->lat, 40.0);
    EXPECT_TRUE(lookup_.zip_to_latlon("02134"));
    EXPECT_DOUBLE_EQ(lookup_.zip_to_latlon("99999")->lat, 40.1);
    EXPECT_FALSE(lookup_.zip_to_latlon("12345"));   // its latitude did not parse
    EXPECT_FALSE(lookup_.zip_to_latlon("55555"));

    EXPECT_TRUE(lookup_.active_channels(std::nullopt, std::nullopt, "").empty());
    EXPECT_TRUE(lookup_.active_channels(std::nullopt, std::nullopt, "55555").empty());
    EXPECT_EQ(lookup_.active_channels(std::nullopt, std::nullopt, "2134"), (std::vector<int>{20, 21, 22, 26, 29}));
    // A latitude without a longitude takes the whole centroid.
    EXPECT_EQ(lookup_.active_channels(10.0, std::nullopt, "2134"), (std::vector<int>{20, 21, 22, 26, 29}));
    EXPECT_TRUE(lookup_.active_channels(10.0, std::nullopt, "").empty());
}

TEST_F(TvLookupTest, AvailabilityAndOverrideFolder) {
    EXPECT_TRUE(lookup_.available());
    fs::remove(shipped() / rf::STATIONS_FILE);
    lookup_.reset_cache();
    EXPECT_FALSE(lookup_.available());
    EXPECT_TRUE(lookup_.active_channels(VENUE_LAT, VENUE_LON, "").empty());

    // A refreshed station file in the data folder; the ZIP file still comes from the shipped copy.
    write_gz(data_dir() / "tvdata" / rf::STATIONS_FILE, "callsign,service,rf_chan,lat,lon,erp_kw\nWZZZ,DTV,35,40.1,-75.0,1\n");
    // Switching the folder takes effect without a reset_cache call, both here and when the
    // override is removed below.
    lookup_.set_override_dir(data_dir());
    EXPECT_TRUE(lookup_.available());
    EXPECT_EQ(lookup_.active_channels(std::nullopt, std::nullopt, "2134"), (std::vector<int>{35}));

    // Parsed files stay cached until a reset.
    write_gz(data_dir() / "tvdata" / rf::STATIONS_FILE, "callsign,service,rf_chan,lat,lon,erp_kw\nWZZZ,DTV,34,40.1,-75.0,1\n");
    EXPECT_EQ(lookup_.active_channels(VENUE_LAT, VENUE_LON, ""), (std::vector<int>{35}));
    lookup_.reset_cache();
    EXPECT_EQ(lookup_.active_channels(VENUE_LAT, VENUE_LON, ""), (std::vector<int>{34}));

    lookup_.set_override_dir(std::nullopt);
    EXPECT_FALSE(lookup_.available());
}

TEST_F(TvLookupTest, DamagedStationFileCountsAsUnavailable) {
    // Cut the compressed file in half: it exists, but would read as a band without stations.
    std::string big;
    // 14 + i % 23 runs from 14 (i = 0) to 36 (i = 22) and then starts again, so each channel the
    // lookup counts has stations, all about 11 km from the venue.
    for (int i = 0; i < 2000; ++i) big += "W" + std::to_string(i) + ",DTV," + std::to_string(14 + i % 23) + ",40.1,-75.0,1\n";
    write_gz(shipped() / rf::STATIONS_FILE, "callsign,service,rf_chan,lat,lon,erp_kw\n" + big);
    fs::resize_file(shipped() / rf::STATIONS_FILE, fs::file_size(shipped() / rf::STATIONS_FILE) / 2);
    // The half that can still be decompressed must not be returned as if it were the whole text.
    EXPECT_FALSE(rf::read_gzip_file(shipped() / rf::STATIONS_FILE));
    lookup_.reset_cache();
    EXPECT_FALSE(lookup_.available());
    EXPECT_TRUE(lookup_.active_channels(VENUE_LAT, VENUE_LON, "").empty());

    // The length is given because the literal contains a zero byte, which would otherwise end the
    // string early: 4 leading bytes plus 7 letters make 11.
    support::write_text(shipped() / rf::STATIONS_FILE, std::string("\x1f\x8b\x08\x00garbage", 11));
    lookup_.reset_cache();
    EXPECT_FALSE(lookup_.available());
}

TEST_F(TvLookupTest, DataMeta) {
    EXPECT_EQ(lookup_.data_meta(), Json::object());
    support::write_text(shipped() / rf::META_FILE, R"({"build_date": "2024-01-02", "rows": 3})");
    // The metadata is read again on request: files written between these calls show up without a
    // reset_cache.
    EXPECT_EQ(lookup_.data_meta()["rows"], 3);
    support::write_text(data_dir() / "tvdata" / rf::META_FILE, R"({"source": "refresh"})");
    lookup_.set_override_dir(data_dir());
    // The override file replaces the shipped one as a whole; build_date and rows are not merged
    // in.
    EXPECT_EQ(common::dump_json(lookup_.data_meta()), R"({"source": "refresh"})");
    support::write_text(data_dir() / "tvdata" / rf::META_FILE, "[1, 2]");
    // An override that is not an object, or does not parse, gives an empty object and does not
    // fall back to the shipped metadata.
    EXPECT_EQ(lookup_.data_meta(), Json::object());
    support::write_text(data_dir() / "tvdata" / rf::META_FILE, "{broken");
    EXPECT_EQ(lookup_.data_meta(), Json::object());
}

TEST_F(TvLookupTest, OccupiedForTheSavedLocationIsMemoised) {
    Json loc = rf::default_location();
    EXPECT_TRUE(lookup_.occupied_for(loc).empty());   // neither a latitude nor a ZIP
    loc["zip"] = "2134";
    EXPECT_EQ(lookup_.occupied_for(loc), (std::vector<int>{20, 21, 22, 26, 29}));
    loc["zip"] = "";
    loc["lat"] = VENUE_LAT;
    loc["lon"] = VENUE_LON;
    EXPECT_EQ(lookup_.occupied_for(loc), (std::vector<int>{20, 21, 22, 26, 29}));

    // The memo answers the same key without looking at the preferences again ...
    lookup_.set_tv_prefs(nullptr, true);
    EXPECT_EQ(lookup_.occupied_for(loc), (std::vector<int>{20, 21, 22, 26, 29}));
    // ... a changed key recomputes, and so does any key after a clear.
    loc["low_power"] = true;
    EXPECT_EQ(lookup_.occupied_for(loc), (std::vector<int>{20, 21, 22, 23, 24, 25, 26, 29}));
    lookup_.set_tv_prefs(nullptr, false);
    lookup_.clear_memo();
    EXPECT_EQ(lookup_.occupied_for(loc), (std::vector<int>{20, 21, 22, 26, 29}));

    // A refreshed station file shows after a reset, even for the same key.
    write_gz(shipped() / rf::STATIONS_FILE, "callsign,service,rf_chan,lat,lon,erp_kw\nWZZZ,DTV,31,40.1,-75.0,1\n");
    lookup_.reset_cache();
    EXPECT_EQ(lookup_.occupied_for(loc), (std::vector<int>{31}));

    // A ZIP saved as a number, and coordinates that are not numbers, fall back to the ZIP.
    Json odd = rf::default_location();
    odd["zip"] = 2134;
    odd["lat"] = "x";
    EXPECT_EQ(lookup_.occupied_for(odd), (std::vector<int>{31}));
}

TEST(TvLookupShared, WrappersUseTheProcessWideLookup) {
    EXPECT_EQ(rf::tv_channel_of(519'500'000), 22);
    EXPECT_EQ(rf::tv_channel_of(608'000'000), std::nullopt);

    support::TempDir dir;
    rf::tv_lookup().set_resource_dir(dir.path());
    EXPECT_FALSE(rf::tv_available());
    Json loc = rf::default_location();
    loc["lat"] = VENUE_LAT;
    loc["lon"] = VENUE_LON;
    EXPECT_TRUE(rf::occupied_channels(loc).empty());

    write_gz(dir.path() / "tvdata" / rf::STATIONS_FILE, STATIONS);
    write_gz(dir.path() / "tvdata" / rf::ZIPS_FILE, ZIPS);
    rf::tv_lookup().reset_cache();
    EXPECT_TRUE(rf::tv_available());
    EXPECT_EQ(rf::occupied_channels(loc), (std::vector<int>{20, 21, 22, 26, 29}));
    EXPECT_TRUE(rf::occupied_channels(rf::default_location()).empty());
}

}  // namespace
