// Writing an answer on a connection: a plain answer laid out as its header block and body
// pieces and sent as far as the socket takes it (the rest later, from the event loop or on a
// thread of the connection's own), and the long-lived answers, a stream or an upgraded
// protocol, which run on a thread of the connection's own over its RawConnection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_frame.h"

namespace server::frame {

// An answer on its way out. Threads: the one that owns its connection at the time.
struct OutgoingAnswer {
    Response response;
    bool head = false;                     // for a HEAD request: no body goes out
    std::string path;                      // of a stream or upgrade, for its failure
    std::string header_block;              // (a small body joins it)
    std::vector<std::string_view> pieces;  // of a plain answer, in order
    size_t sent = 0;                       // bytes of pieces already sent

    // A plain answer's pieces: small bodies join the header block (one copy is cheaper than
    // a gathered write); large and shared ones go out from where they are.
    void lay_out();
    bool all_sent() const;
    // Sends what the socket takes now of what is left; false on an error.
    bool send_what_fits(int fd);
    // Sends what is left, each wait for the socket bounded by timeout; false on an error or
    // when the time ran out.
    bool send_rest(int fd, std::chrono::milliseconds timeout);
    // The connection ends once this answer is out.
    bool closes_connection() const;
    // Lets go of the answer's bytes while the connection waits for its next request.
    void clear() { response = Response{}; }
};

// Runs the upgraded protocol with the bytes already read past the request; a failure is
// logged. The connection ends after it.
void run_upgrade(RawConnection& raw, OutgoingAnswer& answer, std::string already_read);

// Sends a stream's head, then (but for a HEAD request) runs the stream; a failure is logged.
// True when the connection may go on to its next request: the stream had an announced length
// and wrote exactly that much.
bool run_stream(RawConnection& raw, OutgoingAnswer& answer);

}  // namespace server::frame
