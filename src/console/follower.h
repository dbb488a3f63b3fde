// What the console followers decide, without sockets or threads: when the OSC follower sends
// its subscription and scene poll, when it looks for a named console again, what a scene or
// store report does, and how a TCP console's scene reports become recalls. The socket loops
// only move bytes and call these with the time; scene operations come in as SceneActions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/console_config.h"
#include "console/osc.h"
#include "console/tcp_families.h"

namespace console {

constexpr double POLL_EVERY_S = 4.0;          // subscription and scene poll
constexpr double REDISCOVER_EVERY_S = 20.0;   // a named console while nothing is heard
constexpr double FOLLOWER_DISCOVERY_WINDOW_S = 1.0;
constexpr double FOLLOWER_RECEIVE_TIMEOUT_S = 1.0;
constexpr size_t FOLLOWER_RECEIVE_BYTES = 8192;
constexpr double RECEIVE_ERROR_PAUSE_S = 0.3;
constexpr double TCP_CONNECT_TIMEOUT_S = 3.0;
constexpr double TCP_RECONNECT_DELAY_S = 2.0;
constexpr size_t TCP_RECEIVE_BYTES = 4096;
inline constexpr std::string_view STORE_ADDRESSES[] = {"/save", "/-action/scene/store"};
// An X32-style console's show-control mode: what a position on DEFAULT_SCENE_ADDR counts in.
inline constexpr std::string_view SHOW_CONTROL_ADDRESS = "/-prefs/show_control";
enum ShowControl : int64_t { SHOW_CUES = 0, SHOW_SCENES = 1, SHOW_SNIPPETS = 2 };

// The scene store as the followers use it. allow_remote is read at every report.
struct SceneActions {
    std::function<bool()> allow_remote;
    std::function<bool(int64_t number)> has_scene;
    std::function<int(int64_t number)> recall;   // HTTP-style status: 200 when recalled
    // Captures the current cards as scene `number` (lockstep creation); false when it failed.
    std::function<bool(int64_t number, const std::optional<std::string>& name)> store;
};

// Both clocks the followers need: monotonic seconds for cadences, epoch seconds for the report.
struct FollowerNow {
    double mono = 0;
    double epoch = 0;
};

// "/-show/showfile/scene/" + the index in three digits + "/name": where an OSC console answers
// a scene's name.
std::string scene_name_address(int64_t index);
// The index a message on the scene address reports (its first argument as a whole number).
std::optional<int64_t> osc_scene_index(const OscMessage& msg, std::string_view scene_addr);
// "/save" or "/-action/scene/store" whose first argument's text is "scene".
bool is_store_report(const OscMessage& msg);
// The name a lockstep scene gets: the given one cleaned as scene names are, or "Scene " and
// the number when none is given or cleaning leaves nothing.
std::string console_scene_name(int64_t number, const std::optional<std::string>& name);
SeenEntry seen_from_heard(const HeardMessage& heard, double ts);
// "yamaha: " or "a&h: " and the error.
std::string tcp_failure_text(Transport transport, std::string_view error);
// What goes out once after connecting: the Yamaha greeting for the followed bank; nothing for
// Allen & Heath.
std::string tcp_greeting(Transport transport, char bank);

// Applies one reported scene number: recalls the scene with that number, or with lockstep
// creates it, and writes n, result, stored and ts into the report. Without "allow remote
// recall" nothing happens. True when a scene was recalled or created. name_for is asked only
// when a scene is about to be created.
bool apply_console_scene(int64_t number, bool lockstep, const std::function<std::optional<std::string>()>& name_for,
                         const SceneActions& actions, FollowerReport& report, double epoch);

// Threads: none; the OSC follower's thread owns it.
class OscFollowerCore {
public:
    // Settings as copied at start; started_mono counts as the last discovery and as the start
    // of the silence before the first rediscovery.
    OscFollowerCore(const ConsoleSettings& settings, double started_mono);

    bool listen_mode() const { return listen_; }
    // Poll mode: the host the first discovery found for the name, else the address's host.
    // Records target and unresolved in the report.
    void start_poll(const std::optional<std::string>& discovered_ip, FollowerReport& report);
    const std::optional<HostPort>& target() const { return target_; }

    // Poll mode with a name: 20 s since the last discovery and nothing heard for more than 20 s.
    bool rediscovery_due(double mono) const;
    // The result of a rediscovery (the named console's address, if it answered). Returns the
    // new console address ("ip:port") to store when the console moved.
    std::optional<std::string> rediscovered(double mono, const std::optional<std::string>& ip, FollowerReport& report);

    // With a target, every 4 s (the first at once): the subscription, the show-control mode
    // (when following DEFAULT_SCENE_ADDR), then the scene poll.
    std::vector<std::string> due_sends(double mono);

    // A decoded message from the console: heard, then a show-control mode, a scene report or a
    // store report acted on. The caller adds it to the list of heard messages. query_name asks
    // the console for the name of scene index i (called only with a target).
    //
    // On DEFAULT_SCENE_ADDR a position counts as a scene only while the console's show-control
    // mode is scenes: positions in the cue or snippet list are heard and nothing more. Until
    // the console has said its mode, a position that comes within 4 s of asking waits for the
    // answer (the latest one is kept); a console that says no mode by then, or that is not
    // asked (listen mode), has its positions followed as scenes.
    void on_message(const OscMessage& msg, FollowerNow now, const SceneActions& actions,
                    const std::function<std::optional<std::string>(int64_t index)>& query_name,
                    FollowerReport& report);

private:
    using NameQuery = std::function<std::optional<std::string>(int64_t index)>;
    bool _positions_are_scenes(double mono) const;
    void _follow_scene(int64_t index, FollowerNow now, const SceneActions& actions, const NameQuery& query_name,
                       FollowerReport& report);

    // Set in the constructor, then constant.
    const bool listen_;
    const std::string name_;
    const std::string scene_addr_;
    const std::string subscribe_;
    const int64_t offset_;
    const bool lockstep_;
    const HostPort configured_;
    const bool reads_show_control_;   // the scene address is DEFAULT_SCENE_ADDR

    std::optional<HostPort> target_;
    double last_discovery_ = 0;
    double started_ = 0;
    std::optional<double> last_heard_mono_;
    std::optional<double> last_poll_;
    std::optional<int64_t> last_index_;      // last index the console reported
    std::optional<int64_t> applied_index_;   // last index recalled or created
    std::optional<int64_t> show_control_;    // the console's mode, once it has said it
    std::optional<double> mode_asked_;       // when the mode was first asked
    std::optional<int64_t> waiting_index_;   // a position that came before the mode
};

// The stream parser of one TCP family, fresh for each connection.
class TcpParser {
public:
    explicit TcpParser(Transport transport);
    FeedResult feed(std::string_view bytes);

private:
    std::variant<YamahaParser, MidiSceneParser> parser_;
};

// Threads: none; the TCP follower's thread owns it for all its connections.
class TcpFollowerCore {
public:
    explicit TcpFollowerCore(const ConsoleSettings& settings);
    // Bytes from the console: heard, parsed, and each scene report applied unless it repeats
    // the last applied scene number or names a bank other than the settings' one. The caller
    // adds seen entries from the result's heard.
    FeedResult on_bytes(TcpParser& parser, std::string_view bytes, double epoch, const SceneActions& actions,
                        FollowerReport& report);

private:
    const int64_t offset_;
    const bool lockstep_;
    const char bank_;
    std::optional<int64_t> applied_;   // kept across reconnections
};

}  // namespace console
