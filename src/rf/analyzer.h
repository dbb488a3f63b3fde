// What the RF monitor needs from a spectrum analyzer: find the device, sweep a span, let go of
// it. The simulator and the serial drivers (tinySA, RF Explorer) sit behind this one interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rf/rf_analysis.h"

namespace rf {

// Serial port name -> probes made on it since the monitor last cleared the counts.
using ProbeCounts = std::map<std::string, int>;

// Threads: only the monitor thread calls detect, sweep and set_scene; close may come from
// another thread while a sweep runs, after which the sweep fails or returns early.
class Analyzer {
public:
    virtual ~Analyzer() = default;

    // "simulated", "tinySA" or "RF Explorer".
    virtual std::string name() const = 0;
    // Looks for the device; its information text on success, nullopt otherwise. A driver
    // counts its probes per port in attempts. May throw; the monitor reports the error's kind.
    virtual std::optional<std::string> detect(ProbeCounts& attempts) = 0;
    // Why the last detect came out as it did, for the status line; "" when there is nothing to say.
    virtual std::string note() const { return ""; }
    // Levels from start to stop, ascending; empty when the device gave nothing. Throws on a
    // device error.
    virtual Trace sweep(int64_t start_hz, int64_t stop_hz, int points) = 0;
    virtual void close() = 0;

    // Told before every sweep: the lowest channel frequency and the channels' carriers in the
    // span (backups are monitored but carry nothing). Only a simulated analyzer draws them;
    // real drivers ignore it.
    virtual void set_scene(std::optional<int64_t> /*victim_hz*/, const std::vector<int64_t>& /*carriers_hz*/) {}
};

// Fresh driver instances to try, in order, each time the monitor looks for an analyzer.
using DriverFactory = std::function<std::vector<std::unique_ptr<Analyzer>>()>;
// The serial ports enumerated now; nullopt when the host has no serial-port support.
using PortLister = std::function<std::optional<std::vector<std::string>>()>;

}  // namespace rf
