// The tinySA and tinySA Ultra: a text command line over USB serial. Every command is echoed,
// answered line by line and closed by the "ch>" prompt; "scan" lists one frequency and level
// per line. The basic model scans at most 290 points, the Ultra 450; a scan asking for more is
// refused ("sweep points exceeds range 290"), so the driver asks "version" to know the model
// and keeps every scan within its limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rf/serial_analyzer.h"

namespace rf {

inline constexpr const char* TINYSA_NAME = "tinySA";
constexpr int TINYSA_USB_VID = 0x0483;
constexpr int TINYSA_USB_PID = 0x5740;
constexpr int TINYSA_BAUD = 115'200;
inline constexpr const char* TINYSA_PROMPT = "ch>";
constexpr int TINYSA_BASIC_MAX_POINTS = 290;
constexpr int TINYSA_ULTRA_MAX_POINTS = 450;

// A port with the tinySA's USB ids, or whose description and maker name it.
bool is_tinysa_port(const PortInfo& port);
// The collected bytes, trailing white space aside, end with the prompt.
bool tinysa_prompt_reached(std::string_view collected);
// The answer lines of an exchange: ASCII only, no blank lines, no prompt lines, and without
// the echoed command; joined by line feeds.
std::string clean_tinysa_reply(std::string_view raw, std::string_view command);
// "scan <start> <stop> <points> 3": frequency and level on each line.
std::string tinysa_scan_command(int64_t start_hz, int64_t stop_hz, int points);
// min(25, 3 + 0.35 s per MHz of span): a full-band sweep takes its time.
double tinysa_sweep_timeout_s(int64_t start_hz, int64_t stop_hz);
// Lines whose first two fields are numbers, as (Hz, dBm), ascending.
Trace parse_tinysa_scan(std::string_view reply);
// The version reply's line naming the device, "tinySA" when none does; nullopt when the reply
// is not a tinySA's.
std::optional<std::string> tinysa_info(std::string_view version_reply);

// The most points one scan of the model may ask for, from its version reply: the Ultra (whose
// firmware calls it "tinySA4", or names it "Ultra") takes 450; any other reply, the basic
// model's 290, which every model takes.
int tinysa_max_points(std::string_view version_reply);
// The limit named by a scan's refusal ("sweep points exceeds range 290"); nullopt for any
// other reply.
std::optional<int> tinysa_points_refused(std::string_view reply);

// Threads: as SerialAnalyzer.
class TinySa : public SerialAnalyzer {
public:
    explicit TinySa(SerialAccess access = {}) : SerialAnalyzer(std::move(access)) {}
    std::string name() const override { return TINYSA_NAME; }
    // At most the model's limit of points, however many are asked for.
    Trace sweep(int64_t start_hz, int64_t stop_hz, int points) override;
    int max_points() const { return max_points_; }

private:
    bool _is_candidate(const PortInfo& port) const override { return is_tinysa_port(port); }
    std::optional<std::string> _probe(const std::string& port) override;
    std::string _nothing_seen_note() const override { return "no tinySA seen on USB"; }
    // Sends one command and gathers its answer until the prompt or the deadline.
    std::string _exchange(SerialPort& port, const std::string& command, double timeout_s);

    int max_points_ = TINYSA_BASIC_MAX_POINTS;   // monitor thread only; set by the probe
};

}  // namespace rf
