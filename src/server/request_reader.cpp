/*
 * Reads HTTP requests from a blocking socket and decides whether the connection can carry another
 * one. A request begins with take_whole, which uses only bytes already buffered, or with
 * read_head, which waits on the socket. offer_body then lets the route pull the body if it wants
 * it, and settle, run once the answer is known, drains what was left or marks the connection for
 * closing. The flags set on the way are reset with each head, and settle judges by them.
 */
#include "server/request_reader.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "server/answer_head.h"

namespace server::frame {
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t DRAIN_LIMIT = 1 << 20;   // an unread body longer than this closes instead
const std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// Rounds up, so 0.4 ms left counts as 1 ms and not as a passed deadline; zero or less means it has
// passed.
std::chrono::milliseconds ms_until(Clock::time_point t) {
    return std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
}

// The casts matter: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

// A blocking socket as Beast's synchronous read stream. Each read waits at most the idle
// time-out and never past the deadline when one is set; the time-out is the socket's receive
// time-out, changed only when a deadline makes it shorter, so a read is one system call.
class SocketReadStream {
public:
    SocketReadStream(int fd, std::chrono::milliseconds idle) : fd_(fd), idle_(idle) {}

    void set_deadline(Clock::time_point d) { deadline_ = d; }
    void clear_deadline() { deadline_.reset(); }
    // A body's least rate: its deadline moves with every read.
    void set_pace(BodyPace* pace) { pace_ = pace; }

    // Fills only the first non-empty buffer, as a stream may read short. With no room at all it
    // returns 0 without an error, since a recv of zero bytes would look like the end of the
    // stream.
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        ec = {};
        auto it = boost::asio::buffer_sequence_begin(buffers);
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end; ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() != 0) return _read_into(b, ec);
        }
        return 0;
    }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // The wait is worked out anew each round. With an idle time-out of 30 s and a deadline 2 s
    // away, recv waits 2 s with cut set; when that runs out, the next round sees nothing left and
    // reports timed_out.
    size_t _read_into(boost::asio::mutable_buffer b, error_code& ec) {
        for (;;) {
            auto wait = idle_;
            bool cut = false;   // the deadline comes before the idle time-out
            std::optional<Clock::time_point> until = deadline_;
            // With both a deadline and a pace, the earlier one counts.
            if (pace_) until = until ? std::min(*until, pace_->deadline()) : pace_->deadline();
            if (until) {
                auto left = ms_until(*until);
                if (left.count() <= 0) {
                    ec = boost::asio::error::timed_out;
                    return 0;
                }
                cut = left < wait;
                wait = std::min(wait, left);
            }
            _set_timeout(wait);
            ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            // A signal restarts the round, and with it the idle wait, but a set deadline still
            // holds.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (cut) continue;   // the next round finds the deadline passed
                ec = boost::asio::error::timed_out;
                return 0;
            }
            if (n < 0) {
                ec = error_code(errno, boost::system::system_category());
                return 0;
            }
            // b is never empty here, so zero bytes can only mean that the peer has finished
            // sending.
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (pace_) pace_->add(static_cast<size_t>(n), Clock::now());
            return static_cast<size_t>(n);
        }
    }

    void _set_timeout(std::chrono::milliseconds wait) {
        wait = std::max(wait, std::chrono::milliseconds{1});   // zero would mean no time-out
        // timeout_ starts at zero, which the raised wait cannot equal, so the first read always
        // sets the option.
        if (wait == timeout_) return;
        timeval tv{};
        // 1500 ms becomes 1 s and 500000 us.
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        timeout_ = wait;
    }

    int fd_;
    std::chrono::milliseconds idle_;
    std::chrono::milliseconds timeout_{0};
    std::optional<Clock::time_point> deadline_;
    // Borrowed from the function reading a body, where it is a local, so it must be set back to
    // null before that function returns.
    BodyPace* pace_ = nullptr;
};

RequestReader::RequestReader(int fd, boost::beast::flat_buffer& buffer, const FrameLimits& limits)
    : fd_(fd), buffer_(buffer), limits_(limits) {}

// Defined here because stream_ can only delete a SocketReadStream where that type is complete.
RequestReader::~RequestReader() = default;

// Made when first needed: a worker's whole requests never read from the socket.
SocketReadStream& RequestReader::_stream() {
    if (!stream_) stream_ = std::make_unique<SocketReadStream>(fd_, limits_.idle_timeout);
    return *stream_;
}

// A Beast parser reads one message only, so each request gets a fresh one, and no flag carries
// over from the request before.
void RequestReader::_start_head(Request& request) {
    parser_.emplace();
    prepare_head_parser(*parser_);
    keep_alive_ = false;
    expects_continue_ = false;
    body_failed_ = false;
    body_streamed_ = false;
    request = Request{};
}

// Succeeds only when head and declared body are both in the buffer. Until then nothing is
// consumed, so after a false read_head can parse the same bytes from the start.
bool RequestReader::take_whole(Request& request) {
    _start_head(request);
    auto data = buffer_.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (bytes.find("\r\n\r\n") == std::string_view::npos) return false;
    error_code ec;
    size_t used = parser_->put(data, ec);
    if (ec || !parser_->is_header_done()) return false;
    // used covers the head alone, so the rest is body: with a declared length of 100 and 60 bytes
    // after the head, the request is not whole yet.
    if (auto length = parser_->content_length(); length && *length > bytes.size() - used) return false;
    if (!request_from_head(*parser_, request, keep_alive_)) return false;
    // The body's bytes stay in the buffer, where _read_rest or _read_body_to finds them.
    buffer_.consume(used);
    auto expect = request.header("expect");
    expects_continue_ = expect && iequals(*expect, "100-continue");
    return true;
}

// One deadline spans the whole head, so a client sending a byte at a time cannot stretch it by
// keeping each read within the idle time-out.
bool RequestReader::read_head(Request& request) {
    _start_head(request);
    RawConnection raw(fd_);
    _stream().set_deadline(Clock::now() + limits_.header_deadline);
    error_code ec;
    http::read_header(_stream(), buffer_, *parser_, ec);
    _stream().clear_deadline();
    if (ec) {
        // A time-out gets no answer, nor does a connection that ends with nothing buffered; other
        // failures with bytes in hand get the 400.
        if (ec != boost::asio::error::eof && ec != boost::asio::error::timed_out && buffer_.size() > 0)
            raw.write_all(BAD_REQUEST);
        return false;
    }
    // Refused before anything past the header is read (a chunked body).
    if (!request_from_head(*parser_, request, keep_alive_)) {
        raw.write_all(BAD_REQUEST);
        return false;
    }
    auto expect = request.header("expect");
    expects_continue_ = expect && iequals(*expect, "100-continue");
    return true;
}

// Both callbacks work on this reader's current parser, so they hold only while the reader lives
// and until the next head is started.
void RequestReader::offer_body(Request& request) {
    request.read_body = [this](size_t max_bytes) { return _read_body(max_bytes); };
    request.read_body_to = [this](size_t max_bytes, const std::function<bool(std::string_view)>& sink) {
        return _read_body_to(max_bytes, sink);
    };
}

// Reads the rest of the body within the idle time-out per read and the least rate.
bool RequestReader::_read_rest(uint64_t limit) {
    // Bounds what is actually read; going over it makes http::read fail, and this returns false.
    parser_->body_limit(limit);
    BodyPace pace(limits_.body_min_rate, limits_.body_window, Clock::now());
    _stream().set_pace(&pace);
    error_code ec;
    http::read(_stream(), buffer_, *parser_, ec);
    _stream().set_pace(nullptr);
    return !ec;
}

// A length equal to max_bytes passes. Refusing sets body_failed_, which makes settle close the
// connection, because the unread body would otherwise be parsed as the next request.
bool RequestReader::_refuse_longer_than(size_t max_bytes) {
    if (!parser_->content_length() || *parser_->content_length() <= max_bytes) return false;
    body_failed_ = true;
    return true;
}

// Such a client may hold its body back until it sees this line. Bytes already buffered show that
// it did not wait, so the line is left out.
void RequestReader::_continue_if_asked() {
    if (expects_continue_ && buffer_.size() == 0) RawConnection(fd_).write_all(CONTINUE);
}

// A body already read is returned again without touching the socket, and a request without one is
// done after its head, giving an empty string. After streaming there is nothing to return.
std::optional<std::string> RequestReader::_read_body(size_t max_bytes) {
    if (body_streamed_) return std::nullopt;
    if (parser_->is_done()) return parser_->get().body();
    if (_refuse_longer_than(max_bytes)) return std::nullopt;
    _continue_if_asked();
    if (!_read_rest(max_bytes)) {
        body_failed_ = true;
        return std::nullopt;
    }
    return parser_->get().body();
}

// Hands the body over in pieces of at most 64 KiB, so a large one is never held whole; a body
// already read goes to sink in one call. False from sink stops the reading.
bool RequestReader::_read_body_to(size_t max_bytes, const std::function<bool(std::string_view)>& sink) {
    if (body_streamed_) return false;
    if (parser_->is_done()) return sink(parser_->get().body());
    if (_refuse_longer_than(max_bytes)) return false;
    _continue_if_asked();
    // Set before the move below empties parser_; the other methods test this flag before they use
    // the parser.
    body_streamed_ = true;
    http::request_parser<http::buffer_body> pieces{std::move(*parser_)};
    pieces.body_limit(max_bytes);
    BodyPace pace(limits_.body_min_rate, limits_.body_window, Clock::now());
    _stream().set_pace(&pace);
    char chunk[64 * 1024];
    bool ok = true;
    while (ok && !pieces.is_done()) {
        // The parser advances data and lowers size as it fills the chunk, so both are set again
        // for each read. With 1536 bytes of room left, got is 65536 - 1536 = 64000.
        pieces.get().body().data = chunk;
        pieces.get().body().size = sizeof chunk;
        error_code ec;
        http::read(_stream(), buffer_, pieces, ec);
        // need_buffer only says that the chunk is full, with more body to come.
        if (ec == http::error::need_buffer) ec = {};
        size_t got = sizeof chunk - pieces.get().body().size;
        if (ec) ok = false;
        else if (got > 0) ok = sink(std::string_view(chunk, got));
    }
    _stream().set_pace(nullptr);
    // A sink that stopped early counts as failed too, since the rest of the body is still on its
    // way.
    if (!ok) body_failed_ = true;
    return ok;
}

void RequestReader::settle(Response& resp) {
    if (body_failed_ || !keep_alive_) resp.close = true;
    // A body the route left unread is drained so the next request parses cleanly, unless
    // the connection ends after this answer anyway: then the answer goes out at once.
    const bool body_read = body_streamed_ || parser_->is_done();
    // The client was never told to go on and has sent no body, so draining could wait for bytes
    // that never come.
    if (!body_read && buffer_.size() == 0 && expects_continue_) resp.close = true;
    if (resp.close || closes_after(resp) || body_read) return;
    // A declared length over the limit closes at once without reading; a shorter body that fails
    // or comes too slowly closes as well.
    if (_refuse_longer_than(DRAIN_LIMIT) || !_read_rest(DRAIN_LIMIT)) resp.close = true;
}

}  // namespace server::frame
