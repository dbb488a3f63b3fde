/*
 * Checks the path from pipe-separated FCC station lines to the CSV file that the lookup reads
 * back. One well-formed line is the base, and many cases are made from it by changing a field, so
 * a refusal points at that field. Parsing yields a row or nothing, the collector drops repeats
 * over several responses, and the writer's output is fed to the lookup's own parser to hold both
 * sides to one format.
 */
#include "rf/tvupdate.h"

#include <gtest/gtest.h>

#include "rf/tvlookup.h"

namespace {

const char* WTST = "|WTST-DT|-|DTV|20|DA|-|-|-|LIC|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|0|0.0|W|108|0|0.0|SITE";

TEST(FccLine, KeepsDigitalStationsOnTheAirInUhfWithAPosition) {
    auto row = rf::parse_fcc_line(WTST);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->callsign, "WTST-DT");
    EXPECT_EQ(row->service, "DTV");
    EXPECT_EQ(row->channel, 20);
    EXPECT_DOUBLE_EQ(row->lat, 44.0);
    EXPECT_DOUBLE_EQ(row->lon, -108.0);
    EXPECT_DOUBLE_EQ(row->erp_kw, 500.0);

    // South and east, minutes and seconds, spaces around numbers, lower-case codes, no power.
    auto south = rf::parse_fcc_line("|KGU-D| |dca| 30 |x|-|-|-| sta |C|GU|US|X|n/a|-|0|-|1|s| 13 | 30 | 36 |e|144|45|0|S");
    ASSERT_TRUE(south);
    EXPECT_EQ(south->service, "DCA");
    // Degrees, minutes and seconds add up as 13 + 30/60 + 36/3600 = 13.51, and the southern
    // hemisphere makes it negative. East stays positive: 144 + 45/60 = 144.75.
    EXPECT_DOUBLE_EQ(south->lat, -13.51);
    EXPECT_DOUBLE_EQ(south->lon, 144.75);
    EXPECT_DOUBLE_EQ(south->erp_kw, 0.0);

    // Older data marks stations with older codes: still stations on their channels.
    for (const char* code : {"DT", "LPT"}) {
        std::string line = WTST;
        // The search includes both pipes, so it matches a whole field and cannot hit the DT inside
        // the callsign.
        line.replace(line.find("|DTV|"), 5, std::string("|") + code + "|");
        auto old = rf::parse_fcc_line(line);
        ASSERT_TRUE(old) << code;
        EXPECT_EQ(old->service, code);
        EXPECT_EQ(old->channel, 20);
    }

    const char* dropped[] = {
        "|K02LH-D|-|LPT|2|DA|-|-|-|LIC|X|WY|US|ID|0.04 kW|-|0|-|1|N|44|0|0|W|109|0|0|S",       // VHF
        "|WTST|-|XYZ|20|DA|-|-|-|LIC|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|0|0.0|W|108|0|0.0|SITE",     // no station code
        "|WTST-DT|-|DTV|20|DA|-|-|-|CP|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|0|0.0|W|108|0|0.0|SITE",   // not on air
        "|WTST-DT|-|DTV|37|DA|-|-|-|LIC|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|0|0.0|W|108|0|0.0|SITE",  // channel 37
        "|WTST-DT|-|DTV|2x|DA|-|-|-|LIC|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|0|0.0|W|108|0|0.0|SITE",
        "|WTST-DT|-|DTV|20|DA|-|-|-|LIC|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|zero|0.0|W|108|0|0.0|SITE",
        "|WTST-DT|-|DTV|20|DA|-|-|-|LIC|CITY|WY|US|APP|500.  kW|-|0|-|1|N|44|0|0.0|W|108|0",      // 26 fields
    };
    for (const char* line : dropped) EXPECT_FALSE(rf::parse_fcc_line(line)) << line;
}

TEST(FccLine, RepeatsAcrossJurisdictionsAreKeptOnce) {
    rf::FccRows rows;
    // The same line comes three times, with CRLF and LF endings and in two separate responses. A
    // line ending kept in the last field, or a memory of only one response, would let a repeat
    // through.
    rows.add_response(std::string(WTST) + "\r\n" + WTST + "\n");
    rows.add_response(std::string(WTST) + "\nnot a station line\n");
    // Same station, another channel: a separate row.
    std::string other = WTST;
    other.replace(other.find("|20|"), 4, "|21|");
    rows.add_response(other);
    ASSERT_EQ(rows.rows().size(), 2u);
    EXPECT_EQ(rows.rows()[1].channel, 21);
}

TEST(FccLine, StationFileIsWhatTheLookupReads) {
    std::vector<rf::TvRow> rows = {{"WTST-DT", "DTV", 20, 44.0, -108.0, 500.0},
                                   {"K\"Q,X", "LPD", 31, 40.123457, -74.5, 0.04}};
    std::string csv = rf::stations_csv(rows);
    // Whole numbers keep one decimal, and 40.123457 keeps all six. A field holding a quote or
    // comma is quoted, with the inner quote doubled.
    EXPECT_EQ(csv,
              "callsign,service,rf_chan,lat,lon,erp_kw\r\n"
              "WTST-DT,DTV,20,44.0,-108.0,500.0\r\n"
              "\"K\"\"Q,X\",LPD,31,40.123457,-74.5,0.04\r\n");
    auto stations = rf::parse_stations_csv(csv);
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[1].channel, 31);
    EXPECT_EQ(stations[1].service, "LPD");
    EXPECT_DOUBLE_EQ(stations[1].lat, 40.123457);
}

}  // namespace
