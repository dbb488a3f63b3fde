// The RF Explorer: a binary protocol over a CP210x USB serial bridge. The host asks for the
// configuration ("#\x04C0") and sets the span ("#\x20C2-F:..."); the device answers with a
// "#C2-F:" configuration line and streams sweeps as "$S", a sample count and one byte per
// step (level = -byte / 2 dBm).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rf/serial_analyzer.h"

namespace rf {

inline constexpr const char* RFE_NAME = "RF Explorer";
constexpr int RFE_USB_VID = 0x10C4;
constexpr int RFE_BAUD = 500'000;
constexpr int RFE_DEFAULT_STEPS = 112;
inline constexpr std::string_view RFE_CONFIG_REQUEST{"#\x04" "C0", 4};
inline constexpr std::string_view RFE_CONFIG_TAG = "#C2-F:";
inline constexpr std::string_view RFE_SWEEP_TAG = "$S";

struct RfeConfig {
    std::optional<int64_t> start_khz;
    std::optional<int64_t> step_hz;
    int steps = RFE_DEFAULT_STEPS;
};

// A port with the CP210x bridge's vendor id, or whose description names it.
bool is_rf_explorer_port(const PortInfo& port);
// "#", the length + 2, "C2-F:<start kHz, 7 digits>,<stop kHz, 7 digits>,-030,-118".
std::string rfe_span_command(int64_t start_hz, int64_t stop_hz);
// From the first "#C2-F:" line: start kHz (field 0), step Hz (field 1), steps (field 4). The
// first field that does not parse ends the reading; what follows keeps its default.
RfeConfig parse_rfe_config(std::string_view bytes);
struct RfeConfigAt {
    size_t at = 0;          // where its "#C2-F:" starts
    size_t after = 0;       // just past its line end
    bool matches = false;   // it starts at the kHz asked for
};
// The first complete configuration line that starts at start_khz, else the last complete one;
// nullopt when none has arrived whole.
std::optional<RfeConfigAt> rfe_find_config(std::string_view bytes, int64_t start_khz);
// The levels (dBm) of the first complete sweep packet in bytes; nullopt while it is not
// complete. The packet says how many samples it carries; a count of 0 means the configured
// steps.
std::optional<std::vector<double>> rfe_sweep_levels(std::string_view bytes, int steps);
// Points at the configured start and step, or spread evenly over the requested span where the
// configuration does not say.
Trace rfe_trace(const std::vector<double>& levels, const RfeConfig& config, int64_t start_hz, int64_t stop_hz);

// Threads: as SerialAnalyzer.
class RfExplorer : public SerialAnalyzer {
public:
    explicit RfExplorer(SerialAccess access = {}) : SerialAnalyzer(std::move(access)) {}
    std::string name() const override { return RFE_NAME; }
    // The device decides the number of points; points is not used.
    Trace sweep(int64_t start_hz, int64_t stop_hz, int points) override;

private:
    bool _is_candidate(const PortInfo& port) const override { return is_rf_explorer_port(port); }
    std::optional<std::string> _probe(const std::string& port) override;
    std::string _nothing_seen_note() const override { return "no RF Explorer seen on USB"; }
    // Reads chunks into collected until done(collected) or the time is up; whether it was done.
    template <class Done>
    bool _collect(SerialPort& port, std::string& collected, size_t chunk, double seconds, Done done);

    RfeConfig config_;   // monitor thread only
};

}  // namespace rf
