/*
 * Checks the scene plot: the state a pack is planned to be in, the alert raised when a channel
 * disagrees, the handovers between two scenes and the printed sheet. The first tests pass JSON
 * straight to the free functions, with no store behind them. Later ones build a ShowHost, save
 * scenes in its store and read the plot back through scene metadata, a show file or the active
 * plot. PlotShow prepares a set of scenes for two of those tests; it saves a scene before editing
 * it, because edit_scene refuses a name the store does not hold.
 */
#include "show/plot.h"
#include "show/plot_print.h"

#include <gtest/gtest.h>

#include "backends/record_json.h"
#include "common/settings_file.h"
#include "show_host.h"

namespace show {
namespace {

using backends::channel_from_json;
using testing::ShowHost;

// A channel that satisfies a live plan: online, heard and not muted. Cases patch a member of it,
// so a different verdict comes from the patch.
const Json HEARD = {{"online", true}, {"name", "pack 7"}, {"rf_level", 80}, {"rf_dbm", -60}, {"battery", 4}};

// JSON merge patch: members of the patch replace those of the base, the others stay, and a null
// would remove one. The base is a copy, so HEARD keeps its values for the next row.
Json with(Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
}

// The verdict is the tail of an alert sentence, and an empty string means the plan holds. Live
// fails on a mute, an absent signal or a silent unit; parked fails when the pack is heard unmuted.
// Muted and none raise nothing.
TEST(Plot, PacksAreCheckedAgainstWhatTheSceneExpects) {
    struct Case {
        const char* what;
        PackPlan plan;
        Json ch;
        bool silent;
        std::string want;
    };
    // The receiver answers but hears no transmitter. The battery is text here and a number in
    // HEARD, so channel_from_json has to take both.
    const Json off_air = {{"online", true}, {"rf_level", 0}, {"rf_dbm", -110}, {"battery", "N/A"}};
    const Case cases[] = {
        {"live and heard", PackPlan::live, HEARD, false, ""},
        {"live, transmitter muted", PackPlan::live, with(HEARD, {{"tx_muted", true}}), false, "is muted"},
        {"live, receiver output muted", PackPlan::live, with(HEARD, {{"rx_muted", true}}), false, "is muted"},
        {"live, receiver offline", PackPlan::live, with(HEARD, {{"online", false}}), false, "is off"},
        {"live, no transmitter heard", PackPlan::live, off_air, false, "is off"},
        {"live, unit silent", PackPlan::live, HEARD, true, "is silent"},
        {"parked and heard", PackPlan::parked, HEARD, false, "is on air"},
        {"parked and muted", PackPlan::parked, with(HEARD, {{"tx_muted", true}}), false, ""},
        {"parked and off", PackPlan::parked, off_air, false, ""},
        {"parked, unit silent: not known", PackPlan::parked, HEARD, true, ""},
        {"muted plan claims nothing", PackPlan::muted, HEARD, false, ""},
        {"no plan", PackPlan::none, with(HEARD, {{"online", false}}), false, ""},
        {"in-ear live, off air", PackPlan::live, {{"online", true}, {"iem", true}, {"on_air", false}}, false, "is muted"},
        {"in-ear parked, on air", PackPlan::parked, {{"online", true}, {"iem", true}, {"on_air", true}}, false, "is on air"},
        {"charger bay", PackPlan::live, {{"online", true}, {"charger", true}, {"battery", 1}}, false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pack_breaks_plan(c.plan, channel_from_json(c.ch), c.silent), c.want) << c.what;
}

// An alert prefers the crew's words: the scene number over the scene name, and the performer over
// the bare plan. With both known, a:7 gives "Scene 4 expects Ben on pack 7".
TEST(Plot, AlertsSpeakTheScenesWords) {
    PlotScene s = plot_scene("Act 2", Json{{"n", 4},
                                            {"labels", {{"a:7", "Ben"}}},
                                            {"plot", {{"a:7", {{"state", "live"}}}, {"a:8", {{"state", "parked"}}}}}});
    auto muted = channel_from_json(with(HEARD, {{"tx_muted", true}}));
    EXPECT_EQ(expectation_alert(s, "a:7", "pack 7", muted, false), "Scene 4 expects Ben on pack 7: pack 7 is muted");
    EXPECT_EQ(expectation_alert(s, "a:8", "pack 8", channel_from_json(HEARD), false),
              "Scene 4 expects pack 8 parked: pack 8 is on air");
    EXPECT_EQ(expectation_alert(s, "a:9", "pack 9", muted, false), "") << "a card the plot leaves out";
    // Without a performer the sentence names the plan state, and without a number it opens with
    // the scene name, so the same muted pack now gives "Act 2 expects pack 7 live".
    s.performers.clear();
    s.n.reset();
    EXPECT_EQ(expectation_alert(s, "a:7", "pack 7", muted, false), "Act 2 expects pack 7 live: pack 7 is muted");
}

TEST(Plot, MemberIsReadWithinBounds) {
    Json member = {{"a:1", {{"state", "live"}, {"note", "  swap after scene 3  "}}},
                   {"a:2", {{"state", "sideways"}}},          // unknown state, no note: dropped
                   {"a:3", {{"state", "parked"}, {"note", std::string(200, 'n')}}},
                   {"a:4", "live"},                            // not a cell
                   {std::string(90, 'k'), {{"state", "muted"}}}};
    // Five entries go in and three come out: a:2 and a:4 are dropped, while the 90-character key
    // is kept but cut to 64.
    ScenePlot plot = plot_from_json(member);
    ASSERT_EQ(plot.size(), 3u);
    // The blanks around the note are trimmed, those inside it stay.
    EXPECT_EQ(plot["a:1"], (PlotCell{PackPlan::live, "swap after scene 3"}));
    EXPECT_EQ(plot["a:3"].note.size(), PLOT_NOTE_MAX);
    EXPECT_EQ(plot[std::string(64, 'k')].plan, PackPlan::muted);
    // A plot already within bounds must read back unchanged, or a save and an open would alter it.
    EXPECT_EQ(plot_from_json(plot_json(plot)), plot);
    // A member of the wrong shape reads as an empty plot instead of throwing.
    EXPECT_TRUE(plot_from_json(Json::array()).empty());

    Json many = Json::object();
    // Ten cards too many: the surplus is dropped and the rest of the plot still loads.
    for (size_t i = 0; i < PLOT_CARDS_MAX + 10; ++i) many["c" + std::to_string(i)] = {{"state", "live"}};
    EXPECT_EQ(plot_from_json(many).size(), PLOT_CARDS_MAX);
}

// Cards of both scenes are compared by performer. a:5 is named in the second scene alone, a:9 in
// the first alone and a:7 in both with different people; a:8 stays with Cleo and is no handover.
TEST(Plot, HandoversAreThePerformersThatChange) {
    PlotScene one = plot_scene("1", Json{{"labels", {{"a:7", "Anna"}, {"a:8", "Cleo"}, {"a:9", "Dev"}}}});
    PlotScene two = plot_scene("2", Json{{"labels", {{"a:7", "Ben"}, {"a:8", "Cleo"}, {"a:5", "Eve"}}},
                                          {"plot", {{"a:7", {{"note", "quick change stage left"}}}}}});
    auto list = handovers(one, two);
    ASSERT_EQ(list.size(), 3u);   // by card key: a:5, a:7, a:9
    EXPECT_EQ(handover_words(list[0]), "next: to Eve");
    // The note belongs to the incoming scene. Its cell has no state, which shows that a note by
    // itself is enough to keep a cell.
    EXPECT_EQ(list[1].note, "quick change stage left");
    EXPECT_EQ(handover_words(list[1]), "next: to Ben");
    EXPECT_EQ(handover_words(list[2]), "next: Dev's pack is free");
}

// A three-scene plot with one handover, edited in the store as the sheet does.
struct PlotShow : ShowHost {
    PlotShow() {
        // The label is set before the captures, so the three scenes start with Anna on a:7. Giving
        // Three to Ben afterwards makes the one handover, from Two to Three. The checks here are
        // EXPECT because ASSERT returns from the function, which a constructor does not allow.
        people.set_label("a:7", "Anna");
        for (const char* n : {"One", "Two", "Three"}) EXPECT_TRUE(scenes.save_scene(n));
        EXPECT_TRUE(scenes.edit_scene("Three", [](Json& meta) { meta["labels"]["a:7"] = "Ben"; }));
        // The assignment replaces the whole plot member, leaving one cell per scene: a:7, live,
        // without a note.
        for (const char* n : {"One", "Two", "Three"})
            EXPECT_TRUE(scenes.edit_scene(n, [](Json& meta) { meta["plot"] = {{"a:7", {{"state", "live"}}}}; }));
    }
};

TEST(Plot, SceneKeepsItsPlotThroughRecaptureAndShowFiles) {
    PlotShow h;
    EXPECT_FALSE(h.scenes.edit_scene("Nope", [](Json&) {}));
    EXPECT_TRUE(h.scenes.edit_scene("Two", [](Json& meta) {
        meta["n"] = 99;   // the store's number stays
        meta["plot"]["a:7"]["note"] = "swap in the quick change";
    }));
    EXPECT_EQ((*h.scenes.scene_meta("Two"))["n"], 2);
    // A re-capture takes the cards anew, yet the plot was typed by hand and must come through it.
    ASSERT_TRUE(h.scenes.update_scene("Two"));
    Json meta = *h.scenes.scene_meta("Two");
    EXPECT_EQ(plot_from_json(meta["plot"])["a:7"], (PlotCell{PackPlan::live, "swap in the quick change"}));

    auto text = h.show_files.export_show_text();
    ASSERT_TRUE(text);
    // A second host with its own data folder: what it knows of the plot can come from the imported
    // text alone.
    ShowHost other;
    ASSERT_EQ(other.show_files.import_show(Json::parse(*text))["ok"], true);
    EXPECT_EQ((*other.scenes.scene_meta("Two"))["plot"], meta["plot"]);
    EXPECT_EQ((*other.scenes.scene_meta("Three"))["labels"]["a:7"], "Ben");
}

TEST(Plot, ActivePlotFollowsRecallsAndEdits) {
    PlotShow h;
    EXPECT_FALSE(h.plot.active()->scene) << "no scene recalled yet";
    ASSERT_TRUE(h.scenes.load_scene("Two"));
    auto active = h.plot.active();
    ASSERT_TRUE(active->scene && active->next);
    EXPECT_EQ(active->scene->name, "Two");
    EXPECT_EQ(active->next->name, "Three");
    ASSERT_EQ(active->next_handovers.size(), 1u);
    EXPECT_EQ(handover_words(active->next_handovers[0]), "next: to Ben");
    // Asking again without a change must give a result equal to the one held from before.
    EXPECT_EQ(h.plot.active(), active) << "nothing moved: the same plot";

    // An edit of the current scene has to reach the active plot without a second recall.
    ASSERT_TRUE(h.scenes.edit_scene("Two", [](Json& meta) { meta["plot"]["a:7"]["state"] = "parked"; }));
    EXPECT_EQ(h.plot.active()->scene->plot.at("a:7").plan, PackPlan::parked);

    ASSERT_TRUE(h.scenes.load_scene("Three"));   // the cards take the scene's performers
    EXPECT_EQ(h.people.labels()["a:7"], "Ben");
    EXPECT_FALSE(h.plot.active()->next) << "the last scene has none after it";
}

TEST(Plot, PrintGivesEachSceneAPageAndEscapesWhatTheCrewTyped) {
    PlotScene one = plot_scene("One", Json{{"n", 1}, {"labels", {{"a:7", "Anna <b>"}}}});
    PlotScene two = plot_scene("Two", Json{{"n", 2}, {"labels", {{"a:7", "Ben"}, {"z:1", "Spare"}}},
                                            {"plot", {{"a:7", {{"state", "live"}, {"note", "quick & dirty"}}}}}});
    // The pack list names a:7 only, so z:1 has to be found through the labels of scene Two.
    std::string html = plot_print_html("Gala", {one, two}, {{"a:7", "Pack 7"}});
    // Counts occurrences in the finished page; the search resumes one character after each hit.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<section class=\"page\">"), 2u);
    EXPECT_NE(html.find("Scene 2 &middot; Two"), std::string::npos);
    // The three bytes are the UTF-8 form of the right arrow between the outgoing and the incoming
    // performer.
    EXPECT_NE(html.find("Anna &lt;b&gt; \xE2\x86\x92 Ben"), std::string::npos) << "the handover into scene 2";
    EXPECT_NE(html.find("quick &amp; dirty"), std::string::npos);
    // The search covers the whole page, so the template itself must not use this tag either.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(count("<td>z:1</td>"), 2u) << "a card only a scene names still gets its row";

    std::vector<PlotPack> many;
    // The bound is inclusive, which makes one pack more than PLOT_PAGE_ROWS.
    for (size_t i = 0; i <= PLOT_PAGE_ROWS; ++i) many.push_back({"c" + std::to_string(i), "P" + std::to_string(i)});
    EXPECT_NE(plot_print_html("", {one}, many).find("page dense"), std::string::npos) << "a long cast prints smaller";
}

TEST(Plot, ShowFromBeforeThePlotOpensAsItWas) {
    ShowHost h;
    ASSERT_TRUE(h.show_files.open_show_from(std::string(CUELARK_SOURCE_DIR) + "/tests/show/fixtures/older_show.lrk"));
    EXPECT_EQ(h.people.labels()["10.0.0.1:1"], "Cleo");
    Json meta = *h.scenes.scene_meta("Act 2");
    // Opening must not add an empty plot member; a scene without one reads as an empty plot, while
    // its performers still come from the labels.
    EXPECT_FALSE(meta.contains("plot"));
    EXPECT_TRUE(plot_scene("Act 2", meta).plot.empty());
    EXPECT_EQ(plot_scene("Act 2", meta).performers.at("10.0.0.1:1"), "Cleo");
    ASSERT_TRUE(h.scenes.load_scene("Act 2"));
    EXPECT_TRUE(h.plot.active()->scene->plot.empty());
    Json saved = Json::parse(*h.show_files.export_show_text());
    EXPECT_FALSE(saved.contains("plan")) << "a show without a plan writes no plan member";
}

}  // namespace
}  // namespace show
