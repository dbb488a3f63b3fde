/*
 * Listens on the SLP multicast group and answers requests for Shure services with one reply per
 * simulated unit. The receive thread parses each datagram, checks the service type, asks the
 * callback for the current units and sends each reply from a socket bound to that unit's address.
 * Building and parsing messages are free functions without shared state.
 */
#include "sim/slp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// Network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void u16(std::string& s, size_t v) {
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
    s.push_back(static_cast<char>(v & 0xFF));
}

void u24(std::string& s, size_t v) {
    s.push_back(static_cast<char>((v >> 16) & 0xFF));
    u16(s, v & 0xFFFF);
}

// The unsigned casts keep bytes above 0x7F from turning negative. The caller must make sure that
// at + 1 is inside the string.
size_t get16(const std::string& s, size_t at) {
    return (static_cast<size_t>(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}

}  // namespace

std::string slp_reply(const SlpUnit& unit, uint16_t xid) {
    const std::string url = "service:shure://" + unit.ip;
    const std::string attrs = "(acn-fctn=" + unit.model + "),(acn-uacn=" + unit.id + "),(cid=" + unit.cid + ")";
    std::string body;
    u16(body, 0);   // error code
    u16(body, 1);   // one URL entry
    body.push_back(0);
    u16(body, 0xFFFF);   // lifetime
    u16(body, url.size());
    body += url;
    body.push_back(0);   // no authentication blocks
    std::string ext;
    u16(ext, 0x0002);   // attribute-list extension
    // A next-extension offset of 0 marks this as the last one.
    u24(ext, 0);
    u16(ext, url.size());
    ext += url;
    u16(ext, attrs.size());
    ext += attrs;
    ext.push_back(0);
    const size_t header = 16;   // with the two-byte language tag "en"
    const size_t length = header + body.size() + ext.size();
    std::string msg;
    msg.push_back(2);   // version
    msg.push_back(2);   // Service Reply
    u24(msg, length);
    u16(msg, 0);
    u24(msg, header + body.size());   // the extension follows the body
    u16(msg, xid);
    u16(msg, 2);
    msg += "en";
    return msg + body + ext;
}

std::string slp_request_service(const std::string& d, uint16_t& xid) {
    // 16 bytes cover both fixed reads below, at 10 and 12; later offsets depend on lengths in the
    // datagram and are checked before use. With language "en" and no previous responders, the
    // type's length is at 18 and its text at 20.
    if (d.size() < 16 || d[0] != 2 || d[1] != 1) return "";
    xid = static_cast<uint16_t>(get16(d, 10));
    size_t at = 12;
    size_t lang = get16(d, at);
    at += 2 + lang;
    if (at + 2 > d.size()) return "";
    at += 2 + get16(d, at);   // previous responders
    if (at + 2 > d.size()) return "";
    size_t type_len = get16(d, at);
    at += 2;
    if (at + type_len > d.size()) return "";
    return d.substr(at, type_len);
}

SlpResponder::SlpResponder(std::string interface_ip, std::function<std::vector<SlpUnit>()> units)
    : interface_ip_(std::move(interface_ip)), units_(std::move(units)) {}

SlpResponder::~SlpResponder() {
    stop();
}

bool SlpResponder::start(std::string& error) {
    // Bound to the group itself, so unicast answers to the port reach the controller only.
    std::error_code ec;
    fd_ = common::open_udp(SLP_GROUP, SLP_PORT, {.reuse_address = true}, ec);
    if (fd_) ec = common::join_group(fd_.get(), SLP_GROUP, interface_ip_);
    if (!fd_ || ec) {
        error = "SLP on " + interface_ip_ + ": " + ec.message();
        // Also releases a socket that opened but could not join the group.
        fd_.reset();
        return false;
    }
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
    return true;
}

void SlpResponder::stop() {
    thread_.request_stop();
    // The thread reads from fd_, so it must end before the socket closes.
    if (thread_.joinable()) thread_.join();
    fd_.reset();
}

void SlpResponder::_run(std::stop_token stop) {
    common::Datagram d;
    while (!stop.stop_requested()) {
        if (common::receive_datagram(fd_.get(), d, 2048, std::chrono::milliseconds{50}) != common::Received::datagram ||
            d.bytes.empty())
            continue;
        uint16_t xid = 0;
        std::string service = slp_request_service(d.bytes, xid);
        // A prefix match, which also drops the empty string returned for a datagram that is no
        // request.
        if (service.rfind("service:shure", 0) != 0) continue;
        auto asker = common::ipv4_endpoint(d.from_ip, d.from_port);
        if (!asker) continue;
        for (const auto& unit : units_()) {
            // Each unit answers from its own address.
            std::error_code ec;
            // Port 0 lets the system choose one. If the address cannot be bound, that unit stays
            // quiet and the rest still answer.
            common::Fd out = common::open_udp(unit.ip, 0, {}, ec);
            if (out) common::send_datagram(out.get(), *asker, slp_reply(unit, xid));
        }
    }
}

}  // namespace sim
