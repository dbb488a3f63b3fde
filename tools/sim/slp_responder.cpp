#include "sim/slp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

void _u16(std::string& s, size_t v) {
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
    s.push_back(static_cast<char>(v & 0xFF));
}

void _u24(std::string& s, size_t v) {
    s.push_back(static_cast<char>((v >> 16) & 0xFF));
    _u16(s, v & 0xFFFF);
}

size_t _get16(const std::string& s, size_t at) {
    return (static_cast<size_t>(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}

}  // namespace

std::string slp_reply(const SlpUnit& unit, uint16_t xid) {
    const std::string url = "service:shure://" + unit.ip;
    const std::string attrs = "(acn-fctn=" + unit.model + "),(acn-uacn=" + unit.id + "),(cid=" + unit.cid + ")";
    std::string body;
    _u16(body, 0);   // error code
    _u16(body, 1);   // one URL entry
    body.push_back(0);
    _u16(body, 0xFFFF);   // lifetime
    _u16(body, url.size());
    body += url;
    body.push_back(0);   // no authentication blocks
    std::string ext;
    _u16(ext, 0x0002);   // attribute-list extension
    _u24(ext, 0);
    _u16(ext, url.size());
    ext += url;
    _u16(ext, attrs.size());
    ext += attrs;
    ext.push_back(0);
    const size_t header = 16;   // with the two-byte language tag "en"
    const size_t length = header + body.size() + ext.size();
    std::string msg;
    msg.push_back(2);   // version
    msg.push_back(2);   // Service Reply
    _u24(msg, length);
    _u16(msg, 0);
    _u24(msg, header + body.size());   // the extension follows the body
    _u16(msg, xid);
    _u16(msg, 2);
    msg += "en";
    return msg + body + ext;
}

std::string slp_request_service(const std::string& d, uint16_t& xid) {
    if (d.size() < 16 || d[0] != 2 || d[1] != 1) return "";
    xid = static_cast<uint16_t>(_get16(d, 10));
    size_t at = 12;
    size_t lang = _get16(d, at);
    at += 2 + lang;
    if (at + 2 > d.size()) return "";
    at += 2 + _get16(d, at);   // previous responders
    if (at + 2 > d.size()) return "";
    size_t type_len = _get16(d, at);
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
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Bound to the group itself, so unicast answers to the port reach the controller only.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SLP_PORT);
    ::inet_pton(AF_INET, SLP_GROUP, &addr.sin_addr);
    ip_mreq mreq{};
    mreq.imr_multiaddr = addr.sin_addr;
    if (::inet_pton(AF_INET, interface_ip_.c_str(), &mreq.imr_interface) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        error = std::string("SLP on ") + interface_ip_ + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
    return true;
}

void SlpResponder::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SlpResponder::_run(std::stop_token stop) {
    std::string buf(2048, '\0');
    while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        uint16_t xid = 0;
        std::string service = slp_request_service(buf.substr(0, static_cast<size_t>(n)), xid);
        if (service.rfind("service:shure", 0) != 0) continue;
        for (const auto& unit : units_()) {
            int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in src{};
            src.sin_family = AF_INET;
            ::inet_pton(AF_INET, unit.ip.c_str(), &src.sin_addr);
            std::string reply = slp_reply(unit, xid);
            if (::bind(out, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0)
                ::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            ::close(out);
        }
    }
}

}  // namespace sim
