// Timeline markers: kept in the history database (an older file gains their table), listed
// newest first, worded for the event log and merged into its CSV.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "show/history_csv.h"
#include "show/history_db.h"
#include "show/markers.h"
#include "support/temp_dir.h"

namespace show {
namespace {

// This is 2023-11-14 22:13:20 UTC, so T0 + 10 appears as 22:13:30 in the expected CSV.
constexpr double T0 = 1'700'000'000;

// The count yields one row whether or not the table exists, so a single step is enough and column
// 0 can be read without checking for a row.
bool has_markers_table(DbConn& conn) {
    DbStatement q = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'markers'");
    q.step();
    return q.column_int(0) == 1;
}

TEST(Markers, AnOlderHistoryFileGainsTheTableAndKeepsItsSamples) {
    support::TempDir dir;
    HistoryDb db(dir.path());
    {
        // The inner scope closes this connection before the marker log uses the file. The
        // assertion at its end proves the starting point: writing samples alone doesn't create the
        // markers table.
        DbConn conn = db.connect();   // a file as the history wrote it before markers
        SampleRow r;
        r.key = "10.0.0.5:1";
        r.name = "Keys";
        r.qual = r.batt = "N/A";
        db.write_tick(conn, T0, {r});
        ASSERT_FALSE(has_markers_table(conn));
    }
    MarkerLog log(db);
    auto m = log.add(MARKER_MANUAL, "", "walk test starts", "Ana", T0 + 5);
    // Must stop the test on failure, since m is dereferenced next and add can return an empty
    // result.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 1);

    // A fresh connection shows that the table was really stored in the file and that adding it
    // left the one sample in place.
    DbConn conn = db.connect();
    EXPECT_TRUE(has_markers_table(conn));
    DbStatement q = conn.prepare("SELECT count(*) FROM samples");
    q.step();
    EXPECT_EQ(q.column_int(0), 1);
    // Another log on the same file (a restart) finds it.
    MarkerLog after_restart(db);
    auto list = after_restart.since(T0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].note, "walk test starts");
}

TEST(Markers, ListedNewestFirstSinceAnIdAndWithinTheWindow) {
    support::TempDir dir;
    HistoryDb db(dir.path());
    MarkerLog log(db);
    // The adds below get ids 1 to 4 in call order, whatever their times, and the later checks rely
    // on those ids.
    const double now = T0 + 10 * 3600;
    log.add(MARKER_MANUAL, "", "old", "Ana", now - 25 * 3600);   // dropped by the next add
    log.add(MARKER_SCENE, "", "Act 1", "Host", now - 3 * 3600);
    log.add(MARKER_CHAT, "", "doors in 5", "Bo", now - 60);
    log.add(MARKER_MANUAL, "10.0.0.5:1", std::string(300, 'n') + "\nsecond line", "Ana", now - 30);

    // The arguments are a window in minutes, the last id the caller has seen, and the current
    // time. 240 minutes reaches back far enough for the scene from 3 hours ago. The last id stays
    // 4 with three markers left, so ids aren't renumbered.
    Json all = log.answer(240, 0, now);
    ASSERT_EQ(all["markers"].size(), 3u);
    EXPECT_EQ(all["markers"][0]["key"], "10.0.0.5:1");
    EXPECT_EQ(all["markers"][0]["note"].get<std::string>().size(), MARKER_NOTE_MAX);   // cut, on one line
    EXPECT_EQ(all["markers"][2]["text"], "Scene recalled: Act 1 (Host)");
    EXPECT_EQ(all["last"], 4);
    // A caller that has seen id 3 gets only id 4, and one that has seen 4 gets an empty list.
    Json newer = log.answer(240, 3, now);
    ASSERT_EQ(newer["markers"].size(), 1u);
    EXPECT_EQ(newer["last"], 4);
    EXPECT_EQ(log.answer(240, 4, now)["markers"].size(), 0u);
    // One hour leaves out the scene and keeps the markers from 60 and 30 seconds ago.
    EXPECT_EQ(log.answer(60, 0, now)["markers"].size(), 2u);
    // Starting from 0 excludes nothing by time, so the missing fourth marker must have been
    // deleted.
    EXPECT_EQ(log.since(0).size(), 3u);   // the day-old marker went when a newer one came
    EXPECT_FALSE(log.add("", "", "no kind", "Ana", now));
}

TEST(Markers, WordedForTheEventLog) {
    struct Case { Marker m; const char* text; };
    // Id and time are 0 because the wording doesn't use them. An author goes in brackets at the
    // end, except in chat, where the name comes first, and an empty one leaves no brackets. For a
    // stopped line check the note picks the sentence and isn't printed itself.
    const Case cases[] = {
        {{0, 0, MARKER_MANUAL, "", "walk test starts", "Ana"}, "Marker: walk test starts (Ana)"},
        {{0, 0, MARKER_MANUAL, "", "", ""}, "Marker"},
        {{0, 0, MARKER_SCENE, "", "Act 2", "console"}, "Scene recalled: Act 2 (console)"},
        {{0, 0, MARKER_CHAT, "", "doors in 5", "Bo"}, "Chat · Bo: doors in 5"},
        {{0, 0, MARKER_LINECHECK_START, "", "", "Host"}, "Line check started (Host)"},
        {{0, 0, MARKER_LINECHECK_STOP, "", "manual", "Ana"}, "Line check stopped (Ana)"},
        {{0, 0, MARKER_LINECHECK_STOP, "", "auto", ""}, "Line check ended: every microphone passed"},
        {{0, 0, MARKER_ALERT, "10.0.0.5:1", "Keys: low battery", ""}, "Alert: Keys: low battery"},
        {{0, 0, MARKER_ACK, "10.0.0.5:1", "Keys: low battery", "Ana"}, "Acknowledged: Keys: low battery (Ana)"},
    };
    for (const auto& c : cases) EXPECT_EQ(marker_text(c.m), c.text);
}

TEST(Markers, MergedIntoTheEventLogCsvInTimeOrderOnlyWhenAsked) {
    // The CSV prints local time, so without a fixed zone the expected text would depend on the
    // machine. The setting lasts for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    support::TempDir dir;
    HistoryDb db(dir.path());
    DbConn conn = db.connect();
    SampleRow r;
    r.key = "10.0.0.5:1";
    r.name = "Keys";
    r.qual = r.batt = "N/A";
    r.online = true;
    db.write_tick(conn, T0, {r});
    // The flag is absent in the first tick and present in the second, and that change is what
    // gives the "Audio clipping" event at T0 + 20.
    r.flags = "clip";
    db.write_tick(conn, T0 + 20, {r});
    MarkerLog log(db);
    // The leading "=" would make a spreadsheet read the cell as a formula, so the CSV puts an
    // apostrophe before it. The comma in the note forces quotes around the event text.
    log.add(MARKER_MANUAL, "=SUM(A1)", "walk, test", "Ana", T0 + 10);
    log.add(MARKER_ALERT, "10.0.0.5:1", "Keys: won't last", "", T0 + 30);

    // The clip at T0 + 20 must land between the markers at T0 + 10 and T0 + 30, which shows that
    // the two sources are sorted together and not appended. Marker rows show the key as given,
    // while the sample's event shows the name Keys.
    EXPECT_EQ(events_csv_with_markers(db, log, 10, T0 + 60),
              "time,card,event\r\n"
              "2023-11-14 22:13:30,'=SUM(A1),\"Marker: walk, test (Ana)\"\r\n"
              "2023-11-14 22:13:40,Keys,Audio clipping\r\n"
              "2023-11-14 22:13:50,10.0.0.5:1,Alert: Keys: won't last\r\n");
    // The plain export reads the same database and must stay free of markers.
    EXPECT_EQ(events_csv(db, 10, T0 + 60), "time,card,event\r\n2023-11-14 22:13:40,Keys,Audio clipping\r\n");
}

}  // namespace
}  // namespace show
