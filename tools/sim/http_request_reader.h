// Reading the HTTP requests a simulated unit or service is sent, with Beast's parser, from
// whatever carries the bytes (a TLS session here): one request at a time, the bytes past one
// kept for the next, as a client that sends several on one connection expects.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace sim {

// What the simulators look at in a request.
struct SimRequest {
    std::string method;
    std::string target;
    std::string body;
    std::function<std::string(const std::string& name)> field;   // a header's value, "" when absent
};

// Threads: one per connection, used by that connection's thread only.
class HttpRequestReader {
public:
    // read: up to n bytes into buf; the count read, 0 to ask again (nothing yet), below 0 when
    // the connection is gone. max_bytes: the longest head, and the longest body.
    HttpRequestReader(std::function<long(char* buf, size_t n)> read, size_t max_bytes);

    // The next whole request; nullopt when the connection ends, the bytes are no HTTP request,
    // it is over long, or going() turns false while it waits.
    std::optional<SimRequest> next(const std::function<bool()>& going = [] { return true; });

private:
    bool _read_more(const std::function<bool()>& going);

    std::function<long(char*, size_t)> read_;
    size_t max_bytes_;
    std::string unread_;   // received, not yet given to a parser
};

}  // namespace sim
