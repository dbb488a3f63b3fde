// A fake evolution wireless rack receiver on its UDP line protocol: answers Name and
// Frequency, pushes its meters to every station that sent Push (for a few seconds after the
// last one, to port 53212 of that station, as the real receiver does), with scripted trouble
// (the transmitter RF-muted, the receiver going silent). By default it sends the G4 cyclic
// block (RF1, RF2, States, RF with the active antenna, AF with its mute bits, Bat in percent
// steps, Msg, Config); "form": "legacy" sends the older block with the battery in bars.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/net.h"

namespace sim {

constexpr int G3_SIM_PORT = 53212;
// A station that stops renewing its Push gets no more meters after this long.
constexpr double G3_PUSH_LIFETIME_S = 5.0;
constexpr double G3_PUSH_EVERY_S = 0.25;

struct G3ReceiverConfig {
    std::string ip;
    int port = G3_SIM_PORT;     // listens here and answers to this port of the sender
    std::string name;           // up to 8 characters on the receiver; sent padded
    int64_t frequency_khz = 0;
    std::string squelch = "5";
    int rf = 40;                // raw combined RF steps
    int af = 20;                // raw audio steps
    int battery = 3;            // bars; -1: "?"
    int battery_percent = 70;   // what the G4 block sends: 0, 30, 70 or 100; -1: "?"
    int antenna = 1;            // the active antenna, 1 or 2
    bool rf_mute = false;       // the transmitter is off or RF-muted
    bool tx_mute = false;       // the transmitter's mute switch is on (audio muted, RF on)
    bool animate = false;
    bool legacy = false;        // the older block: bars, no mute bits, no active flags
};

// Reads a receiver from its rig-file form: {"ip", "port", "name", "frequency_khz", "squelch",
// "rf", "af", "battery", "battery_percent", "antenna", "rf_mute", "tx_mute", "animate",
// "form": "g4" or "legacy"}. Without "battery_percent" the G4 step nearest "battery" bars is sent.
G3ReceiverConfig g3_receiver_from_json(const Json& j);

// Threads: one thread that answers and pushes; every public call is safe from any thread.
class G3Receiver {
public:
    explicit G3Receiver(G3ReceiverConfig config);
    ~G3Receiver();
    G3Receiver(const G3Receiver&) = delete;
    G3Receiver& operator=(const G3Receiver&) = delete;

    // Binds ip:port (with address reuse); false with error when it cannot.
    bool start(std::string& error);
    void stop();

    void set_rf_mute(bool muted);
    // The transmitter is RF-muted for seconds, then back on air.
    void mute_for(double seconds);
    // Neither answers nor pushes for seconds.
    void go_silent(double seconds);
    // Every line received, oldest first.
    std::vector<std::string> lines_seen();
    const G3ReceiverConfig& config() const { return config_; }

private:
    void _run(std::stop_token stop);
    std::string _answer(const std::string& line, const std::string& from);
    std::string _meters(double now);
    void _send_to(const std::string& ip, const std::string& bytes);

    const G3ReceiverConfig config_;
    const double started_;

    std::mutex mutex_;
    bool rf_mute_;                                // guarded by mutex_
    std::map<std::string, double> push_until_;    // guarded by mutex_: station -> monotonic s
    std::vector<std::string> seen_;               // guarded by mutex_

    std::atomic<double> silent_until_{0};
    std::atomic<double> muted_until_{0};
    common::Fd fd_;   // set before the thread starts, closed after it ends
    std::jthread thread_;
};

}  // namespace sim
