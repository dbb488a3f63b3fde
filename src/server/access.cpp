/*
 * Decides whether a request's token, Host and Origin are acceptable, and whether they point at
 * this very machine. Header values are first cut down by host_of to a lower-cased host without its
 * port; a name is then compared as text and an address is parsed with inet_pton. host_header_ok
 * and origin_ok accept a range of local names and addresses, while host_names_this_machine and
 * origin_names_this_host ask for more and consult the system's interfaces or host name when
 * needed. Nothing is kept between calls.
 */
#include "server/access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/text.h"

namespace server {

std::string new_token() {
    unsigned char raw[18];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random source for the pairing token");
    // EVP_EncodeBlock also writes a zero byte after the 24 characters, so out needs at least 25.
    unsigned char out[32] = {};
    int n = EVP_EncodeBlock(out, raw, sizeof raw);   // 18 bytes: 24 characters, no padding
    std::string token(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    for (char& c : token) {
        // A + or / would need escaping in a link's query; - and _ do not.
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!token.empty() && token.back() == '=') token.pop_back();
    return token;
}

bool token_ok(std::string_view k, std::string_view token) {
    // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must agree first. An
    // empty token matches nothing, not even an empty k.
    if (k.size() != token.size() || token.empty()) return false;
    return CRYPTO_memcmp(k.data(), token.data(), token.size()) == 0;
}

std::string host_of(std::string_view hostport) {
    std::string s = common::trim(hostport);
    std::string host;
    // Brackets are tried first, since an IPv6 address has colons of its own: in "[::1]:1176" the ]
    // is at 4, so three characters from 1 give "::1".
    if (!s.empty() && s[0] == '[' && s.find(']') != std::string::npos) host = s.substr(1, s.find(']') - 1);
    else if (s.find(':') != std::string::npos) host = s.substr(0, s.rfind(':'));
    else host = s;
    return common::to_lower_ascii(host);
}

bool is_address_literal(std::string_view host) {
    // The parser reads only up to a zero byte: "10.0.0.5\0.evil.example.com" is no address.
    if (host.find('\0') != std::string_view::npos) return false;
    std::string h(host);
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

namespace {

bool private_v4(uint32_t a) {
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8) ||    // loopback
           in(0x0A000000, 8) ||    // 10/8
           in(0xAC100000, 12) ||   // 172.16/12
           in(0xC0A80000, 16) ||   // 192.168/16
           in(0xA9FE0000, 16) ||   // link-local
           in(0x64400000, 10) ||   // shared address space
           in(0x00000000, 8);      // this network
}

}  // namespace

bool is_private_address(std::string_view host) {
    if (!is_address_literal(host)) return false;
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return private_v4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
    const unsigned char* b = v6.s6_addr;
    static const unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, LOOPBACK)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
    bool mapped = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) return private_v4((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
    return false;
}

bool hostname_ok(std::string_view hostport) {
    std::string host = host_of(hostport);
    if (host.empty() || host.find('.') == std::string::npos || host.ends_with(".local")) return true;
    return is_address_literal(host);
}

bool host_header_ok(const std::string* host) {
    if (!host || host->empty()) return true;
    return hostname_ok(*host);
}

namespace {

// The scheme (lower-cased) and host of an origin "scheme://host[:port][/...]"; nullopt without "://".
std::optional<std::pair<std::string, std::string>> split_origin(const std::string& origin) {
    size_t sep = origin.find("://");
    if (sep == std::string::npos) return std::nullopt;
    std::string rest = origin.substr(sep + 3);
    return std::pair{common::to_lower_ascii(origin.substr(0, sep)), host_of(rest.substr(0, rest.find('/')))};
}

bool is_loopback_address(std::string_view host) {
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool is_own_address(std::string_view host) {
    std::string h(host);
    in_addr v4{};
    in6_addr v6{};
    bool is_v4 = inet_pton(AF_INET, h.c_str(), &v4) == 1;
    // A name ends here: it is not resolved, so only literals can be one of the interfaces'
    // addresses.
    if (!is_v4 && inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr.
        if (!a->ifa_addr) continue;
        if (is_v4 && a->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!is_v4 && a->ifa_addr->sa_family == AF_INET6)
            found = IN6_ARE_ADDR_EQUAL(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6);
    }
    // The loop ends through found rather than a return, so the list is freed on a match as well.
    freeifaddrs(list);
    return found;
}

namespace {

// This machine's own names: its host name as the system gives it, the same with ".local", and
// its first label with ".local" (the name the machine answers to on the local link).
bool is_own_host_name(const std::string& name) {
    char buf[256] = {};
    // The last byte of buf is kept out of the call and stays zero, since a name cut to fit may
    // come back unterminated.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return false;
    const std::string own = common::to_lower_ascii(buf);
    // For a host called "Desk.example.lan" this is "desk", so "desk" and "desk.local" are accepted
    // beside the full name. Without a dot the label is the whole name.
    const std::string first_label = own.substr(0, own.find('.'));
    return name == own || name == own + ".local" || name == first_label || name == first_label + ".local";
}

}  // namespace

bool host_names_this_machine(const std::string* host) {
    if (!host || common::trim(*host).empty()) return true;
    const std::string name = host_of(*host);
    if (name.empty() || name == "localhost" || name == "localhost.localdomain" || name == "ip6-localhost") return true;
    // A literal is settled here: a private address of some other machine passes hostname_ok but is
    // refused by this check.
    if (is_address_literal(name)) return is_loopback_address(name) || is_own_address(name);
    return is_own_host_name(name);
}

bool origin_names_this_host(const std::string* origin, const std::string* host) {
    if (!origin || origin->empty()) return true;
    auto parts = split_origin(*origin);
    if (!parts || parts->second.empty()) return false;   // "null", "file://", no "://"
    const std::string& ohost = parts->second;
    if (ohost == "localhost" || is_loopback_address(ohost)) return true;
    if (host && ohost == host_of(*host)) return true;
    return is_own_address(ohost);
}

bool origin_ok(const std::string* origin, const std::string* host) {
    if (!origin || origin->empty() || *origin == "null") return true;
    auto parts = split_origin(*origin);
    if (!parts) return false;
    const auto& [scheme, ohost] = *parts;
    if (scheme == "file" && ohost.empty()) return true;
    if (ohost.empty()) return false;
    if (ohost == "localhost" || (host && ohost == host_of(*host))) return true;
    if (is_address_literal(ohost)) return is_private_address(ohost);
    return false;
}

}  // namespace server
