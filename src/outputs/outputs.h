// The host's way out: a thread that, while a broker or an OSC target is set, reads the cards
// at the meter rate and hands them on, and the figures /metrics reports. Without either
// nothing runs and nothing is opened.
//
// Topics, under cuelark/<stage>/:
//   card/<key>   retained, QoS 1: the card's state (card_json); an empty message when it goes
//   meters       QoS 0, at the meter rate: {"at", "cards": {key: {"rf", "audio"}}}
//   alert        QoS 1: {"type": "open" | "clear", "alert": {...}} as alerts open and close
//   alerts       retained, QoS 1: {"at", "alerts": [...]}, the open alerts
//   host         retained, QoS 1: {"online", "stage", "version", "label", "url", "cards",
//                "online_cards", "alerts", "at"} every HOST_EVERY_S; {"online": false} as the
//                broker's last will and at a clean stop
// Everything retained goes out again on every new connection (a restarted broker without
// persistence has forgotten it).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backends/record.h"
#include "common/json.h"
#include "common/mutex.h"
#include "outputs/card_state.h"
#include "outputs/metrics.h"
#include "outputs/output_settings.h"
#include "outputs/overview.h"
#include "show/alert_feed.h"

namespace outputs {

class MqttLink;

constexpr double HOST_EVERY_S = 10.0;
constexpr double CARD_LEVELS_EVERY_S = 5.0;   // a card's retained levels, at most this often
constexpr double PHONE_SEEN_S = 60.0;

// What the outputs read; each runs on the outputs thread or a /metrics request.
struct OutputSources {
    std::function<backends::Snapshot()> devices;
    std::function<Json()> labels;                      // card key -> friendly name
    std::function<std::vector<show::Alert>()> alerts;  // the open alerts
    std::function<Json()> host;                        // {"version", "label", "url"}
};

// One pass's view of the cards, the topics and what they were last sent: the broker's side of
// the outputs thread, kept apart so a test can drive it with its own publish.
class TopicWriter {
public:
    using Publish = std::function<bool(const std::string& topic, const std::string& payload, bool retain, int qos)>;
    TopicWriter(std::string stage, int meter_hz);
    // One pass. connection: the link's connection count (a new one sends everything retained).
    // host is asked only when the host topic is due.
    void pass(const std::vector<CardState>& cards, const std::vector<show::Alert>& open,
              const std::function<Json()>& host, double now, uint64_t connection, const Publish& publish);
    std::string prefix() const { return prefix_; }

private:
    struct Sent {
        std::string steady, payload;   // the state without and with its levels
        double at = 0;
    };
    const std::string prefix_;
    const int meter_hz_;
    uint64_t connection_ = 0;
    std::unordered_map<std::string, Sent> cards_;
    std::unordered_map<int64_t, show::Alert> open_;
    bool open_known_ = false;
    std::string alerts_list_;
    double host_at_ = -1e9;
};

// Threads: any; the settings and the links behind one mutex, the counters atomic.
class Outputs {
public:
    Outputs(std::filesystem::path data, OutputSources sources);
    ~Outputs();
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // What the host topic says of this host; before start().
    void set_host_source(std::function<Json()> host) { sources_.host = std::move(host); }
    // Reads outputs.json and starts the thread when a broker or OSC target is set.
    void start();
    // Ends the thread (its link says goodbye); later configure() calls save but run nothing.
    void stop();
    OutputSettings settings();
    // Saves the settings and restarts the outputs with them (when start() ran); false when
    // the file could not be written (the new settings still apply for this run).
    bool configure(const OutputSettings& next);
    // {"mqtt": "off" | "connecting" | "connected", "mqtt_error", "osc": "off" | "sending" | "error"}
    Json state();

    // The cards as the outputs see them now.
    std::vector<CardState> cards();
    std::string metrics(const std::string& version);

    // The request counter and the phones seen; every answered request.
    void note_request(const std::string& peer, bool loopback);
    void note_tick(double seconds);

    // Every stage's cards as heard from the broker, while the overview setting is on.
    Overview overview;

private:
    void _restart();
    std::vector<show::Alert> _open();
    std::vector<CardState> _cards(const std::vector<show::Alert>& open);
    void _run(std::stop_token stop, OutputSettings settings);

    const std::filesystem::path data_;
    OutputSources sources_;

    common::Mutex restart_mutex_;             // one restart at a time; taken before mutex_
    common::Mutex mutex_;
    OutputSettings settings_ GUARDED_BY(mutex_);
    bool started_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<MqttLink> link_ GUARDED_BY(mutex_);   // the running thread's
    std::atomic<int> osc_state_{0};        // 0 off, 1 sending, -1 could not open its socket

    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> ticks_{0};
    std::atomic<double> tick_seconds_{0};
    common::Mutex phones_mutex_;
    std::unordered_map<std::string, double> phones_ GUARDED_BY(phones_mutex_);   // peer -> last request

    std::jthread thread_;   // last: stopped first
};

}  // namespace outputs
