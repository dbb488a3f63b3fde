// The HTTP/1.1 frame: a listening socket, an event loop served by a small pool of workers,
// persistent connections with a 30-second time-out on every read and write, a deadline for
// each request's header and a least rate for its body, connection admission, and the handing
// of each request to one handler function. It knows nothing of routes or access rules. Its
// units: this file (the accept loop), frame_connection (a connection's life), loop_pool (the
// event loops and workers, with every call that differs between systems), request_reader,
// answer_writer, connection_table and admission (who gets in), answer_head.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/net.h"

namespace platform {
class Poller;
}

namespace server {

namespace frame {
class ConnectionRunner;
}

constexpr int LISTEN_BACKLOG = 128;
constexpr int CONN_MAX_TOTAL = 200;
constexpr int CONN_MAX_PER_IP = 24;
constexpr int CONN_MAX_LOOPBACK = 512;
constexpr int CONN_PAIRED_RESERVE = CONN_MAX_TOTAL / 4;   // of the total, only for paired peers
constexpr auto SOCKET_TIMEOUT = std::chrono::seconds{30};
constexpr auto HEADER_DEADLINE = std::chrono::seconds{10};   // from the header's first byte
constexpr uint64_t BODY_MIN_RATE = 4096;                     // bytes a second, over the window
constexpr auto BODY_RATE_WINDOW = std::chrono::seconds{10};

// What the frame allows a connection; tests shorten the times.
struct FrameLimits {
    std::chrono::milliseconds idle_timeout = SOCKET_TIMEOUT;      // each read and write
    std::chrono::milliseconds header_deadline = HEADER_DEADLINE;
    uint64_t body_min_rate = BODY_MIN_RATE;
    std::chrono::milliseconds body_window = BODY_RATE_WINDOW;    // the rate's window, also its grace
    int max_total = CONN_MAX_TOTAL;        // counted (non-loopback) connections
    int max_per_ip = CONN_MAX_PER_IP;
    int max_loopback = CONN_MAX_LOOPBACK;
    int paired_reserve = CONN_PAIRED_RESERVE;   // of max_total, never held by unpaired peers
};

// The least rate of a body, over a sliding window: from one window after the body began, the
// bytes of the last window must come to at least rate × window. A body that keeps the rate on
// the whole is not cut for a pause, and one that trickles is cut within a window however long
// it announced itself. Threads: one reader.
class BodyPace {
public:
    using Clock = std::chrono::steady_clock;
    BodyPace(uint64_t min_rate, std::chrono::milliseconds window, Clock::time_point start);
    void add(size_t bytes, Clock::time_point now);
    // When the rate fails unless more bytes come first.
    Clock::time_point deadline() const;

private:
    struct Mark {
        Clock::time_point at;
        uint64_t total;   // bytes received up to at
    };
    uint64_t need_;       // bytes each window must bring
    std::chrono::milliseconds window_;
    Clock::time_point start_;
    uint64_t total_ = 0;
    std::vector<Mark> marks_;   // oldest first, at most a bucket apart; only those still needed
};

// A counted connection as admission weighs it, in the order the connections were admitted.
struct HeldConnection {
    std::string_view peer;
    bool paired = false;   // its peer has shown the pairing token
    bool idle = false;     // waiting for its next request
};

struct AdmissionChoice {
    bool admit = false;
    std::optional<size_t> evict;   // the held connection whose place it takes
};

// Whether a new connection from a non-loopback peer gets in: never past max_per_ip of its
// peer; unpaired peers together hold at most max_total less the paired reserve. At a limit it
// takes the place of the unpaired connection that has held its slot longest among those of the
// peer that holds the most (whatever it is doing: a header or a body trickling in holds a slot
// as much as an idle connection). An unpaired newcomer does so only when its peer would still
// hold fewer than that peer, so a device with many addresses cannot churn its way past a phone
// that is pairing, and settles instead of replacing its own connections without end. Without
// unpaired connections it takes the place of the longest idle one.
AdmissionChoice choose_admission(std::span<const HeldConnection> held, bool paired, int peer_count, const FrameLimits& limits);

// Peer addresses that are the host itself, compared as exact text.
bool is_loopback_peer(std::string_view peer);

// A connected socket after the headers went out: for event streams and upgraded protocols.
// Threads: used by the one thread that serves the connection at the time.
class RawConnection {
public:
    explicit RawConnection(int fd) : fd_(fd) {}
    // Writes everything or fails; each wait for the socket is bounded by the time-out.
    bool write_all(std::string_view data, std::chrono::milliseconds timeout = SOCKET_TIMEOUT);
    // The pieces in order, gathered into as few system calls as the socket takes.
    bool write_all(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout = SOCKET_TIMEOUT);
    uint64_t written() const { return written_; }   // bytes write_all has sent
    // Reads what is there (up to max): 0 on end of stream, -1 on error or time-out.
    long read_some(char* buf, size_t max, std::chrono::milliseconds timeout = SOCKET_TIMEOUT);
    int fd() const { return fd_; }

private:
    int fd_;
    uint64_t written_ = 0;
};

struct Request {
    std::string method;                  // as sent: "GET", "HEAD", "POST", ...
    std::string target;                  // path and query as sent
    std::string path;                    // up to the first "?"
    std::string query;                   // after the first "?", or ""
    std::vector<std::pair<std::string, std::string>> headers;   // names lower-cased
    std::string peer;                    // peer address text: "127.0.0.1", "10.0.0.5"
    std::optional<uint64_t> content_length;

    // First header of that name (lower-case), or nullopt.
    std::optional<std::string> header(std::string_view lower_name) const;

    // The request body when it is at most max_bytes; nullopt (and the connection closes after
    // the answer) when it is longer or cannot be read. A client that sent "Expect: 100-continue"
    // is told to go on when the body will be read. Set by the frame.
    std::function<std::optional<std::string>(size_t max_bytes)> read_body;
    // The same, handing the body to sink piece by piece instead of holding it in memory (large
    // uploads). False (and the connection closes after the answer) when the body is longer than
    // max_bytes, cannot be read, or sink returned false. Use one of the two readers per request.
    std::function<bool(size_t max_bytes, const std::function<bool(std::string_view piece)>& sink)> read_body_to;
};

struct Response {
    int status = 200;
    std::string content_type;            // empty: no Content-Type header
    std::string body;
    // A body shared with a cache of answer bytes, instead of body: its pieces go out in order
    // straight from where they are kept, gathered into the header's write, never copied (kept
    // bytes with a file, see kept_bytes.h, from that file).
    std::vector<std::shared_ptr<const std::string>> shared_body;
    bool no_store = false;               // adds Cache-Control: no-store
    std::vector<std::pair<std::string, std::string>> headers;   // further headers, in order
    bool close = false;                  // close the connection after this answer
    // For long-lived answers (event stream, upgrades): the headers go out without a
    // Content-Length, then this runs on a thread of the connection's own; the connection
    // closes after.
    std::function<void(RawConnection&)> stream;
    // A streamed download of known length: the headers carry it as Content-Length, HEAD ends
    // after them, and the connection stays open when the stream wrote exactly that many bytes.
    std::optional<uint64_t> stream_length;
    // A protocol upgrade: the frame writes nothing, not even a status line, and runs this on
    // a thread of the connection's own with the bytes it had already read past the request; the
    // connection closes after.
    std::function<void(RawConnection&, std::string already_read)> upgrade;
    // The request showed the pairing token: its peer counts as paired for admission from now on.
    bool peer_paired = false;

    size_t body_size() const;
};

// Called for every request, on a worker of the pool or, for a request whose body is still
// arriving, on a thread of the connection's own; may throw (the caller's guard answers). A
// handler that takes long holds only its own thread: the pool grows while workers are held.
using Handler = std::function<Response(Request&)>;
// Called when the handler threw before anything was sent: the answer of last resort.
using FailureAnswer = std::function<Response(const Request&)>;

// Threads: the caller's thread runs serve() (accepting, and closing connections left idle past
// the time-out). A pool of workers, one per two cores, waits on every connection that is between
// requests: a connection costs no thread while it waits, and a worker reads, handles and
// answers a request that came whole; the rest of an answer the socket does not take at once
// waits in the loop for the socket. What would wait on the socket otherwise (a header or body
// still arriving, a stream, an upgrade, the lingering close) goes on to a detached thread of
// the connection's own, which hands the connection back once it waits for its next request
// (frame_connection.h). stop() may be called from any thread but the serving one and waits for
// serve() to return; connections waiting between requests then close.
// Admission: loopback peers up to max_loopback connections; others as choose_admission says,
// where a peer is paired once one of its requests was answered with peer_paired. An evicted
// connection is closed at once, without an answer. Out of descriptors, the accept loop pauses
// instead of spinning.
class HttpServer {
public:
    HttpServer(Handler handler, FailureAnswer on_failure, FrameLimits limits = {});
    ~HttpServer();

    // Binds 0.0.0.0:port (port 0 picks a free one) and listens. On failure the half-made
    // socket is closed and the system error is returned.
    std::error_code listen(uint16_t port);
    uint16_t port() const { return port_; }

    void serve();   // blocks until stop()
    void stop();    // ends serve() (waiting for it) and closes the listening socket

    int open_counted_connections();   // non-loopback connections now open
    // True once every connection (loopback ones too) has ended, false when one is still open
    // after limit. After stop() no connection starts, so true means no thread of this server
    // reaches the handler again.
    bool wait_for_connections(std::chrono::milliseconds limit);

private:
    void _accept_one();

    common::Fd listen_socket_;
    std::unique_ptr<platform::Poller> accept_wait_;   // the listening socket and stop's wake-up
    uint16_t port_ = 0;
    common::Mutex serve_mutex_;   // held by serve() while it runs
    // The connections, the event loops and their workers: shared with the connections and the
    // workers, which may outlive the server.
    std::shared_ptr<frame::ConnectionRunner> runner_;
};

// Answer header block for a response (status line through the blank line).
std::string encode_head(const Response& r, bool with_length);
std::string_view reason_phrase(int status);

}  // namespace server
