// Reading requests on a connection: a head a worker already has whole in its buffer, or one
// read from the socket within the header deadline, and the body through the Request's readers
// (read_body, read_body_to), within the idle time-out per read and the least body rate; after
// the answer is chosen, what is left of a body the route did not read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>

#include "server/http_frame.h"
#include "server/request_parse.h"

namespace server::frame {

class SocketReadStream;

// Threads: the one that owns the connection at the time, one request after the other. The
// readers it gives a Request call back into it, so it outlives the request's handling.
class RequestReader {
public:
    RequestReader(int fd, boost::beast::flat_buffer& buffer, const FrameLimits& limits);
    ~RequestReader();

    // The request at the front of the buffer when all of it is there, head and body (a
    // worker's case: nothing waits): its head is parsed into request and consumed. False, with
    // nothing consumed, when it needs waiting for or an answer that closes (a malformed or
    // refused head).
    bool take_whole(Request& request);

    // The head from the socket, whole within the header deadline of its first byte. False when
    // the connection ends instead: the peer closed or the time ran out (no answer is owed), or
    // the head is malformed or announces a chunked body (a 400 went out).
    bool read_head(Request& request);

    // Gives request its body readers; they read through this reader.
    void offer_body(Request& request);

    // After the handler: resp closes the connection when the body failed, the client asked
    // to close, or a body the route left unread cannot be drained for the next request. A body
    // a client holds back for "100 Continue" is never asked for then: the connection ends.
    void settle(Response& resp);

private:
    SocketReadStream& _stream();
    void _start_head(Request& request);
    bool _read_rest(uint64_t limit);
    bool _refuse_longer_than(size_t max_bytes);
    void _continue_if_asked();
    std::optional<std::string> _read_body(size_t max_bytes);
    bool _read_body_to(size_t max_bytes, const std::function<bool(std::string_view)>& sink);

    const int fd_;
    boost::beast::flat_buffer& buffer_;
    const FrameLimits& limits_;
    std::unique_ptr<SocketReadStream> stream_;
    std::optional<HeadParser> parser_;   // this request's
    bool keep_alive_ = false;
    bool expects_continue_ = false;      // the client waits for "100 Continue" before its body
    bool body_failed_ = false;
    bool body_streamed_ = false;         // read_body_to took the parser over
};

}  // namespace server::frame
