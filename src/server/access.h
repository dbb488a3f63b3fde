// Who may use the server: the host itself (a loopback peer), paired phones (the pairing token
// in the query key k), and the Host and Origin checks that keep other sites from borrowing the
// host's trust.
#pragma once

#include <string>
#include <string_view>

namespace server {

constexpr size_t TOKEN_MIN_CHARS = 16;

// 18 bytes from the cryptographic random source as unpadded URL-safe Base64 (24 characters).
std::string new_token();

// Compares k with the token in constant time; any oddity is a mismatch.
bool token_ok(std::string_view k, std::string_view token);

// "10.0.0.5:1176" -> "10.0.0.5", "[::1]:1176" -> "::1", "Name.local" -> "name.local".
std::string host_of(std::string_view hostport);

// Empty, a name without a dot, a ".local" name, or an address literal.
bool hostname_ok(std::string_view hostport);

// The Host check: no Host header, or one that names this server rather than a public name.
bool host_header_ok(const std::string* host);

// The Origin check: no origin, "null", a file page, this server under any of its names, or a
// private, loopback or link-local address.
bool origin_ok(const std::string* origin, const std::string* host);

// Whether a request from the host itself may use the host's own powers (loopback-only routes,
// pairing without a token): only when it has no Origin, or an Origin that names this host (a
// loopback name or address, the request's own Host, one of this host's addresses). A page of
// any other origin that passes origin_ok ("null", a file page, another private address) is
// treated like a phone.
bool origin_names_this_host(const std::string* origin, const std::string* host);

// Whether a Host header names this machine, as the host's own powers need: no Host (tools that
// send none), a loopback name or address, one of this host's addresses, or its host name with
// or without ".local". Any other name, even one that passes the Host check, could be a page
// served under a LAN name that resolves to the host: such a request is treated like a phone's.
bool host_names_this_machine(const std::string* host);

// One of the addresses of this host's network interfaces.
bool is_own_address(std::string_view host);

// An address literal that is loopback, private or link-local (not globally routable).
bool is_private_address(std::string_view host);
bool is_address_literal(std::string_view host);

}  // namespace server
