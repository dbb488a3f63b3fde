// The start sequence of the console entry: folders, pages, settings, backends, the listening
// server, serving until a stop signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace server {

// TALLYDECK_PORT as a port number; nullopt (with the reason in error) when it is set but is
// not a whole number from 0 to 65535. Unset or empty gives the default.
std::optional<uint16_t> port_from_env(std::string& error);

// Runs the server until SIGINT, SIGTERM or SIGHUP. Returns the process exit status: 0 also
// when the port is taken (after saying so), 2 for a bad TALLYDECK_PORT, 1 when a page file
// cannot be read.
int run_console(bool demo);

}  // namespace server
