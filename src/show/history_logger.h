// Samples every channel on a fixed tick into the history database, and feeds the same tick's
// flags to the line check (and to a notifier when one is given; the server's live tick feeds
// its own).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "backends/record.h"
#include "common/json.h"
#include "show/alerts.h"
#include "show/history_db.h"

namespace show {

constexpr auto LOG_EVERY = std::chrono::seconds{2};   // pause after each tick's work
constexpr double INDEX_RETRY_S = 3600;                // a table the index cannot outline

// The row a channel record gives: name (the card's label when it has one, else the channel's
// name, else the card key: what the card was called at the time), rf and af when numbers,
// quality and battery as text ("N/A" when absent), online, and the flags joined by ",".
SampleRow sample_row(const std::string& card_key, const backends::Channel& ch, const std::vector<std::string>& flags,
                     const std::string& label = "");

// What the logger reads and feeds each tick; set once, before start.
struct LoggerHooks {
    std::function<backends::Snapshot()> devices;   // the current client's device map
    std::function<Thresholds()> thresholds; // the defaults when unset
    Notifier* notifier = nullptr;           // optional; touched by the logger's thread only
    LineCheck* linecheck = nullptr;
    // Made once per tick: the thresholds each card's flags are read with (the global ones
    // under the card's own limits). Unset: the global ones for every card.
    using CardThresholds = std::function<Thresholds(const std::string& card_key)>;
    std::function<CardThresholds(const Thresholds& global)> card_thresholds = {};
    // Made once per tick: the cards' labels (card key -> name). Unset: none.
    std::function<Json()> labels = {};
    // Made once per tick: card key -> since when (monotonic seconds) its audio has stood at one
    // level, as the live tick last found it (show::AudioWatch). Unset: no card's audio is lost.
    std::function<std::unordered_map<std::string, double>()> audio_flat_since = {};
};

// Threads: owns the sampling thread; start and stop from one thread (the start sequence);
// snapshot is for tests and runs on the caller's thread.
class HistoryLogger {
public:
    HistoryLogger(HistoryDb& db, LoggerHooks hooks);
    ~HistoryLogger();
    HistoryLogger(const HistoryLogger&) = delete;
    HistoryLogger& operator=(const HistoryLogger&) = delete;

    void start();   // a second call while running does nothing
    void stop();    // returns once the current tick is done

    // One tick for a device map: flags, notifier and line check per channel, then every row
    // in one insert and one commit. Returns the rows written.
    int snapshot(DbConn& conn, const backends::DeviceMap& devices, double now = common::now_epoch());

private:
    void _run(std::stop_token stop);

    // Set in the constructor, then constant.
    HistoryDb& db_;
    const LoggerHooks hooks_;

    std::jthread thread_;
};

}  // namespace show
