// The console follower's settings (the osc_* keys of remote.json), how POST /console/config
// cleans each value, the follower report and the list of heard messages, and the answer
// record the page reads. Pure functions; the owner of the records holds the locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "console/osc.h"

using Json = nlohmann::ordered_json;

namespace console {

constexpr int OSC_PORT = 10023;
constexpr int DEFAULT_LISTEN_PORT = 10023;
inline constexpr std::string_view DEFAULT_SCENE_ADDR = "/-show/prepos/current";
inline constexpr std::string_view DEFAULT_SUBSCRIBE = "/xremote";
// Family codes; "" resolves to x32 in poll mode and digico in listen mode.
inline constexpr std::string_view FAMILIES[] = {"x32", "digico", "wing", "yamaha", "ah"};
constexpr int64_t OFFSET_MIN = -999;
constexpr int64_t OFFSET_MAX = 999;
constexpr size_t SEEN_MAX = 40;         // heard messages kept, oldest dropped first
constexpr size_t SEEN_ANSWERED = 14;    // of them in the /console/config answer

enum class Transport { osc, yamaha, allen_heath };

struct ConsoleSettings {
    bool osc = false;             // following on
    std::string family;           // a code of FAMILIES, or "" (see resolved_family)
    std::string mode = "poll";    // "poll" or "listen"; OSC only
    std::string addr;             // host, or host ":" port
    std::string name;             // OSC poll mode: found by discovery
    int listen_port = DEFAULT_LISTEN_PORT;
    std::string scene_addr;       // "" means DEFAULT_SCENE_ADDR
    std::string subscribe = std::string(DEFAULT_SUBSCRIBE);
    std::optional<int64_t> offset;   // none stored: the transport's default (scene_offset)
    bool store = false;           // lockstep: missing scenes are created
    char bank = 'A';              // Yamaha TF and DM3: the scene bank followed ('A' for scene_a)

    bool operator==(const ConsoleSettings&) const = default;
};

// The settings from the remote record; a missing or mistyped member keeps its default, a mode
// other than "listen" is "poll" and an unknown family "". An offset that is missing, null or
// not a whole number counts as not stored. A bank that is not one letter is 'A'.
ConsoleSettings console_settings_from(const Json& remote);
// Writes the settings' members into the remote record (an offset not stored as null), leaving
// its other members alone.
void store_console_settings(const ConsoleSettings& settings, Json& remote);

// The family in use: the stored code, or x32 in poll mode and digico in listen mode.
std::string resolved_family(const ConsoleSettings& settings);
Transport transport_of(std::string_view family);
// The stored offset as it stands; with none stored, 1 for OSC consoles (they count scenes
// from 0) and 0 for Yamaha and Allen & Heath (their reports already count from 1).
int64_t scene_offset(const ConsoleSettings& settings);
// The scene number of a reported index, saturating at the 64-bit range.
int64_t scene_number(int64_t index, int64_t offset);
int default_port(Transport transport);
// Prefix of a TCP follower's failure text: "yamaha", "a&h"; "" for OSC.
std::string_view report_prefix(Transport transport);
std::string scene_address(const ConsoleSettings& settings);   // DEFAULT_SCENE_ADDR when empty

struct HostPort {
    std::string host;   // "" when the address names none
    int port = 0;

    bool operator==(const HostPort&) const = default;
};
// "host" or "host:port", split at the last colon; a port that is not a number in 1..65535
// means the default.
HostPort split_console_address(std::string_view addr, int default_port);

// Following is on and a console can be addressed: Yamaha and Allen & Heath need an address;
// OSC in poll mode an address or a name; OSC in listen mode nothing more.
bool follower_wanted(const ConsoleSettings& settings);

// POST /console/config: each present key sets one setting after cleaning; a port or offset
// that is not a whole number is ignored and is no change; "forget" asks to empty the list of
// heard messages and is no change either.
using ConfigQuery = std::map<std::string, std::string>;
struct ConfigOutcome {
    bool changed = false;
    bool forget = false;
};
ConfigOutcome apply_console_config(ConsoleSettings& settings, const ConfigQuery& query);

// Cleaning of each text setting.
std::string clean_console_addr(std::string_view raw);        // letters, digits, _ . - : ; 64
std::string clean_console_name(std::string_view raw);        // letters, digits, _ space . - ; 40
std::string clean_scene_addr(std::string_view raw);          // letters, digits, _ . / - ; 80
std::string clean_subscribe(std::string_view raw);           // letters, digits, _ . / * - ; 24, "" -> /xremote
// POST /console/config's bank: one letter, upper-cased ("b" -> 'B'); any other text is ignored.

// The follower's last result, shown on the page and in the diagnostics.
using ReportResult = std::variant<std::monostate, std::string, int>;   // text, or a recall status
struct FollowerReport {
    std::optional<int64_t> idx;      // last index reported (OSC)
    std::optional<int64_t> n;        // the scene number it mapped to
    ReportResult result;
    std::optional<int64_t> stored;   // a scene created by lockstep; none when creation failed
    std::optional<double> ts;        // seconds since the epoch, last change of the above
    std::optional<double> heard;     // seconds since the epoch
    std::optional<std::string> target;
    bool unresolved = false;         // a name is set but no address was found

    bool operator==(const FollowerReport&) const = default;
};
Json follower_report_json(const FollowerReport& report);
// Seconds since the console was last heard, to one decimal; none when never heard.
std::optional<double> heard_age(const FollowerReport& report, double now);

using SeenValue = std::variant<std::monostate, int64_t, double, std::string>;
struct SeenEntry {
    std::string addr;   // OSC address, a Yamaha line's first 90 characters, or "MIDI PC"
    SeenValue val;      // first OSC argument, the MIDI scene index, none for Yamaha lines
    double ts = 0;

    bool operator==(const SeenEntry&) const = default;
};
SeenEntry seen_from_osc(const OscMessage& msg, double ts);

// The last SEEN_MAX heard messages. Threads: none; its owner guards it.
class SeenList {
public:
    void add(SeenEntry entry);
    void clear() { entries_.clear(); }
    // The newest n, oldest first.
    std::vector<SeenEntry> newest(size_t n) const;

private:
    std::deque<SeenEntry> entries_;
};

// What the HTTP layer adds to the answer from outside this unit.
struct ConfigAnswerInputs {
    bool allow_remote = false;
    double now = 0;                    // seconds since the epoch, for heard_age
    std::vector<SeenEntry> seen;       // newest SEEN_ANSWERED, oldest first
    std::vector<std::string> ips;      // the host's LAN addresses
};
// {ok, osc, addr, name, mode, port, scene_addr, store, offset, family, subscribe, bank, last,
// allow_remote, heard_age, seen, ips}: port is the listen port, offset the one in use and
// family the resolved one.
Json console_config_answer(const ConsoleSettings& settings, const FollowerReport& report,
                           const ConfigAnswerInputs& inputs);

}  // namespace console
