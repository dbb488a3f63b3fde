/*
 * Samples the channels from a background thread and writes each pass as one tick of history. A
 * pass first carries out a pending reset, opens a connection if it has none and builds the index
 * if that is not ready; then snapshot turns the devices into rows, and every so often old rows are
 * purged. The thread owns its connection, and while it is attached as the writer, resets asked for
 * elsewhere wait for its next pass. A standard exception ends the pass, not the thread.
 */
#include "show/history_logger.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/log.h"

namespace show {
namespace {

const char* const TAG = "[HistoryLogger]";

// "N/A" when the record does not say or holds null; a number in its decimal form.
std::string text_of(const backends::Channel& ch, backends::Key key) {
    auto r = ch.reading(key);
    if (!r || r->is_null() || r->is_na()) return "N/A";
    return std::to_string(r->value());
}

Json number_or_null(const backends::Channel& ch, backends::Key key) {
    auto r = ch.reading(key);
    return r && r->is_number() ? Json(r->value()) : Json(nullptr);
}

// The logger's clock. CUELARK_HISTORY_SPEED (a bench and soak knob, 1 to 1000) makes the
// history's time run that many times faster than the wall clock from the logger's start, and
// the pause between ticks that much shorter, so an hour can fill a day of history. Timestamps
// are taken from the monotonic clock then, so they never go back. Unset: the wall clock.
class TickClock {
public:
    TickClock() {
        const char* v = std::getenv("CUELARK_HISTORY_SPEED");
        if (!v || !*v) return;
        char* end = nullptr;
        double speed = std::strtod(v, &end);
        // Trailing characters, as in "10x", refuse the whole value, and the negated range test
        // refuses NaN as well.
        if (*end || !(speed >= 1 && speed <= 1000)) {
            common::log_line(TAG, std::string("CUELARK_HISTORY_SPEED ignored: ") + v);
            return;
        }
        speed_ = speed;
        epoch0_ = common::now_epoch();
        mono0_ = common::now_monotonic();
        common::log_line(TAG, "history clock runs " + std::string(v) + " times faster");
    }
    double now() const {
        // At speed 24, 150 seconds after the start count as 3600 seconds of history.
        return speed_ == 1 ? common::now_epoch() : epoch0_ + (common::now_monotonic() - mono0_) * speed_;
    }
    std::chrono::duration<double> pause() const { return std::chrono::duration<double>(LOG_EVERY) / speed_; }

private:
    double speed_ = 1;
    double epoch0_ = 0;
    double mono0_ = 0;
};

}  // namespace

SampleRow sample_row(const std::string& card_key, const backends::Channel& ch, const std::vector<std::string>& flags,
                     const std::string& label) {
    using backends::Key;
    SampleRow row;
    row.key = card_key;
    const std::string* name = ch.text(Key::name);
    // A label comes before the record's own name, and the card key stands in when there is
    // neither.
    row.name = !label.empty() ? Json(label) : name ? Json(*name) : Json(card_key);
    row.rf = number_or_null(ch, Key::rf_level);
    row.qual = text_of(ch, Key::q_level);
    row.af = number_or_null(ch, Key::audio_level);
    row.batt = text_of(ch, Key::battery);
    row.online = backends::is_online(ch);
    // CardState::from_row splits this text at the commas again, so a flag must not contain one.
    for (size_t i = 0; i < flags.size(); ++i) {
        if (i) row.flags += ',';
        row.flags += flags[i];
    }
    return row;
}

HistoryLogger::HistoryLogger(HistoryDb& db, LoggerHooks hooks) : db_(db), hooks_(std::move(hooks)) {}

HistoryLogger::~HistoryLogger() { stop(); }

void HistoryLogger::start() {
    if (thread_.joinable()) return;
    // Set before the thread exists, so a reader that meets damage already hands the reset over
    // instead of moving a file the thread is opening.
    db_.set_writer_attached(true);
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
}

void HistoryLogger::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    // Done after the join, when the thread's connection is gone.
    db_.set_writer_attached(false);
}

int HistoryLogger::snapshot(DbConn& conn, const backends::DeviceMap& devices, double now) {
    Thresholds th = hooks_.thresholds ? hooks_.thresholds() : Thresholds{};
    const LoggerHooks::CardThresholds card_th = hooks_.card_thresholds ? hooks_.card_thresholds(th) : nullptr;
    std::vector<SampleRow> rows;
    const double mono = common::now_monotonic();   // the backends' sample times are on this clock
    const Json labels = hooks_.labels ? hooks_.labels() : Json::object();
    const auto flat_since = hooks_.audio_flat_since ? hooks_.audio_flat_since() : std::unordered_map<std::string, double>{};
    backends::for_each_channel(devices, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        std::string key = backends::CardKey{d.ip, n}.text();
        const Thresholds card = card_th ? card_th(key) : th;
        ChannelVerdicts verdicts{.rf_risk = {}, .tv_occupied = false, .silent = is_silent(ch, card, mono)};
        // mono was read before the hook ran, so a flat start noted in between lies later and is
        // held at 0. A start of 500 with mono at 512.5 gives 12.5 seconds.
        if (auto flat = flat_since.find(key); flat != flat_since.end()) verdicts.audio_flat_s = std::max(0.0, mono - flat->second);
        std::vector<std::string> flags = flags_for(ch, card, verdicts);
        if (hooks_.notifier) hooks_.notifier->maybe_notify(key, ch, flags, now);
        if (hooks_.linecheck) hooks_.linecheck->observe(key, ch, th.rf, now);
        auto label = labels.is_object() ? labels.find(key) : labels.end();
        rows.push_back(sample_row(key, ch, flags, label != labels.end() && label->is_string() ? label->get<std::string>() : ""));
    });
    // The rows share one time, which is how build_row later recognises them as one tick.
    db_.write_tick(conn, now, rows);
    return static_cast<int>(rows.size());
}

void HistoryLogger::_run(std::stop_token stop) {
    std::optional<DbConn> conn;
    double index_retry_at = 0;
    uint64_t ticks = 0;
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    const TickClock clock;
    while (!stop.stop_requested()) {
        try {
            if (auto reason = db_.take_reset_request()) {
                // The thread's own connection closes before the files are moved; a fresh one is
                // opened below.
                conn.reset();
                db_.reset(*reason);
            }
            if (!conn) conn.emplace(db_.connect());
            double now = clock.now();
            if (!db_.index_ready() && now >= index_retry_at) {
                db_.build_index(*conn);
                // Spares a full read of the table on each tick when it cannot be outlined. The
                // wait is in history time, and a build that throws sets none.
                if (!db_.index_ready()) index_retry_at = now + INDEX_RETRY_S;
            }
            backends::Snapshot devices = hooks_.devices ? hooks_.devices() : nullptr;
            snapshot(*conn, devices ? *devices : backends::DeviceMap{}, now);
            // Counts the passes whose snapshot went through, so the first purge comes with the
            // 30th.
            if (++ticks % PURGE_EVERY_TICKS == 0) db_.purge(*conn, now);
        } catch (const std::exception& e) {
            common::log_line(TAG, e.what());
            // Other errors, such as a busy database, keep the connection for the next pass.
            if (dynamic_cast<const HistoryError*>(&e) && is_damaged_error(e.what())) {
                conn.reset();
                db_.reset(e.what());
            }
        }
        std::unique_lock lock(wait_mutex);
        // The predicate is false throughout, so the wait ends by the timeout or at once by a stop
        // request.
        wake.wait_for(lock, stop, clock.pause(), [] { return false; });
    }
}

}  // namespace show
