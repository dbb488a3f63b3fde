// One simulated Sennheiser unit as the rig drives it, and the two kinds: SSC v1 (UDP and TCP
// JSON) and SSC v2 (HTTPS). Private to the simulator's Sennheiser files.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "sim/senn_units.h"

namespace sim {

constexpr int SENN_POLL_MS = 100;              // the units' threads look for a stop this often
constexpr size_t SENN_MAX_REQUEST_BYTES = 16384;

// Threads: start and stop from the rig's thread; the counters and go_silent from any thread.
class SennUnit {
public:
    explicit SennUnit(SennUnitConfig c) : config_(std::move(c)) {
        if (!config_.port) config_.port = config_.protocol == "ssc2" ? 443 : 45;
    }
    virtual ~SennUnit() = default;
    virtual bool start(std::string& error) = 0;
    virtual void stop() = 0;
    const SennUnitConfig& config() const { return config_; }
    int identifies() const { return identifies_; }
    // SSC v1: the addresses of the last subscription ("m/rx1/rssi"), the requests refused for
    // naming an unknown address, and the requests answered.
    virtual std::vector<std::string> subscribed() const { return {}; }
    virtual int refusals() const { return 0; }
    virtual int answers() const { return 0; }
    // SSC v2: requests refused for their password, the 403 switch, the password, a new
    // certificate and its fingerprint.
    virtual int refused() const { return 0; }
    virtual void forbid(bool) {}
    virtual void set_password(const std::string&) {}
    virtual void reset_certificate() {}
    virtual std::string fingerprint() const { return ""; }
    // Falls silent for seconds with its sockets open, as a unit that lost power behind a
    // switch that keeps the link: SSC v1 answers and pushes nothing, SSC v2 holds requests.
    void go_silent(double seconds) { silent_until_ = common::now_monotonic() + seconds; }
    bool silent() const { return common::now_monotonic() < silent_until_; }

protected:
    SennUnitConfig config_;
    std::atomic<int> identifies_{0};
    std::atomic<double> silent_until_{0};
};

std::unique_ptr<SennUnit> make_ssc1_unit(SennUnitConfig config);
std::unique_ptr<SennUnit> make_ssc2_unit(SennUnitConfig config);

}  // namespace sim
