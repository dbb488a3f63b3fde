// Pairing a phone with a host that has no screen: `cuelark pair` asks the server running on
// this machine for its join link and prints it with its QR code; the console banner shows
// the same on a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace server {

// The link a phone opens to join: the host's address, the port and the pairing token.
std::string join_link(const std::string& ip, uint16_t port, const std::string& token);

// The join link from the text of a GET /net answer: the address the page's QR code names (the
// phone network, else the gear's, else the preferred address), its port and token. nullopt
// when the answer lacks them.
std::optional<std::string> join_link_from_net(const std::string& net_answer);

// A QR code of text for a terminal, two rows of modules to a line (the half-block characters
// U+2580, U+2584 and U+2588), with a quiet zone of QR_QUIET_MODULES around it. Each character
// draws the code's light modules, so it scans as printed on a dark terminal; ansi also sets
// white on black, so it scans on any terminal. nullopt when text cannot be encoded.
std::optional<std::string> qr_text(const std::string& text, bool ansi);

// What the console shows for pairing. On a terminal: the join link and its QR code. Anywhere
// else (a log, the journal) the link is left out, since it carries the pairing token: a line
// says how to get it.
std::string pairing_lines(const std::string& link, bool terminal);

// `cuelark pair`: prints the join link and QR code of the server on 127.0.0.1 and the port
// TALLYDECK_PORT names (the server's own default when unset). Returns 0; 1 (with the reason
// on standard error) when no server answers there; 2 for a bad TALLYDECK_PORT.
int run_pair();

}  // namespace server
