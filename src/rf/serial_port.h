// The host's serial ports: which are there (name, description, maker, USB ids) and one open
// port to read and write with deadlines. USB ports go through libserialport; a pseudo-terminal,
// which the library cannot see, is opened directly, so simulated devices work the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "rf/analyzer_port.h"

struct sp_port;

namespace rf {

struct PortInfo {
    std::string name;           // "/dev/ttyACM0"
    std::string description;    // "tinySA4"
    std::string manufacturer;   // "" when the port gives none
    std::optional<int> usb_vid;
    std::optional<int> usb_pid;
    bool named = false;         // named by the crew: every driver probes it
};

// The ports enumerated now; nullopt when ports cannot be listed on this host.
using PortInfoLister = std::function<std::optional<std::vector<PortInfo>>()>;
std::optional<std::vector<PortInfo>> list_serial_ports();
// Only the names, for the monitor's probe bookkeeping.
std::optional<std::vector<std::string>> list_serial_port_names();

// Opening, configuring, reading or writing a port failed; kind() is a short name for the
// status line ("open", "read", "write", "closed", ...).
class SerialError : public std::runtime_error {
public:
    SerialError(std::string kind, const std::string& what) : std::runtime_error(what), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

// Threads: one thread reads and writes; close may come from any other thread, after which the
// next (or the waiting) read or write throws SerialError("closed").
class SerialPort {
public:
    // Raw 8N1 without flow control at the baud rate; throws SerialError.
    static std::unique_ptr<SerialPort> open(const std::string& name, int baud);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& name() const { return name_; }
    void set_dtr_rts(bool on);   // best effort: a pseudo-terminal has no such lines
    void discard_input();
    // Whatever arrived within the time-out, at most max bytes; "" when nothing did.
    std::string read(size_t max, std::chrono::milliseconds timeout);
    void write(std::string_view bytes, std::chrono::milliseconds timeout);
    void close();

private:
    SerialPort(std::string name, int fd, sp_port* port);
    int _fd_or_throw() const REQUIRES(mutex_);

    const std::string name_;
    common::Mutex mutex_;          // held by one read or write slice, and by close
    int fd_ GUARDED_BY(mutex_) = -1;
    sp_port* port_ GUARDED_BY(mutex_) = nullptr;   // null for a pseudo-terminal
    std::atomic<bool> closed_{false};
};

// How the drivers reach ports; tests hand in a list of pseudo-terminals.
struct SerialAccess {
    PortInfoLister list = list_serial_ports;
    std::function<std::unique_ptr<SerialPort>(const std::string& name, int baud)> open = SerialPort::open;
    // The ports named for an analyzer, probed first; unset: none.
    std::function<std::vector<NamedPort>()> named;
    // Every wait and time-out of the drivers is multiplied by this (tests run them faster).
    double time_scale = 1.0;
};

}  // namespace rf
