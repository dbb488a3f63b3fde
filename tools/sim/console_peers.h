// Fake mixing consoles for the scene followers: an OSC console in the X32 style (answers
// /info, keeps /xremote subscribers informed, answers the current scene and scene names), a
// WING discovery responder, a Yamaha console on its text protocol and an Allen & Heath
// console sending bank select and program change. A test plays the engineer with recall().
#pragma once

#include <netinet/in.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
};

// Threads: the UDP peer's; every public call is safe from any thread.
class OscConsole {
public:
    explicit OscConsole(OscConsoleConfig config) : config_(std::move(config)) {}
    bool start(std::string& error);
    void stop() { udp_.stop(); }
    int port() const { return udp_.port(); }
    // The engineer recalls scene index: every live subscriber and the push target hear it.
    void recall(int index);
    // The addresses received (the last thousand), oldest first.
    std::vector<std::string> heard();
    // The ports of everyone subscribed with /xremote.
    std::vector<int> subscriber_ports();

private:
    void _on(const std::string& bytes, const sockaddr_in& from);

    const OscConsoleConfig config_;
    UdpPeer udp_;
    std::mutex mutex_;
    int current_ = 0;                                       // guarded by mutex_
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

struct TcpConsoleConfig {
    TcpConsoleKind kind = TcpConsoleKind::yamaha;
    std::string ip = "127.0.0.1";
    int port = 0;   // 0: any free port, kept for a restart
};

// A console on TCP. Yamaha answers "sscurrent_ex MIXER:Lib/Scene" with the current scene and
// sends a NOTIFY line at every recall; Allen & Heath sends bank select and program change.
// Threads: one thread accepting and reading; every public call is safe from any thread.
class TcpConsole {
public:
    explicit TcpConsole(TcpConsoleConfig config) : config_(std::move(config)) {}
    ~TcpConsole() { stop(); }
    bool start(std::string& error);
    // Closes the listener and every connection (a console switched off).
    void stop();
    int port() const { return port_; }
    // The engineer recalls scene (as the console shows it, from 1).
    void recall(int scene);
    int connections();
    // The lines a Yamaha console received, oldest first.
    std::vector<std::string> lines();

private:
    void _run(std::stop_token stop);
    void _read(int fd, std::string& buffer);
    std::string _report(int scene) const;
    void _send_all(const std::string& bytes);   // mutex_ held

    const TcpConsoleConfig config_;
    int port_ = 0;
    common::Fd listen_fd_;
    std::mutex mutex_;
    int current_ = 0;                          // guarded by mutex_; 0 before the first recall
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
//    "push_host": "10.77.0.1", "push_port": 10023}   // an OSC console sending to the program
// The port defaults to the kind's own; OSC consoles and WING answer discovery broadcasts.
struct ConsolePeerConfig {
    std::string kind;
    std::string ip;
    int port = 0;
    std::string name;
    std::map<int, std::string> scene_names;
    std::string push_host;
    int push_port = 0;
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
    // The engineer recalls scene (from 1, as the console shows it) on the console at ip; false
    // when no console that recalls scenes is there.
    bool recall(const std::string& ip, int scene);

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
