/*
 * Feeds hand-made timelines, events and markers to build_report, then checks both the ShowReport
 * it returns and the page show_report_html makes of it. Times are fixed offsets from NOW, so the
 * expected lengths follow from the input. One test has two cards with trouble, the other no data.
 */
#include "show/show_report.h"

#include <gtest/gtest.h>

namespace show {
namespace {

constexpr double NOW = 1'800'000'000;
constexpr double T0 = NOW - 7200;   // the show began two hours ago

Json event(double t, const char* key, const char* kind, const char* what) {
    return Json{{"t", t}, {"key", key}, {"name", "Vox <1>"}, {"kind", kind}, {"what", what}};
}

Marker marker(double t, const char* kind, const char* key, const char* note, const char* by = "") {
    return Marker{0, t, kind, key, note, by};
}

TEST(ShowReport, AlertsDropoutsAndBatteryOfTheShow) {
    // The battery comes as a number, as text and as N/A; the expected 5 and 3 pass over the N/A
    // between them.
    Json timeline = {{"a:1", Json::array({Json{{"t", T0}, {"batt", 5}, {"name", "Vox <1>"}},
                                         Json{{"t", T0 + 3600}, {"batt", "N/A"}},
                                         Json{{"t", NOW - 60}, {"batt", "3"}, {"name", "Vox <1>"}}})},
                     {"a:2", Json::array({Json{{"t", T0 + 10}, {"batt", "N/A"}, {"name", "Keys"}}})}};
    // A bad event opens a dropout and the ok with the same key and cause closes it: rf lasts 612 -
    // 600 = 12 s.
    Json events = Json::array({event(T0 + 600, "a:1", "bad", "rf"), event(T0 + 612, "a:1", "ok", "rf"),
                               event(T0 + 900, "a:1", "bad", "clip"),   // not a dropout
                               event(T0 + 1800, "a:1", "bad", "offline"), event(T0 + 1890, "a:1", "ok", "offline"),
                               event(NOW - 30, "a:2", "bad", "rf")});   // still out at the end
    // The acknowledgement shares the key and note of the a:2 alert and follows it by 1020 - 1000 =
    // 20 s, shown as "(after 20 s)".
    std::vector<Marker> markers = {marker(T0 + 601, MARKER_ALERT, "a:1", "Vox 1: low RF"),
                                   marker(T0 + 1000, MARKER_ALERT, "a:2", "Keys: low battery"),
                                   marker(T0 + 1020, MARKER_ACK, "a:2", "Keys: low battery", "Sam"),
                                   marker(T0 - 9000, MARKER_ALERT, "a:2", "before the span")};
    ShowReport r = build_report("Gala", timeline, events, markers, NOW, 180);

    EXPECT_DOUBLE_EQ(r.from, T0);
    // ASSERT, because the lines below index the vector and must not run when it is shorter.
    ASSERT_EQ(r.alerts.size(), 2u);
    EXPECT_EQ(r.alerts[0].acked_by, "");
    EXPECT_EQ(r.alerts[1].acked_by, "Sam");
    EXPECT_DOUBLE_EQ(r.alerts[1].acked_at, T0 + 1020);

    ASSERT_EQ(r.cards.size(), 2u);
    const CardReport& vox = r.cards[0];
    EXPECT_EQ(vox.name, "Vox <1>");
    ASSERT_EQ(vox.dropouts.size(), 2u);
    EXPECT_EQ(vox.dropouts[0].what, "rf");
    EXPECT_DOUBLE_EQ(vox.dropouts[0].to - vox.dropouts[0].from, 12);
    EXPECT_EQ(vox.dropouts[1].what, "offline");
    EXPECT_EQ(vox.batt_first, 5);
    EXPECT_EQ(vox.batt_last, 3);
    const CardReport& keys = r.cards[1];
    ASSERT_EQ(keys.dropouts.size(), 1u);
    EXPECT_TRUE(keys.dropouts[0].open);
    EXPECT_DOUBLE_EQ(keys.dropouts[0].to, NOW);
    EXPECT_FALSE(keys.batt_first) << "a pack that never said its battery";

    std::string html = show_report_html(r);
    EXPECT_NE(html.find("2 h &middot; 2 alerts, 1 acknowledged &middot; 3 dropouts"), std::string::npos) << html;
    EXPECT_NE(html.find("Vox &lt;1&gt;"), std::string::npos);
    // The raw name must be nowhere on the page, so a single unescaped copy fails even beside
    // escaped ones.
    EXPECT_EQ(html.find("Vox <1>"), std::string::npos);
    EXPECT_NE(html.find(" RF 12 s, "), std::string::npos) << "each dropout with its length";
    // The known battery values run from T0 to NOW - 60, which is 7200 - 60 = 7140 s, or 1 h 59
    // min.
    EXPECT_NE(html.find("5 &rarr; 3 bars (2 used) in 1 h 59 min of the show's 2 h"), std::string::npos) << html;
    EXPECT_NE(html.find("(after 20 s)"), std::string::npos);
    EXPECT_NE(html.find("(still)"), std::string::npos);
}

TEST(ShowReport, AQuietShowSaysSo) {
    std::string html = show_report_html(build_report("", Json::object(), Json::array(), {}, NOW, 60));
    EXPECT_NE(html.find("No alerts."), std::string::npos);
    EXPECT_NE(html.find("0 dropouts"), std::string::npos);
}

}  // namespace
}  // namespace show
