// What the two serial analyzer drivers share: looking through the host's ports for ones that
// look like the device, the probe count per port (a port that never answers is left alone
// after MAX_PROBES tries until the monitor clears the counts), the open port, and the note
// that says how the last look went.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "rf/analyzer.h"
#include "rf/serial_port.h"

namespace rf {

constexpr int MAX_PROBES = 6;

// "<port> never answered (gave up after 6 tries; replug it)"
std::string gave_up_note(const std::string& port);
// "<port>: <kind> (busy or not ready; retrying)"
std::string busy_note(const std::string& port, const std::string& kind);
// Counts one probe of port; false when it has already been probed MAX_PROBES times.
bool take_probe(ProbeCounts& attempts, const std::string& port);
// The ports to look at: the named ones that resolve, first and marked named (an enumerated
// port of the same path among them), then the other enumerated ones; nullopt when ports
// cannot be listed and none is named.
std::optional<std::vector<PortInfo>> ports_to_look_at(const std::optional<std::vector<PortInfo>>& listed,
                                                      const std::vector<NamedPort>& named);

// Threads: the monitor thread calls detect and sweep; close may come from any thread.
class SerialAnalyzer : public Analyzer {
public:
    explicit SerialAnalyzer(SerialAccess access);
    ~SerialAnalyzer() override;

    std::optional<std::string> detect(ProbeCounts& attempts) override;
    std::string note() const override;
    void close() override;

protected:
    virtual bool _is_candidate(const PortInfo& port) const = 0;
    // Opens and questions one port. On success keeps it (_keep) and returns the information
    // text; otherwise closes it, sets the note and returns nullopt. May throw SerialError.
    virtual std::optional<std::string> _probe(const std::string& port) = 0;
    virtual std::string _nothing_seen_note() const = 0;

    void _keep(std::shared_ptr<SerialPort> port);
    // The open port; throws SerialError("port closed") when there is none.
    std::shared_ptr<SerialPort> _port() const;
    void _set_note(std::string note);
    std::chrono::milliseconds _scaled(double seconds) const;
    void _pause(double seconds) const;

    const SerialAccess access_;

private:
    mutable common::Mutex mutex_;
    // Guarded by mutex_.
    std::shared_ptr<SerialPort> port_ GUARDED_BY(mutex_);
    std::string note_ GUARDED_BY(mutex_);
};

// The names of the ports to look at, for the monitor's probe bookkeeping.
std::optional<std::vector<std::string>> port_names_to_look_at(const SerialAccess& access);

// The hardware drivers the monitor tries, in order: tinySA, then RF Explorer.
DriverFactory serial_drivers(SerialAccess access = {});

}  // namespace rf
