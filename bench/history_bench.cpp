// The history readers on a festival-sized day: 200 channels sampled every 2 s for 24 hours
// (8.64 million rows). The database is filled once and kept under /tmp, so later runs start
// at once; the tick index is built at start as the logger builds it.
//   history_bench [--benchmark_filter=...]      CUELARK_HISTORY_BENCH_DIR overrides the folder
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "show/history_csv.h"
#include "show/history_db.h"
#include "show/history_views.h"

namespace {

using namespace show;

constexpr int CHANNELS = 200;
// 43,200 ticks; with 200 channels that makes 8,640,000 rows, which still fits an int where fill
// prints it.
constexpr int TICKS = 24 * 3600 / 2;
constexpr double T_START = 1'700'000'000.0;
constexpr double TICK_S = 2.0;
// One second after the last sample. A 1440-minute query then reaches back to one second before
// T_START and covers every row, while 10 minutes cover exactly 300 ticks, or 60,000 rows.
const double NOW = T_START + (TICKS - 1) * TICK_S + 1.0;
// Must stay above 0, the user_version of a new SQLite file, or an unfinished fill would pass for a
// finished one.
constexpr int FILL_VERSION = 1;   // bump when the fill changes

// An empty variable counts as unset.
std::filesystem::path bench_dir() {
    const char* dir = std::getenv("CUELARK_HISTORY_BENCH_DIR");
    return dir && *dir ? dir : "/tmp/cuelark-history-bench";
}

// A fixed integer hash in place of a random generator: the same channel and tick give the same row
// on every fill, so runs stay comparable.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

// A show-like day: steady values, a short RF dropout and a clip burst now and then, a few
// minutes offline twice a day, and four in every 50 channels with a low battery late on.
SampleRow make_row(int ch, int i) {
    SampleRow r;
    int rx = ch / 4, slot = ch % 4 + 1;
    r.key = "10.20." + std::to_string(rx / 10) + "." + std::to_string(rx % 10 + 10) + ":" + std::to_string(slot);
    r.name = "Ch " + std::to_string(ch + 1);
    uint32_t h = mix(uint32_t(ch) * 2654435761u + uint32_t(i / 150));   // one draw per 5 minutes
    // The 97-tick shift per channel is longer than the 90-tick gap, and 200 shifts fit in the
    // 21,600-tick cycle, so no two channels are offline at once.
    bool offline = (i + ch * 97) % 21600 < 90;                         // 3 minutes, twice a day
    // h holds for a whole 150-tick block, so a chosen block drops out for its first 4 ticks (8 s).
    // Clips use ticks 60 to 62, so the two never meet in one row.
    bool dropout = !offline && h % 23 == 0 && i % 150 < 4;
    bool clip = !offline && h % 31 == 1 && i % 150 >= 60 && i % 150 < 63;
    // Only after tick 32,400, the last six hours, so the 240-minute event queries see these flags
    // throughout.
    bool low_batt = ch % 50 < 4 && i > TICKS * 3 / 4;
    r.online = !offline;
    r.rf = dropout ? 12 : 70 + int(mix(uint32_t(i) ^ uint32_t(ch)) % 20);
    r.af = clip ? 97 : 30 + int(mix(uint32_t(i) * 31u + uint32_t(ch)) % 40);
    r.qual = std::to_string(1 + h % 5);
    r.batt = low_batt ? "1" : "4";
    std::string flags;
    auto add = [&](const char* f) {
        if (!flags.empty()) flags += ',';
        flags += f;
    };
    // Dropout and clip already imply online; this test matters for the battery, since an offline
    // row keeps batt "1" but must carry no flag.
    if (r.online) {
        if (dropout) add("rf");
        if (clip) add("clip");
        if (low_batt) add("batt");
    }
    r.flags = flags;
    return r;
}

void fill(const std::filesystem::path& file) {
    std::fprintf(stderr, "filling %s with %d rows (once)...\n", file.c_str(), CHANNELS * TICKS);
    auto start = std::chrono::steady_clock::now();
    std::filesystem::remove(file);
    DbConn conn(file);
    // No rollback and no syncing, for speed. A fill cut short is caught by the version, which is
    // written last.
    conn.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    conn.exec("CREATE TABLE samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, af INTEGER, batt TEXT, "
              "online INTEGER, flags TEXT)");
    std::string sql = "INSERT INTO samples VALUES ";
    // One statement inserts a whole tick: 200 rows of 9 values, 1800 parameters.
    for (int c = 0; c < CHANNELS; ++c) sql += c ? ",(?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?)";
    DbStatement insert = conn.prepare(sql);
    conn.exec("BEGIN");
    for (int i = 0; i < TICKS; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        insert.reset();
        for (int c = 0; c < CHANNELS; ++c) {
            SampleRow r = make_row(c, i);
            // Parameters count from 1, so channel 2 binds 19 to 27.
            int p = c * 9;
            insert.bind(p + 1, T_START + i * TICK_S).bind(p + 2, std::string_view(r.key)).bind(p + 3, r.name);
            insert.bind(p + 4, r.rf).bind(p + 5, std::string_view(r.qual)).bind(p + 6, r.af);
            insert.bind(p + 7, std::string_view(r.batt)).bind(p + 8, int64_t{r.online}).bind(p + 9, std::string_view(r.flags));
        }
        insert.step();
    }
    conn.exec("COMMIT");
    // Built after the load, so the inserts don't have to maintain it.
    conn.exec("CREATE INDEX ix_key_ts ON samples(key, ts)");
    conn.exec("PRAGMA user_version=" + std::to_string(FILL_VERSION));
    std::fprintf(stderr, "filled in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Runs once, on the first call. The benchmarks call it before their timed loop, so filling and
// indexing stay out of the figures.
HistoryDb& day() {
    static HistoryDb* db = [] {
        auto dir = bench_dir();
        std::filesystem::create_directories(dir);
        auto file = dir / HISTORY_FILE;
        bool ready = false;
        if (std::filesystem::exists(file)) {
            // This connection closes at the end of the block, before fill deletes the file.
            DbConn conn(file);
            DbStatement v = conn.prepare("PRAGMA user_version");
            ready = v.step() && v.column_int(0) == FILL_VERSION;
        }
        if (!ready) fill(file);
        auto* d = new HistoryDb(dir);
        DbConn conn = d->connect();
        auto start = std::chrono::steady_clock::now();
        d->build_index(conn);
        std::fprintf(stderr, "tick index built in %.2f s (ready: %d)\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     int(d->index_ready()));
        return d;
    }();
    return *db;
}

// The same file without the index: the plain queries, for comparison.
HistoryDb& day_plain() {
    // Makes sure the file is filled before the second object opens it; build_index is never called
    // on that one.
    day();
    static HistoryDb db(bench_dir());
    return db;
}

void BM_HistorySince1440(benchmark::State& state) {
    HistoryDb& db = day();
    size_t points = 0;
    for (auto _ : state) {
        Json tl = history_since(db, 1440, NOW);
        // Restarted each pass, so the counter shows one call's points and not the sum over all
        // iterations.
        points = 0;
        for (const auto& [k, v] : tl.items()) points += v.size();
        benchmark::DoNotOptimize(tl);
    }
    state.counters["points"] = double(points);
}

void BM_HistorySince10(benchmark::State& state) {
    HistoryDb& db = day();
    for (auto _ : state) benchmark::DoNotOptimize(history_since(db, 10, NOW));
}

void BM_EventsSince240(benchmark::State& state) {
    HistoryDb& db = day();
    size_t n = 0;
    for (auto _ : state) {
        Json ev = events_since(db, 240, NOW);
        n = ev.size();
        benchmark::DoNotOptimize(ev);
    }
    state.counters["events"] = double(n);
}

void BM_EventsCsv240(benchmark::State& state) {
    HistoryDb& db = day();
    for (auto _ : state) benchmark::DoNotOptimize(events_csv(db, 240, NOW));
}

void BM_HistoryCsv1440(benchmark::State& state) {
    HistoryDb& db = day();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string csv = history_csv(db, 1440, NOW);
        bytes = csv.size();
        benchmark::DoNotOptimize(csv);
    }
    state.counters["MB"] = double(bytes) / 1e6;
}

void BM_HistoryCsv1440ToFile(benchmark::State& state) {
    HistoryDb& db = day();
    auto out = bench_dir() / "timeline.csv";
    for (auto _ : state) benchmark::DoNotOptimize(save_history_csv(db, out, 1440, NOW));
    // After the loop, so the removal isn't timed.
    std::filesystem::remove(out);
}

void BM_PlainHistorySince10(benchmark::State& state) {
    HistoryDb& db = day_plain();
    for (auto _ : state) benchmark::DoNotOptimize(history_since(db, 10, NOW));
}

void BM_PlainEventsSince240(benchmark::State& state) {
    HistoryDb& db = day_plain();
    for (auto _ : state) benchmark::DoNotOptimize(events_since(db, 240, NOW));
}

BENCHMARK(BM_HistorySince1440)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistorySince10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsSince240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsCsv240)->Unit(benchmark::kMillisecond);
// A fixed count stops the library from repeating a slow call until its minimum time is reached.
BENCHMARK(BM_HistoryCsv1440)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HistoryCsv1440ToFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainHistorySince10)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainEventsSince240)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
