// The RF Explorer: a binary protocol over a CP210x USB serial bridge. The host asks for the
// configuration ("#\x04C0") and sets the span ("#\x20C2-F:..."); the device answers with a
// "#C2-F:" configuration line ("#C2-f:" on newer firmware) and streams sweeps, each ended by
// CR LF: "$S" with a 1-byte sample count, "$s" with a count of 16-sample blocks, or "$z" with a
// 2-byte count (high byte first), then one byte per step (level = -byte / 2 dBm plus the
// configuration's amplitude offset). The end marker FF FE FF FE 00 cuts a sweep short.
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
inline constexpr std::string_view RFE_CONFIG_TAG_NEW = "#C2-f:";   // newer firmware
inline constexpr std::string_view RFE_END_MARKER{"\xFF\xFE\xFF\xFE\x00", 5};

struct RfeConfig {
    std::optional<int64_t> start_khz;
    std::optional<double> step_hz;
    int steps = RFE_DEFAULT_STEPS;
    bool steps_known = false;   // steps came from the device, so every sweep must carry as many
    double offset_db = 0;       // amplitude offset, added to every level
};

// A port with the CP210x bridge's vendor id, or whose description names it.
bool is_rf_explorer_port(const PortInfo& port);
// "#", the length + 2, "C2-F:<start kHz, 7 digits>,<stop kHz, 7 digits>,-030,-118".
std::string rfe_span_command(int64_t start_hz, int64_t stop_hz);
// Where the first configuration line ("#C2-F:" or "#C2-f:") at or after from starts; npos for none.
size_t rfe_find_config_tag(std::string_view bytes, size_t from = 0);
// From the first configuration line: start kHz (field 0), step Hz (field 1), steps (field 4),
// amplitude offset dB (field 11). The first of these fields that does not parse ends the
// reading; what follows keeps its default.
RfeConfig parse_rfe_config(std::string_view bytes);
struct RfeConfigAt {
    size_t at = 0;          // where its tag starts
    size_t after = 0;       // just past its line end
    bool matches = false;   // it starts at the kHz asked for
};
// The first complete configuration line that starts at start_khz, else the last complete one;
// nullopt when none has arrived whole.
std::optional<RfeConfigAt> rfe_find_config(std::string_view bytes, int64_t start_khz);
// Whether bytes hold the start of a sweep in any of its three forms.
bool rfe_has_sweep_tag(std::string_view bytes);
// The levels (dBm, offset applied) of the first whole sweep in bytes; nullopt while none is
// whole. A sweep is whole when it carries samples, as many as the device's configuration says
// (when it said), its CR LF right after the last one and no end marker inside; any other is
// damaged and skipped.
std::optional<std::vector<double>> rfe_sweep_levels(std::string_view bytes, const RfeConfig& config);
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
