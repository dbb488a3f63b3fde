#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "backends/fake_client.h"
#include "backends/record_json.h"
#include "common/settings_file.h"
#include "show/history_csv.h"
#include "show/history_logger.h"
#include "show/history_views.h"
#include "support/temp_dir.h"

namespace show {
namespace {

// The quarter second is exact in binary, so T0 plus whole or half seconds can be compared with
// plain equality, and a reader that cut times to whole seconds would be noticed.
constexpr double T0 = 1'700'000'000.25;

// One sample with fixed values, so a test names only what it varies. An offline row has a null RF
// level, and the name is Json so that it can be null too.
SampleRow row(const std::string& key, bool online = true, const std::string& flags = "", Json name = "Mic") {
    SampleRow r;
    r.key = key;
    r.name = std::move(name);
    r.rf = online ? Json(80) : Json(nullptr);
    r.qual = "N/A";
    r.af = 40;
    r.batt = "4";
    r.online = online;
    r.flags = flags;
    return r;
}

// Joins key, kind and message in the order given. Times are left out, so tests that care about
// them check them separately.
std::vector<std::string> messages(const Json& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e["key"].get<std::string>() + " " + e["kind"].get<std::string>() + " " + e["msg"].get<std::string>());
    return out;
}

// A history folder written through an indexed database; `plain` reads the same file without
// the index, so every reader can be checked on both ways of answering.
struct History : ::testing::Test {
    // The CSV prints local times, so the zone is fixed first; tzset makes the C library take up
    // the changed variable. The index is built on the empty table, and the ticks written
    // afterwards have to keep it up to date.
    History() {
        setenv("TZ", "UTC", 1);
        tzset();
        conn.exec("PRAGMA synchronous=OFF");   // a test's file need not survive a power cut
        db.build_index(conn);
    }
    void tick(double ts, const std::vector<SampleRow>& rows) { db.write_tick(conn, ts, rows); }
    std::vector<HistoryDb*> readers() { return {&db, &plain}; }
    int64_t count_rows() {
        DbStatement q = conn.prepare("SELECT count(*) FROM samples");
        q.step();
        return q.column_int(0);
    }

    // The order of these members matters. The folder must exist before the databases take its
    // path, and conn is opened from db. Destruction runs the other way, so the connection is
    // closed before the folder goes.
    support::TempDir dir;
    HistoryDb db{dir.path()};
    HistoryDb plain{dir.path()};   // its index is never built
    DbConn conn = db.connect();
};

TEST_F(History, SnapshotWritesOneRowPerChannelAndFeedsTheWatchers) {
    std::vector<std::string> notified;
    LineCheck lc(dir.path());
    lc.start("20", T0);
    Notifier notifier([&](const std::string&, const std::string& body) { notified.push_back(body); });
    LoggerHooks hooks{{}, {}, &notifier, &lc};
    hooks.labels = [] { return Json{{"10.0.0.9:2", "Sax"}}; };   // what the crew calls it now
    HistoryLogger logger(db, std::move(hooks));

    backends::DeviceMap devices = backends::demo_status_at(1000.0);
    EXPECT_EQ(logger.snapshot(conn, devices, T0), 8);
    EXPECT_EQ(lc.record().passed.size(), 6u);   // every online microphone is loud enough
    Json odd = {{"10.0.0.9",
                 {{"channels",
                   {{"1", {{"online", true}, {"rf_level", "N/A"}, {"audio_level", 99}, {"q_level", 3}}},
                    {"2", {{"online", false}, {"name", "Spare"}, {"battery", 5}}}}}}}};
    EXPECT_EQ(logger.snapshot(conn, backends::device_map_from_json(odd), T0 + 2), 2);
    EXPECT_EQ(logger.snapshot(conn, backends::DeviceMap{}, T0 + 4), 0);

    DbStatement q = conn.prepare(
        "SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples WHERE ts = ?1 ORDER BY rowid");
    q.bind(1, T0 + 2);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.column_text(1), "10.0.0.9:1");
    EXPECT_EQ(q.column_text(2), "10.0.0.9:1");   // no name: the card key
    EXPECT_TRUE(q.is_null(3));                  // rf_level "N/A"
    EXPECT_EQ(q.column_text(4), "3");
    EXPECT_EQ(q.column_int(5), 99);
    EXPECT_EQ(q.column_text(6), "N/A");         // no battery
    EXPECT_EQ(q.column_int(7), 1);
    EXPECT_EQ(q.column_text(8), "clip");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.column_text(2), "Sax");   // its label over the unit's own name
    EXPECT_EQ(q.column_text(4), "N/A");
    EXPECT_EQ(q.column_text(6), "5");
    EXPECT_EQ(q.column_int(7), 0);
    EXPECT_EQ(q.column_text(8), "");
    EXPECT_FALSE(q.step());
    EXPECT_EQ(count_rows(), 10);
    EXPECT_TRUE(notified.empty());   // every card was new: seeded only
}

TEST_F(History, ACardsOwnThresholdsDecideItsStoredFlags) {
    LoggerHooks hooks;
    hooks.card_thresholds = [](const Thresholds& global) -> LoggerHooks::CardThresholds {
        // The thresholds are captured by value, because the returned function is used after the
        // reference passed to the hook may have ended.
        return [global](const std::string& card) {
            Thresholds t = global;
            if (card == "10.0.0.9:1") t.batt = 4;   // a spare that must be swapped sooner
            return t;
        };
    };
    HistoryLogger logger(db, std::move(hooks));
    // Both channels report the same battery and RF levels, so only the threshold can make a
    // difference. Level 4 against a threshold of 4 sets the flag, so the limit itself counts as
    // low.
    Json rig = {{"10.0.0.9", {{"channels", {{"1", {{"online", true}, {"rf_level", 80}, {"battery", 4}}},
                                           {"2", {{"online", true}, {"rf_level", 80}, {"battery", 4}}}}}}}};
    ASSERT_EQ(logger.snapshot(conn, backends::device_map_from_json(rig), T0), 2);
    DbStatement q = conn.prepare("SELECT key, flags FROM samples WHERE ts = ?1 ORDER BY key");
    q.bind(1, T0);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.column_text(1), "batt");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.column_text(1), "");
}

TEST_F(History, TimelineThinsEachCardToAbout80Points) {
    struct Case { const char* key; int points, kept, step; };
    // The step is the whole part of points / 80, and at least 1. So 159 points give step 1 and are
    // all kept, 160 give step 2 and leave 80, and 300 give step 3 and leave 100. Thinning
    // therefore begins only at twice the target.
    const Case cases[] = {
        {"a:1", 80, 80, 1}, {"b:1", 81, 81, 1}, {"c:1", 159, 159, 1}, {"d:1", 160, 80, 2}, {"e:1", 300, 100, 3},
    };
    for (int i = 0; i < 300; ++i) {
        std::vector<SampleRow> rows;
        // Cards join late but all end on the last tick: e:1 starts at tick 0 and a:1 at tick 220.
        // That makes the order of first samples the reverse of the alphabet, which the key check
        // below needs.
        for (const auto& c : cases)
            if (i >= 300 - c.points) rows.push_back(row(c.key));
        tick(T0 + 2.0 * i, rows);
    }
    const double now = T0 + 600;   // 10 minutes reach back exactly to the first tick
    for (HistoryDb* reader : readers()) {
        SCOPED_TRACE(reader == &db ? "indexed" : "plain");
        Json tl = history_since(*reader, 10, now);
        ASSERT_EQ(tl.size(), 5u);
        // Keys in the order of their first sample.
        std::vector<std::string> keys;
        for (auto it = tl.begin(); it != tl.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"e:1", "d:1", "c:1", "b:1", "a:1"}));
        for (const auto& c : cases) {
            const Json& pts = tl[c.key];
            ASSERT_EQ(pts.size(), size_t(c.kept)) << c.key;
            double first = T0 + 2.0 * (300 - c.points);
            // The first sample is always among the kept ones, and the rest follow at the fixed
            // step. For a:1 that first sample is T0 + 440, the time in the dumped point below.
            for (size_t p = 0; p < pts.size(); ++p) ASSERT_EQ(pts[p]["t"], first + 2.0 * c.step * p) << c.key;
        }
        EXPECT_EQ(common::dump_json(tl["a:1"][0]),
                  R"({"t": 1700000440.25, "rf": 80, "af": 40, "batt": "4", "flags": "", "name": "Mic"})");
        // The cutoff is inclusive: one minute less drops the first 30 ticks.
        EXPECT_EQ(history_since(*reader, 9, now)["e:1"].size(), 270u / 3);
    }
}

TEST_F(History, EventLogTransitions) {
    const double cutoff = T0 + 1000;
    // A: offline before the window, back online inside it.
    tick(cutoff - 60, {row("A:1", false)});
    tick(cutoff + 10, {row("A:1", true), row("B:1", true)});
    // B: first sample inside the window is its first ever; then two alerts on one tick, then
    // offline with both active, then back.
    tick(cutoff + 12, {row("A:1"), row("B:1", true, "rf,clip")});
    tick(cutoff + 14, {row("A:1"), row("B:1", false, "")});
    tick(cutoff + 16, {row("A:1"), row("B:1", true, "clip,rf")});
    tick(cutoff + 18, {row("A:1"), row("B:1", true, "rf,clip")});   // same set: nothing
    const double now = cutoff + 600;
    for (HistoryDb* reader : readers()) {
        SCOPED_TRACE(reader == &db ? "indexed" : "plain");
        Json ev = events_since(*reader, 10, now);
        // B's alerts, cleared by its going offline and back 2 s later, stay the lines they were.
        EXPECT_EQ(messages(ev), (std::vector<std::string>{
                                    "B:1 ok Back online", "B:1 bad Went offline",
                                    "B:1 bad Audio clipping · 2 times in 4 s", "B:1 bad Low RF · 2 times in 4 s",
                                    "A:1 ok Back online"}));
        EXPECT_EQ(ev.back()["t"], cutoff + 10);
        EXPECT_EQ(common::dump_json(ev[0]),
                  R"({"t": 1700001016.25, "key": "B:1", "name": "Mic", "kind": "ok", "what": "offline", "count": 1, "msg": "Back online"})");
        EXPECT_EQ(ev[2]["count"], 2);
        EXPECT_EQ(ev[2]["what"], "clip");
        Json answer = eventlog_answer(*reader, 10, now);
        EXPECT_EQ(answer["mins"], 10);
        EXPECT_EQ(answer["events"], ev);
    }
}

// A channel clipping on and off every two seconds is one line with its count and its last
// clearing; a dropout that returns after longer than the fold is a line of its own. Lines
// name the card as it was called then; the filters keep one card or one kind, in the CSV too.
TEST_F(History, EventLogFoldsATroubleThatKeepsComingBackAndFilters) {
    const double t = T0 + 1000;
    tick(t - 2, {row("A:1", true, "", "Vox"), row("B:1", true, "", "Bass")});
    for (int i = 0; i < 20; ++i) tick(t + 2.0 * i, {row("A:1", true, i % 2 ? "" : "clip", i < 5 ? "Vox" : "Lead Vox")});
    tick(t + 100, {row("A:1"), row("B:1", true, "rf", "Bass")});
    tick(t + 102, {row("A:1"), row("B:1", true, "", "Bass")});
    tick(t + 130, {row("A:1"), row("B:1", true, "rf", "Bass")});
    tick(t + 132, {row("A:1"), row("B:1", true, "", "Bass")});
    const double now = t + 600;
    for (HistoryDb* reader : readers()) {
        SCOPED_TRACE(reader == &db ? "indexed" : "plain");
        Json ev = events_since(*reader, 30, now);
        EXPECT_EQ(messages(ev), (std::vector<std::string>{
                                    "B:1 ok Low RF cleared", "B:1 bad Low RF", "B:1 ok Low RF cleared", "B:1 bad Low RF",
                                    "A:1 ok Audio clipping cleared", "A:1 bad Audio clipping · 10 times in 36 s"}));
        EXPECT_EQ(ev[5]["t"], t);
        EXPECT_EQ(ev[5]["name"], "Vox");
        EXPECT_EQ(ev[4]["name"], "Lead Vox");
        EXPECT_EQ(ev[5]["count"], 10);

        EventFilter bass{"B:1", "", EVENT_FOLD_S};
        EXPECT_EQ(events_since(*reader, 30, now, bass).size(), 4u);
        EventFilter clips{"", "clip", EVENT_FOLD_S};
        EXPECT_EQ(messages(events_since(*reader, 30, now, clips)),
                  (std::vector<std::string>{"A:1 ok Audio clipping cleared", "A:1 bad Audio clipping · 10 times in 36 s"}));
        EXPECT_EQ(events_since(*reader, 30, now, EventFilter{"A:1", "rf", EVENT_FOLD_S}), Json::array());
        std::string csv = events_csv(*reader, 30, now, clips);
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
        EXPECT_NE(csv.find("Lead Vox,Audio clipping cleared"), std::string::npos) << csv;
    }
}

TEST_F(History, EventLogLooksBackOnly120Seconds) {
    const double cutoff = T0 + 1000;
    // Both cards are offline here, but only B has another row inside the 120 seconds. A's return
    // to online at cutoff + 1 then has nothing to be compared with.
    tick(cutoff - 121, {row("A:1", false), row("B:1", false)});
    tick(cutoff - 119, {row("B:1", false)});
    tick(cutoff + 1, {row("A:1", true), row("B:1", true)});
    for (HistoryDb* reader : readers()) {
        SCOPED_TRACE(reader == &db ? "indexed" : "plain");
        // A's previous row lies before the look-back: its first row in view has no event.
        EXPECT_EQ(messages(events_since(*reader, 10, cutoff + 600)), (std::vector<std::string>{"B:1 ok Back online"}));
    }
}

TEST_F(History, EventLogKeepsThe500NewestAndTheCsvListsThemOldestFirst) {
    // A change every 12 s: each its own line (nothing comes back within the fold).
    for (int i = 0; i < 600; ++i) tick(T0 + 12.0 * i, {row("A:1", true, i % 2 ? "rf" : "", "Vox")});
    const double now = T0 + 7300;
    for (HistoryDb* reader : readers()) {
        SCOPED_TRACE(reader == &db ? "indexed" : "plain");
        Json ev = events_since(*reader, 180, now);
        ASSERT_EQ(ev.size(), 500u);
        EXPECT_EQ(ev[0]["t"], T0 + 12.0 * 599);
        EXPECT_EQ(ev[0]["msg"], "Low RF");
        EXPECT_EQ(ev[499]["t"], T0 + 12.0 * 100);
        std::string csv = events_csv(*reader, 180, now);
        EXPECT_EQ(csv.rfind("time,card,event\r\n2023-11-14 22:33:20,Vox,Low RF cleared\r\n", 0), 0u);
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 501);
    }
}

TEST_F(History, TimelineCsvForm) {
    // The name starts like a spreadsheet formula and must get an apostrophe, while the RF level of
    // -5 is a number and must stay as it is.
    SampleRow r = row("10.0.0.1:1", true, "rf,clip", "=cmd|' /C calc'!A0");
    r.rf = -5;
    r.af = nullptr;
    tick(1'700'000'000.0, {r, row("10.0.0.1:2", false, "", "Lead, left")});
    tick(1'700'000'002.5, {row("10.0.0.1:1", true, "", "@x")});
    // The header with its line end is exactly 64 characters long, which the one-minute check below
    // uses to cut it off. Change a column name and that number has to change too.
    const std::string want =
        "time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n"
        "2023-11-14 22:13:20,1700000000.0,10.0.0.1:1,'=cmd|' /C calc'!A0,-5,N/A,,4,1,\"rf,clip\"\r\n"
        "2023-11-14 22:13:20,1700000000.0,10.0.0.1:2,\"Lead, left\",,N/A,40,4,0,\r\n"
        "2023-11-14 22:13:22,1700000002.5,10.0.0.1:1,'@x,80,N/A,40,4,1,\r\n";
    for (HistoryDb* reader : readers()) {
        SCOPED_TRACE(reader == &db ? "indexed" : "plain");
        EXPECT_EQ(history_csv(*reader, 10, 1'700'000'100.0), want);
        // Text that is no number falls back to the full day. The rows are almost 86,000 s old
        // here, so a shorter default would find none of them.
        EXPECT_EQ(history_csv(*reader, "abc", 1'700'000'000.0 + 86'000), want);   // 1440 minutes
        // Strictly after the cutoff: a row exactly at it is left out.
        EXPECT_EQ(history_csv(*reader, 1, 1'700'000'060.0), want.substr(0, 64) + want.substr(want.rfind("2023")));
    }
    // The exports folder doesn't exist yet, so saving has to create it. The checks after it make
    // sure that no temporary file stays behind and that an empty path is refused.
    auto out = dir.path() / "exports" / "t.csv";
    ASSERT_TRUE(save_history_csv(db, out, 10, 1'700'000'100.0));
    EXPECT_EQ(*common::read_file(out), want);
    EXPECT_FALSE(std::filesystem::exists(out.string() + ".tmp"));
    EXPECT_FALSE(save_history_csv(db, "", 10));
}

TEST(CsvCell, FormulaSafeAndQuoted) {
    struct Case { Json v; const char* want; };
    // The apostrophe depends on the type as well as the first character: the text "-1" gets one,
    // the number -3 doesn't. Quoting comes after it, so a text starting with a carriage return
    // gets both. An equals sign further in is harmless.
    const Case cases[] = {
        {"=1+1", "'=1+1"}, {"+1", "'+1"}, {"-1", "'-1"}, {"@a", "'@a"}, {"\tx", "'\tx"}, {"\rx", "\"'\rx\""},
        {-3, "-3"}, {-2.5, "-2.5"}, {4.0, "4.0"}, {nullptr, ""}, {"a\"b", "\"a\"\"b\""}, {"a\nb", "\"a\nb\""},
        {"x=1", "x=1"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_cell(c.v), c.want) << c.v.dump();
}

TEST_F(History, RetentionDropsRowsOlderThanADay) {
    for (int i = 0; i < 10; ++i) tick(T0 + 100.0 * i, {row("A:1"), row("B:1")});
    // Ticks at T0 to T0 + 400 go and those at T0 + 500 to T0 + 900 stay, which is 5 ticks of 2
    // cards, or 10 rows.
    db.purge(conn, T0 + 86'400 + 450);   // keeps ts >= T0 + 450
    EXPECT_EQ(count_rows(), 10);
    // The window of a whole day reaches back past T0, so the first point at T0 + 500 is due to the
    // purge and not to the cutoff.
    Json tl = history_since(db, 1440, T0 + 1000);
    EXPECT_EQ(tl["A:1"][0]["t"], T0 + 500);
    EXPECT_EQ(tl, history_since(plain, 1440, T0 + 1000));
    // Without the index the purge finds the same rows by time.
    plain.purge(conn, T0 + 86'400 + 650);
    // The limit is now T0 + 650, which leaves the ticks at 700, 800 and 900 with two rows each.
    EXPECT_EQ(count_rows(), 6);
}

TEST_F(History, TimeGoingBackFallsBackToPlainQueries) {
    tick(T0 + 10, {row("A:1", true, "rf")});
    tick(T0 + 4, {row("A:1", true, "")});   // the clock stepped back
    tick(T0 + 12, {row("A:1", true, "rf")});
    // One row older than its predecessor is enough to give up the index, and building it again
    // can't help while that row is in the table.
    EXPECT_FALSE(db.index_ready());
    db.build_index(conn);
    EXPECT_FALSE(db.index_ready());   // the table is out of time order: no outline
    Json ev = events_since(db, 10, T0 + 20);
    // By time the flags run empty, rf, rf and give one alert. In the order of writing they would
    // run rf, empty, rf and give a clearing and a new alert instead.
    EXPECT_EQ(messages(ev), (std::vector<std::string>{"A:1 bad Low RF"}));   // rows taken in time order
    EXPECT_EQ(history_since(db, 10, T0 + 20)["A:1"].size(), 3u);
}

// The indexed answers equal the plain ones on a messy history: cards coming and going, gaps,
// flapping alerts, renames, uneven tick sizes and a purge in the middle.
TEST_F(History, IndexedAnswersMatchPlainQueries) {
    // The fixed seed makes every run build the same history, so a mismatch can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    const int cards = 30, ticks = 2400;
    std::vector<int> begin(cards), end(cards);
    std::vector<bool> online(cards, true);
    std::vector<int> away(cards, 0);
    std::vector<std::string> flags(cards);
    for (int c = 0; c < cards; ++c) {
        // About half the cards are there from the first tick and about seven in ten stay to the
        // last; the others come or go somewhere in between.
        begin[c] = u(rng) < 0.5 ? 0 : int(u(rng) * ticks);
        end[c] = u(rng) < 0.7 ? ticks : begin[c] + int(u(rng) * (ticks - begin[c]));
    }
    // The same two flags appear in both orders, and "rfint" begins with "rf", so a reader that
    // looked for "rf" as a bare piece of text would take one for the other.
    const char* sets[] = {"", "rf", "clip", "rf,clip", "clip,rf", "batt", "rf,tv", "rfint"};
    double ts = T0;
    for (int i = 0; i < ticks; ++i) {
        ts += 2.0 + u(rng) * 0.05;
        bool sparse = u(rng) < 0.05;   // a tick that only a few cards make
        std::vector<SampleRow> rows;
        for (int c = 0; c < cards; ++c) {
            if (away[c] > 0) {   // a unit switched off for a while (up to 4 minutes)
                --away[c];
                continue;
            }
            // A break lasts 20 to 119 ticks, about 40 s to 4 minutes, so some breaks are shorter
            // and some longer than the event log's look-back of 120 s.
            if (u(rng) < 0.003) away[c] = 20 + int(u(rng) * 100);
            if (i < begin[c] || i >= end[c] || u(rng) < (sparse ? 0.9 : 0.03)) continue;
            if (u(rng) < 0.01) online[c] = !online[c];
            if (u(rng) < 0.05) flags[c] = sets[int(u(rng) * 8)];
            // The card number is the last part of the address, which keeps the 30 keys distinct.
            // Now and then the name is null.
            rows.push_back(row("10.0." + std::to_string(c % 7) + "." + std::to_string(c) + ":" + std::to_string(c % 4),
                               online[c], online[c] ? flags[c] : "", u(rng) < 0.01 ? Json(nullptr) : Json("Ch" + std::to_string(c % 3))));
        }
        tick(ts, rows);
        // By now about 2400 s have passed, so this removes roughly the first 600 s from a table
        // that goes on growing. The index must follow both changes.
        if (i == 1200) db.purge(conn, T0 + 86'400 + 600);
    }
    ASSERT_TRUE(db.index_ready());
    // The three times are the last tick, a moment after it, and a point 1500 s back with many
    // newer rows behind it.
    for (double now : {ts, ts + 7.3, ts - 1500}) {
        for (int mins : {1, 3, 10, 37, 60, 1440}) {
            SCOPED_TRACE(std::to_string(mins) + " min at " + std::to_string(now));
            Json a = history_since(db, mins, now), b = history_since(plain, mins, now);
            // Comparing the dumped texts also covers the order of the keys and the form of the
            // numbers.
            ASSERT_EQ(common::dump_json(a), common::dump_json(b));
            Json ea = events_since(db, mins, now), eb = events_since(plain, mins, now);
            ASSERT_EQ(common::dump_json(ea), common::dump_json(eb));
            ASSERT_EQ(history_csv(db, mins, now), history_csv(plain, mins, now));
            if (mins == 60 && now == ts) {
                // Two empty answers would be equal as well, so the hour view must hold a fair
                // number of cards and events.
                EXPECT_GT(a.size(), 20u);
                EXPECT_GT(ea.size(), 100u);
            }
        }
    }
}

// Counts files named history.corrupt- and so on with the given ending. The default also counts
// moved side files, since they end in "-wal.db" and "-journal.db". The length is checked first
// because the subtraction is unsigned and would wrap round on a shorter name.
int corrupt_files(const std::filesystem::path& dir, const std::string& ending = ".db") {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("history.corrupt-", 0) == 0 && name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            ++n;
    }
    return n;
}

// A file that is not a database: readers answer empty, the file is moved aside, and the next
// connection starts a sound one.
TEST(HistoryDamage, GarbageFileIsMovedAsideOnFirstRead) {
    support::TempDir dir;
    support::write_text(dir.path() / "history.db", std::string(4096, 'x'));
    HistoryDb db(dir.path());
    // The first read meets the damage, answers with an empty object and moves the file away, all
    // in the one call.
    EXPECT_EQ(history_since(db, 10), Json::object());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.db"));
    EXPECT_EQ(corrupt_files(dir.path()), 1);
    EXPECT_TRUE(db.startup_check());
    EXPECT_EQ(events_since(db, 10), Json::array());
}

TEST(HistoryDamage, ResetMovesTheDatabaseAndItsSideFiles) {
    support::TempDir dir;
    for (const char* suffix : {"", "-wal", "-journal"})
        support::write_text(dir.path() / (std::string("history.db") + suffix), "junk");
    HistoryDb db(dir.path());
    EXPECT_TRUE(db.reset("test"));
    EXPECT_EQ(corrupt_files(dir.path()), 3);
    EXPECT_EQ(corrupt_files(dir.path(), "-wal.db"), 1);
    EXPECT_EQ(corrupt_files(dir.path(), "-journal.db"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.db-wal"));
    EXPECT_TRUE(db.reset("nothing there"));   // no files: nothing to move, done
}

TEST(HistoryDamage, EveryReaderAnswersEmptyOnAGarbageFile) {
    support::TempDir dir;
    HistoryDb db(dir.path());
    const std::string header = "time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n";
    // Written anew before each reader, because the one before has already moved the damaged file
    // aside and the next would find nothing wrong.
    auto garbage = [&] { support::write_text(dir.path() / "history.db", std::string(4096, 'z')); };
    garbage();
    EXPECT_EQ(events_since(db, 10), Json::array());
    garbage();
    EXPECT_EQ(history_csv(db, 10), header);
    garbage();
    EXPECT_EQ(events_csv(db, 10), "time,card,event\r\n");
    garbage();
    auto out = dir.path() / "t.csv";
    // Saving succeeds here: the damage makes the history empty, and an empty history still gives a
    // file with its header.
    EXPECT_TRUE(save_history_csv(db, out, 10));
    EXPECT_EQ(*common::read_file(out), header);
}

TEST(HistoryDamage, StartupCheckResetsAGarbageFile) {
    support::TempDir dir;
    support::write_text(dir.path() / "history.db", std::string(4096, 'x'));
    HistoryDb db(dir.path());
    // False reports that the file was bad and has been moved. The second call finds none, starts a
    // new database and answers true.
    EXPECT_FALSE(db.startup_check());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.db"));
    EXPECT_TRUE(db.startup_check());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "history.db"));
}

TEST(HistoryDamage, WhileTheLoggerRunsReadersHandTheResetToIt) {
    support::TempDir dir;
    HistoryDb db(dir.path());
    LoggerHooks hooks;
    // The demo rig is taken at the current time, as the logger asks for devices from its own
    // thread for as long as it runs.
    hooks.devices = [] { return std::make_shared<const backends::DeviceMap>(backends::demo_status_at(common::now_epoch())); };
    HistoryLogger logger(db, hooks);
    logger.start();
    // Wait (bounded) for the first tick.
    for (int i = 0; i < 100 && history_since(db, 10).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(history_since(db, 10).empty());

    // With the logger running, the report only asks for a reset. The logger's thread moves the
    // file itself, so the test has to poll for the result, for at most 100 x 50 ms = 5 s.
    db.report_bad(HistoryError("database disk image is malformed"));
    db.report_bad(HistoryError("database is locked"));   // busy, not damaged: nothing
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "history.db"));   // not moved under the logger
    auto corrupt = [&] { return corrupt_files(dir.path()) > 0; };
    for (int i = 0; i < 100 && !corrupt(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(corrupt());
    // The logger goes on in a fresh file.
    for (int i = 0; i < 100 && history_since(db, 10).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Eight is the number of cards in the demo rig, so the fresh file has received a full tick.
    EXPECT_EQ(history_since(db, 10).size(), 8u);
    // Taken from the steady clock, so a change of the system time can't spoil the measurement of
    // how long stop takes.
    auto t = std::chrono::steady_clock::now();
    logger.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
}

TEST(HistoryDamage, DamagedErrorsAreRecognised) {
    EXPECT_TRUE(is_damaged_error("database disk image is malformed"));
    EXPECT_TRUE(is_damaged_error("file is not a database"));
    // Upper and lower case make no difference, and a busy database isn't taken for a damaged one,
    // which would throw away good history.
    EXPECT_TRUE(is_damaged_error("File is Not A Database"));
    EXPECT_FALSE(is_damaged_error("database is locked"));
}

TEST(MinutesParam, DefaultsAndClamps) {
    // A missing value or one that isn't a whole number gives the default, so "2.5" is not rounded.
    // Whole numbers are kept within 1 to 1440, the minutes of a day.
    EXPECT_EQ(minutes_param(std::nullopt, 10), 10);
    EXPECT_EQ(minutes_param("abc", 240), 240);
    EXPECT_EQ(minutes_param("2.5", 240), 240);
    EXPECT_EQ(minutes_param("0", 10), 1);
    EXPECT_EQ(minutes_param("1441", 10), 1440);
    EXPECT_EQ(minutes_param("30", 10), 30);
}

}  // namespace
}  // namespace show
