/*
 * Stands in for mixing consoles on the network, over UDP for the OSC and WING kinds and over TCP
 * for the Yamaha and Allen & Heath kinds. UdpPeer receives datagrams on its own thread and passes
 * them to a handler, which answers through the same peer; TcpConsole polls its listener and
 * clients on a thread of its own. A recall from outside stores the current scene and reports it to
 * whoever is connected or subscribed, under the mutex that the receiving side takes as well.
 * ConsoleRig builds one such peer for each configured console and finds it again by IP address.
 */
#include "sim/console_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "console/osc.h"

namespace sim {
namespace {

// Also bounds how long a receiving thread takes to notice a stop request.
constexpr int POLL_MS = 50;
constexpr size_t RECEIVE_BYTES = 8192;
constexpr size_t HEARD_MAX = 1000;   // addresses kept by an OSC console over a long run
// Writes to clients happen with the console's mutex held, so this limits how long one stalled
// client can hold up the others.
constexpr auto WRITE_TIMEOUT = std::chrono::milliseconds{500};
constexpr std::string_view YAMAHA_LIBRARY = "MIXER:Lib/Scene";
constexpr std::string_view SHOW_CONTROL = "/-prefs/show_control";
constexpr std::string_view SCENE_NAME_PREFIX = "/-show/showfile/scene/";

char lower(char bank) { return static_cast<char>(bank >= 'A' && bank <= 'Z' ? bank - 'A' + 'a' : bank); }

// The index is padded to three digits: 7 gives "/-show/showfile/scene/007/name".
std::string scene_name_address(int index) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", index);
    return std::string(SCENE_NAME_PREFIX) + buf + "/name";
}

// The console's port and, for one that hears broadcasts, the same port on every address.
common::Fd udp_bound(const std::string& ip, int port, std::string& error) {
    std::error_code ec;
    common::Fd fd = common::open_udp(ip, port, {.reuse_address = true}, ec);
    if (!fd) error = "UDP " + ip + ":" + std::to_string(port) + ": " + ec.message();
    return fd;
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// ---- UDP ----

bool UdpPeer::start(const std::string& ip, int port, bool hears_broadcast, Handler handler, std::string& error) {
    stop();
    // A port bound earlier wins over the one asked for, so a console configured with port 0 comes
    // back on the same port after a restart.
    fd_ = udp_bound(ip, port_ ? port_ : port, error);
    if (!fd_) return false;
    port_ = common::bound_port(fd_.get());
    if (hears_broadcast) {
        // Uses the port really bound; passing on a 0 would get the second socket a different one.
        broadcast_fd_ = udp_bound("0.0.0.0", port_, error);
        if (!broadcast_fd_) {
            fd_.reset();
            return false;
        }
    }
    // Set before the thread starts, as the thread calls it without a lock.
    handler_ = std::move(handler);
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
    return true;
}

// _run() works on raw copies of the descriptors, so the thread must be gone before they are
// closed.
void UdpPeer::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    fd_.reset();
    broadcast_fd_.reset();
}

// Replies leave from the console's own socket even when the question came in by broadcast, so the
// sender address is the console's. Once stopped, this does nothing.
void UdpPeer::send(const sockaddr_in& to, const std::string& bytes) const {
    if (fd_) common::send_datagram(fd_.get(), to, bytes);
}

void UdpPeer::_run(std::stop_token stop) {
    const int fds[] = {fd_.get(), broadcast_fd_.get()};   // an invalid one is left out
    common::Datagram d;
    while (!stop.stop_requested()) {
        if (common::receive_datagram(fds, d, RECEIVE_BYTES, std::chrono::milliseconds{POLL_MS}, stop) !=
                common::Received::datagram ||
            d.bytes.empty())
            continue;
        if (auto from = common::ipv4_endpoint(d.from_ip, d.from_port)) handler_(d.bytes, *from);
    }
}

// ---- OSC console ----

bool OscConsole::start(std::string& error) {
    {
        // Each start returns to the configured mode, undoing set_show_control(). The lock is
        // needed because a previous run's thread is only stopped inside udp_.start().
        std::lock_guard lock(mutex_);
        show_control_ = config_.show_control;
    }
    return udp_.start(config_.ip, config_.port, config_.hears_broadcast,
                      [this](const std::string& bytes, const sockaddr_in& from) { _on(bytes, from); }, error);
}

// With bundles on, the message sits two bundles deep, so a client has to unwrap more than one
// level to find it.
std::string OscConsole::_packet(const std::string& message) const {
    if (!config_.bundles) return message;
    return console::encode_osc_bundle({console::encode_osc_bundle({message})});
}

// With bundles on, the position travels with an inner bundle that holds the scene's name. That
// inner bundle is empty when the show control mode is set to something other than 1, or when the
// scene has no name.
std::string OscConsole::_position_packet(int index) const {
    std::string position = console::encode_osc(config_.scene_addr, {static_cast<int32_t>(index)});
    if (!config_.bundles) return position;
    std::vector<std::string> names;
    if (show_control_.value_or(1) == 1)
        if (auto it = config_.scene_names.find(index); it != config_.scene_names.end())
            names.push_back(console::encode_osc(scene_name_address(index), {it->second}));
    return console::encode_osc_bundle({position, console::encode_osc_bundle(names)});
}

// Needs mutex_ held. Subscribers whose time has run out are passed over but stay in the list; the
// push host gets each packet without subscribing.
void OscConsole::_tell_subscribers(const std::string& packet) {
    double now = common::now_monotonic();
    for (const auto& [to, until] : subscribers_)
        if (until > now) udp_.send(to, packet);
    if (!config_.push_host.empty())
        if (auto to = common::ipv4_endpoint(config_.push_host, static_cast<uint16_t>(config_.push_port)))
            udp_.send(*to, packet);
}

// The index counts from 0. It is stored before the packet goes out, so a client asking in return
// gets the new scene.
void OscConsole::recall(int index) {
    std::lock_guard lock(mutex_);
    current_ = index;
    _tell_subscribers(_position_packet(index));
}

void OscConsole::set_show_control(int mode) {
    std::lock_guard lock(mutex_);
    show_control_ = mode;
    _tell_subscribers(_packet(console::encode_osc(SHOW_CONTROL, {static_cast<int32_t>(mode)})));
}

std::vector<std::string> OscConsole::heard() {
    std::lock_guard lock(mutex_);
    return heard_;
}

// Lists lapsed subscriptions as well, since entries are not removed here or when they expire.
std::vector<int> OscConsole::subscriber_ports() {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& [to, until] : subscribers_) out.push_back(ntohs(to.sin_port));
    return out;
}

// Runs on the UDP thread. Datagrams that do not decode are ignored and leave no trace in heard_,
// which drops its oldest address once it is full.
void OscConsole::_on(const std::string& bytes, const sockaddr_in& from) {
    auto msg = console::decode_osc(bytes);
    if (!msg) return;
    std::lock_guard lock(mutex_);
    if (heard_.size() >= HEARD_MAX) heard_.erase(heard_.begin());
    heard_.push_back(msg->address);
    const std::string& a = msg->address;
    if (a == "/info") {
        // The junk datagram goes first, so a client has to pass over it to reach the real reply.
        if (config_.garbage_first) udp_.send(from, std::string("\x01\xff garbage", 10));
        udp_.send(from, _packet(console::encode_osc("/info", {std::string("V2.07"), config_.name, config_.model, config_.fw})));
    } else if (a == SHOW_CONTROL) {
        // With no mode set the question gets no reply at all.
        if (show_control_) udp_.send(from, _packet(console::encode_osc(a, {static_cast<int32_t>(*show_control_)})));
    } else if (a == "/xremote") {
        // A repeated request from the same address and port extends the existing entry; a second
        // entry would send that client each packet twice.
        double until = common::now_monotonic() + XREMOTE_S;
        bool known = false;
        for (auto& [to, t] : subscribers_)
            if (same_peer(to, from)) t = until, known = true;
        if (!known) subscribers_.emplace_back(from, until);
    } else if (a == config_.scene_addr) {
        udp_.send(from, _position_packet(current_));
    } else if (a.starts_with(SCENE_NAME_PREFIX) && a.ends_with("/name")) {
        // atoi stops at the slash, so "007/name" gives 7. A scene without a name gets no reply.
        int index = std::atoi(a.c_str() + SCENE_NAME_PREFIX.size());
        if (auto it = config_.scene_names.find(index); it != config_.scene_names.end())
            udp_.send(from, _packet(console::encode_osc(a, {it->second})));
    }
}

// ---- WING ----

bool WingResponder::start(std::string& error) {
    // Only the exact text is answered. With blank_ip_field the IP is left out but its comma stays,
    // so the later fields keep their places.
    auto on = [this](const std::string& bytes, const sockaddr_in& from) {
        if (bytes != "WING?") return;
        udp_.send(from, "WING," + (config_.blank_ip_field ? "" : config_.ip) + "," + config_.name + "," + config_.model +
                            "," + config_.serial + "," + config_.fw);
    };
    return udp_.start(config_.ip, config_.port, config_.hears_broadcast, on, error);
}

// ---- TCP consoles ----

bool TcpConsole::start(std::string& error) {
    stop();
    std::error_code ec;
    // As with UDP, a port from an earlier run is taken again, so clients can reconnect where they
    // were.
    common::Fd fd = common::listen_tcp(config_.ip, port_ ? port_ : config_.port, 8, ec);
    if (!fd) {
        error = "TCP " + config_.ip + ": " + ec.message();
        return false;
    }
    port_ = common::bound_port(fd.get());
    listen_fd_ = std::move(fd);
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
    return true;
}

// The thread takes mutex_ itself, so it is joined before the lock is taken here; the other way
// round both could wait for ever. Clearing the list then closes the connections.
void TcpConsole::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    listen_fd_.reset();
    std::lock_guard lock(mutex_);
    clients_.clear();
}

void TcpConsole::recall(int scene, char bank) {
    std::lock_guard lock(mutex_);
    // Only the TF keeps two lists. For the others the scene is filed under 'A', which is where
    // _answer() looks it up.
    if (config_.model != YamahaModel::tf || config_.kind != TcpConsoleKind::yamaha) bank = 'A';
    current_[bank] = scene;
    bank_ = bank;
    _send_all(_report(scene, bank));
}

// Announces a stored scene without making it the current one.
void TcpConsole::store(int scene, char bank) {
    if (config_.kind != TcpConsoleKind::yamaha) return;
    std::lock_guard lock(mutex_);
    _send_all("NOTIFY ssupdate_ex " + _yamaha_scene(scene, bank) + "\n");
}

void TcpConsole::edit() {
    if (config_.kind != TcpConsoleKind::yamaha) return;
    std::lock_guard lock(mutex_);
    // Nothing is sent before the first recall, as there is no current scene that could be
    // modified.
    auto it = current_.find(bank_);
    if (it != current_.end()) _send_all("NOTIFY sscurrent_ex " + _yamaha_scene(it->second, bank_) + " modified\n");
}

// A client that has hung up still counts until the thread has read the end of its connection.
int TcpConsole::connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(clients_.size());
}

std::vector<std::string> TcpConsole::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Scene 5 reads MIXER:Lib/Scene 5 on a CL, scene_b 5 on a TF in bank B, MIXER:Lib/Scene "5.00" on
// a RIVAGE and MIXER:Lib/Scene 0 5 "Scene 5" on a legacy model without a name for it.
std::string TcpConsole::_yamaha_scene(int scene, char bank) const {
    std::string n = std::to_string(scene);
    switch (config_.model) {
    case YamahaModel::cl: break;
    case YamahaModel::tf: return std::string("scene_") + lower(bank) + " " + n;
    case YamahaModel::rivage: return std::string(YAMAHA_LIBRARY) + " \"" + n + ".00\"";
    case YamahaModel::legacy: {
        auto it = config_.scene_names.find(scene);
        std::string name = it != config_.scene_names.end() ? it->second : "Scene " + n;
        return std::string(YAMAHA_LIBRARY) + " 0 " + n + " \"" + name + "\"";
    }
    }
    return std::string(YAMAHA_LIBRARY) + " " + n;
}

std::string TcpConsole::_report(int scene, char bank) const {
    if (config_.kind == TcpConsoleKind::yamaha) return "NOTIFY sscurrent_ex " + _yamaha_scene(scene, bank) + "\n";
    // Scene n is program (n - 1) % 128 in bank (n - 1) / 128; a timing clock byte in between,
    // as a console sends them at any moment.
    int program = (scene - 1) % 128;
    // Scene 130 is program 129 % 128 = 1 in bank 129 / 128 = 1. Scenes count from 1, so scene 1 is
    // program 0 in bank 0.
    int midi_bank = (scene - 1) / 128;
    const char bytes[] = {'\xB0', 0x00, static_cast<char>(midi_bank), '\xF8', '\xC0', static_cast<char>(program)};
    // The length is passed because the bytes contain zeros, at which a plain C string would end.
    return std::string(bytes, sizeof bytes);
}

// Needs mutex_ held. A failed write is not acted on here; _read() drops the client once its
// connection shows as closed.
void TcpConsole::_send_all(const std::string& bytes) {
    for (const auto& [fd, client] : clients_) common::write_all(fd, bytes, WRITE_TIMEOUT);
}

void TcpConsole::_run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // The listener is entry 0 and the clients follow. The list is copied under the lock but
        // polled without it, so a recall need not wait for the poll to end.
        std::vector<pollfd> p = {{listen_fd_.get(), POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            for (const auto& [fd, client] : clients_) p.push_back({fd, POLLIN, 0});
        }
        if (::poll(p.data(), p.size(), POLL_MS) <= 0) continue;
        if (p[0].revents & POLLIN) {
            common::Fd fd{::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
            std::lock_guard lock(mutex_);
            if (fd) {
                // The number is taken first, because fd no longer holds it after the move.
                int key = fd.get();
                clients_[key].fd = std::move(fd);
            }
        }
        for (size_t i = 1; i < p.size(); ++i)
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                std::lock_guard lock(mutex_);
                // The lock was released after the list was copied, so the client is looked up
                // again. _read() may erase the entry, so the iterator is not used after the call.
                if (auto it = clients_.find(p[i].fd); it != clients_.end()) _read(p[i].fd, it->second.unread);
            }
    }
}

// mutex_ held. A closed connection is dropped; Yamaha lines are recorded and the scene query
// answered.
void TcpConsole::_read(int fd, std::string& buffer) {
    char buf[1024];
    // Must not block, since the mutex is held.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        // buffer is part of the erased entry, so it must not be touched after this.
        clients_.erase(fd);   // closes it
        return;
    }
    // What an Allen & Heath client sends is read, so its closing is noticed, but otherwise
    // discarded.
    if (n < 0 || config_.kind != TcpConsoleKind::yamaha) return;
    buffer.append(buf, static_cast<size_t>(n));
    // One read may bring several lines or part of one; an unfinished line waits in the client's
    // buffer.
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
        std::string line = buffer.substr(0, nl);
        lines_.push_back(line);
        std::string answer = _answer(line);
        if (!answer.empty()) common::write_all(fd, answer, WRITE_TIMEOUT);
    }
}

// mutex_ held. The current scene for the question about the list this model keeps (nothing
// before the first recall); an error line for anything else.
std::string TcpConsole::_answer(const std::string& line) const {
    // The question must match to the letter, for example "sscurrent_ex scene_a" on a TF.
    const std::string ask = "sscurrent_ex ";
    std::optional<char> bank;
    if (config_.model == YamahaModel::tf) {
        for (char b : {'A', 'B'})
            if (line == ask + "scene_" + lower(b)) bank = b;
    } else if (line == ask + std::string(YAMAHA_LIBRARY)) {
        bank = 'A';
    }
    // Names the first word only: "get something" gives "ERROR get UnknownCommand". A line without
    // a space is named whole.
    if (!bank) return "ERROR " + line.substr(0, line.find(' ')) + " UnknownCommand\n";
    auto it = current_.find(*bank);
    // _read() sends nothing for an empty answer.
    if (it == current_.end()) return "";
    // The legacy reply stops at the number, while its notification also carries the scene's name.
    if (config_.model == YamahaModel::legacy)
        return "OK " + ask + std::string(YAMAHA_LIBRARY) + " 0 " + std::to_string(it->second) + "\n";
    return "OK " + ask + _yamaha_scene(it->second, *bank) + "\n";
}

// ---- a rig's consoles ----

ConsolePeerConfig console_peer_from_json(const Json& j) {
    // Missing fields keep harmless defaults; a port of 0 later selects the usual one for the kind.
    ConsolePeerConfig c;
    if (!j.is_object()) return c;
    c.kind = j.value("kind", "");
    c.ip = j.value("ip", "");
    c.port = j.value("port", 0);
    c.name = j.value("name", "");
    c.push_host = j.value("push_host", "");
    c.push_port = j.value("push_port", 0);
    c.bundles = j.value("bundles", false);
    const std::string mode = j.value("show_control", "scenes");
    // "none" leaves the mode unset, "cues" is 0 and "snippets" 2; any other word means scenes, 1.
    // An unknown model likewise falls back to cl.
    c.show_control = mode == "none" ? std::nullopt : std::optional<int>(mode == "cues" ? 0 : mode == "snippets" ? 2 : 1);
    const std::string model = j.value("model", "cl");
    c.model = model == "tf" ? YamahaModel::tf : model == "rivage" ? YamahaModel::rivage
            : model == "legacy" ? YamahaModel::legacy : YamahaModel::cl;
    // Keys are numbers written as text, in the console's own counting: "4" names the OSC scene
    // that ConsoleRig::recall() calls 5, but Yamaha scene 4.
    if (auto it = j.find("scene_names"); it != j.end() && it->is_object())
        for (const auto& [index, name] : it->items())
            if (name.is_string()) c.scene_names[std::atoi(index.c_str())] = name.get<std::string>();
    return c;
}

ConsoleRig::ConsoleRig(const std::vector<ConsolePeerConfig>& consoles) {
    for (const auto& c : consoles) {
        // Exactly one of the three pointers gets filled below; start() relies on that when it
        // falls through to tcp.
        Peer p{c.ip, nullptr, nullptr, nullptr};
        if (c.kind == "wing") {
            WingConfig w;
            w.ip = c.ip;
            w.port = c.port ? c.port : WING_PORT;
            w.hears_broadcast = true;
            if (!c.name.empty()) w.name = c.name;
            p.wing = std::make_unique<WingResponder>(w);
        } else if (c.kind == "yamaha" || c.kind == "ah") {
            bool yamaha = c.kind == "yamaha";
            TcpConsoleConfig t{yamaha ? TcpConsoleKind::yamaha : TcpConsoleKind::allen_heath, c.ip,
                               c.port ? c.port : (yamaha ? YAMAHA_PORT : ALLEN_HEATH_PORT), c.model, c.scene_names};
            p.tcp = std::make_unique<TcpConsole>(t);
        } else {
            // Any kind not named above becomes an OSC console, including an empty one.
            OscConsoleConfig o;
            o.ip = c.ip;
            o.port = c.port ? c.port : X32_PORT;
            o.hears_broadcast = true;
            if (!c.name.empty()) o.name = c.name;
            o.scene_names = c.scene_names;
            o.push_host = c.push_host;
            o.push_port = c.push_port;
            o.show_control = c.show_control;
            o.bundles = c.bundles;
            p.osc = std::make_unique<OscConsole>(o);
        }
        peers_.push_back(std::move(p));
    }
}

bool ConsoleRig::start(std::string& error) {
    for (auto& p : peers_) {
        bool ok = p.osc ? p.osc->start(error) : p.wing ? p.wing->start(error) : p.tcp->start(error);
        // Stops at the first failure. Consoles started before it keep running until stop() is
        // called.
        if (!ok) return false;
    }
    return true;
}

void ConsoleRig::stop() {
    for (auto& p : peers_) {
        if (p.osc) p.osc->stop();
        if (p.wing) p.wing->stop();
        if (p.tcp) p.tcp->stop();
    }
}

// Scenes count from 1 here, so 5 becomes index 4 on an OSC console. A WING at the address is
// passed over and the search goes on; false means nothing there could recall a scene.
bool ConsoleRig::recall(const std::string& ip, int scene, char bank) {
    for (auto& p : peers_) {
        if (p.ip != ip) continue;
        if (p.osc) p.osc->recall(scene - 1);   // OSC consoles count scenes from 0
        else if (p.tcp) p.tcp->recall(scene, bank);
        else continue;
        return true;
    }
    return false;
}

// 0 also stands for an address with no TCP console.
int ConsoleRig::connections(const std::string& ip) {
    for (auto& p : peers_)
        if (p.ip == ip && p.tcp) return p.tcp->connections();
    return 0;
}

}  // namespace sim
