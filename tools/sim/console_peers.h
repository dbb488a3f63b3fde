// Fake mixing consoles for the scene followers: an OSC console in the X32 style (answers
// /info, keeps /xremote subscribers informed, answers its show-control mode, the current
// position and scene names), a WING discovery responder, a Yamaha console on its text protocol
// (a CL/QL, a TF/DM3 with scene banks, a Rivage/DM7 with decimal scene numbers) and an Allen &
// Heath console sending bank select and program change. A test plays the engineer with recall().
#pragma once

#include <netinet/in.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/net.h"

namespace sim {

constexpr int X32_PORT = 10023;
constexpr int WING_PORT = 2222;
constexpr int YAMAHA_PORT = 49280;
constexpr int ALLEN_HEATH_PORT = 51325;
constexpr double XREMOTE_S = 10;   // how long one /xremote keeps the sender informed

// A UDP socket on ip:port, and with hears_broadcast a second one on the port of every
// interface so broadcasts reach it; answers always leave from ip:port.
// Threads: one receive thread calling the handler; send is safe from any thread.
class UdpPeer {
public:
    using Handler = std::function<void(const std::string& bytes, const sockaddr_in& from)>;
    ~UdpPeer() { stop(); }
    // port 0 takes a free port, kept for a later start.
    bool start(const std::string& ip, int port, bool hears_broadcast, Handler handler, std::string& error);
    void stop();
    int port() const { return port_; }
    void send(const sockaddr_in& to, const std::string& bytes) const;

private:
    void _run(std::stop_token stop);

    common::Fd fd_;
    common::Fd broadcast_fd_;
    int port_ = 0;
    Handler handler_;
    std::jthread thread_;
};

struct OscConsoleConfig {
    std::string ip = "127.0.0.1";
    int port = X32_PORT;              // 0: any free port
    bool hears_broadcast = false;     // answers /info broadcasts (discovery)
    std::string name = "X32-FOH";
    std::string model = "X32";
    std::string fw = "4.06";
    std::string scene_addr = "/-show/prepos/current";
    std::map<int, std::string> scene_names;   // index -> name, at /-show/showfile/scene/NNN/name
    // A console that sends its reports to the program's listen port.
    std::string push_host;
    int push_port = 0;
    bool garbage_first = false;       // a datagram of junk before every /info answer
    // The show-control mode at /-prefs/show_control (0 cues, 1 scenes, 2 snippets): the list
    // the position at scene_addr counts in. nullopt: a console that has no such mode and
    // answers nothing there (the older form, every position a scene).
    std::optional<int> show_control = 1;
    // Every answer and report goes out inside a bundle: a position with the scene's name (when
    // known) in a bundle nested in it, anything else in a bundle inside a bundle.
    bool bundles = false;
};

// Threads: the UDP peer's; every public call is safe from any thread.
class OscConsole {
public:
    explicit OscConsole(OscConsoleConfig config) : config_(std::move(config)) {}
    bool start(std::string& error);
    void stop() { udp_.stop(); }
    int port() const { return udp_.port(); }
    // The engineer goes to position index of the list the show-control mode names (a scene
    // index in scene mode): every live subscriber and the push target hear it.
    void recall(int index);
    // The engineer switches the show-control mode; subscribers hear the new mode.
    void set_show_control(int mode);
    // The addresses received (the last thousand), oldest first.
    std::vector<std::string> heard();
    // The ports of everyone subscribed with /xremote.
    std::vector<int> subscriber_ports();

private:
    void _on(const std::string& bytes, const sockaddr_in& from);
    // One message as the console sends it: alone, or inside a bundle inside a bundle.
    std::string _packet(const std::string& message) const;
    // The position report, with the scene's name in a nested bundle when sent in bundles.
    std::string _position_packet(int index) const;   // mutex_ held
    void _tell_subscribers(const std::string& packet);   // mutex_ held

    const OscConsoleConfig config_;
    UdpPeer udp_;
    std::mutex mutex_;
    int current_ = 0;                                       // guarded by mutex_
    std::optional<int> show_control_;                       // guarded by mutex_
    std::vector<std::pair<sockaddr_in, double>> subscribers_;   // guarded; until, monotonic s
    std::vector<std::string> heard_;                        // guarded by mutex_
};

struct WingConfig {
    std::string ip = "127.0.0.1";
    int port = WING_PORT;
    bool hears_broadcast = false;
    std::string name = "WING-FOH";
    std::string model = "WING";
    std::string serial = "S1234";
    std::string fw = "3.0.5";
    bool blank_ip_field = false;   // leaves the reply's IP field empty
};

// Answers "WING?" with "WING,<ip>,<name>,<model>,<serial>,<firmware>".
class WingResponder {
public:
    explicit WingResponder(WingConfig config) : config_(std::move(config)) {}
    bool start(std::string& error);
    void stop() { udp_.stop(); }
    int port() const { return udp_.port(); }

private:
    const WingConfig config_;
    UdpPeer udp_;
};

enum class TcpConsoleKind { yamaha, allen_heath };

// How a Yamaha console reports its scene:
//   cl      CL/QL    NOTIFY sscurrent_ex MIXER:Lib/Scene 5
//   tf      TF/DM3   NOTIFY sscurrent_ex scene_a 30   (scene_b for bank B)
//   rivage  Rivage/DM7  NOTIFY sscurrent_ex MIXER:Lib/Scene "8.00"
//   legacy  older peers: NOTIFY sscurrent_ex MIXER:Lib/Scene 0 5 "Scene 5", with the name
enum class YamahaModel { cl, tf, rivage, legacy };

struct TcpConsoleConfig {
    TcpConsoleKind kind = TcpConsoleKind::yamaha;
    std::string ip = "127.0.0.1";
    int port = 0;   // 0: any free port, kept for a restart
    YamahaModel model = YamahaModel::cl;
    std::map<int, std::string> scene_names = {};   // legacy: the names its lines carry
};

// A console on TCP. Yamaha answers "sscurrent_ex MIXER:Lib/Scene" (a TF "sscurrent_ex scene_a"
// or "scene_b") with the current scene, an ERROR line to anything else, and sends a NOTIFY
// line at every recall, store and edit; Allen & Heath sends bank select and program change.
// Threads: one thread accepting and reading; every public call is safe from any thread.
class TcpConsole {
public:
    explicit TcpConsole(TcpConsoleConfig config) : config_(std::move(config)) {}
    ~TcpConsole() { stop(); }
    bool start(std::string& error);
    // Closes the listener and every connection (a console switched off).
    void stop();
    int port() const { return port_; }
    // The engineer recalls scene (as the console shows it, from 1), on a TF from bank 'A' or
    // 'B' (other models have one scene list and ignore it).
    void recall(int scene, char bank = 'A');
    // Yamaha: the engineer stores the current settings as scene ("ssupdate_ex"), or changes
    // a fader, which marks the current scene "modified".
    void store(int scene, char bank = 'A');
    void edit();
    int connections();
    // The lines a Yamaha console received, oldest first.
    std::vector<std::string> lines();

private:
    void _run(std::stop_token stop);
    void _read(int fd, std::string& buffer);
    std::string _report(int scene, char bank) const;
    // What follows "sscurrent_ex" (or "ssupdate_ex") in a Yamaha line about scene.
    std::string _yamaha_scene(int scene, char bank) const;
    // The answer to one line from the program.
    std::string _answer(const std::string& line) const;   // mutex_ held
    void _send_all(const std::string& bytes);   // mutex_ held

    const TcpConsoleConfig config_;
    int port_ = 0;
    common::Fd listen_fd_;
    std::mutex mutex_;
    std::map<char, int> current_;              // guarded by mutex_; by bank, none before a recall
    char bank_ = 'A';                          // guarded by mutex_; the bank of the last recall
    struct Client {
        common::Fd fd;
        std::string unread;
    };
    std::map<int, Client> clients_;            // guarded by mutex_; by descriptor number
    std::vector<std::string> lines_;           // guarded by mutex_
    std::jthread thread_;
};

// One console of a rig file:
//   {"kind": "x32" | "wing" | "yamaha" | "ah", "ip": "10.77.0.30", "port": 10023,
//    "name": "FOH", "scene_names": {"4": "Verse Two"},
//    "push_host": "10.77.0.1", "push_port": 10023,   // an OSC console sending to the program
//    "show_control": "scenes" | "cues" | "snippets" | "none",   // x32; "none": no such mode
//    "bundles": true,                                 // x32: sends in bundles
//    "model": "cl" | "tf" | "rivage" | "legacy"}      // yamaha
// The port defaults to the kind's own; OSC consoles and WING answer discovery broadcasts. An
// X32 is in scene mode and a Yamaha console a CL unless the file says otherwise.
struct ConsolePeerConfig {
    std::string kind;
    std::string ip;
    int port = 0;
    std::string name;
    std::map<int, std::string> scene_names;
    std::string push_host;
    int push_port = 0;
    std::optional<int> show_control = 1;
    bool bundles = false;
    YamahaModel model = YamahaModel::cl;
};
ConsolePeerConfig console_peer_from_json(const Json& j);

// The consoles of a rig. Threads: each console's; every public call is safe from any thread.
class ConsoleRig {
public:
    explicit ConsoleRig(const std::vector<ConsolePeerConfig>& consoles);
    ~ConsoleRig() { stop(); }
    // Starts every console; false with error on the first that fails.
    bool start(std::string& error);
    void stop();
    // The engineer recalls scene (from 1, as the console shows it; on a TF from bank) on the
    // console at ip; false when no console that recalls scenes is there.
    bool recall(const std::string& ip, int scene, char bank = 'A');
    // The program's connections to the TCP console at ip (0 for none, or no such console).
    int connections(const std::string& ip);

private:
    struct Peer {
        std::string ip;
        std::unique_ptr<OscConsole> osc;
        std::unique_ptr<WingResponder> wing;
        std::unique_ptr<TcpConsole> tcp;
    };
    std::vector<Peer> peers_;
};

}  // namespace sim
