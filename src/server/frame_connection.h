// A connection of the frame and what moves it through its life: admitted, it waits in an
// event loop for its next request; a worker reads a request that came whole, runs the handler
// and sends what the socket takes at once, the rest waiting in the loop for room; what would
// wait on the socket otherwise (a header or body still arriving, a stream, an upgrade, the
// lingering close) goes on to a thread of the connection's own, which hands the connection back
// to its loop once it waits for its next request.
//
// Long-lived answers (Response::stream for event streams and downloads, Response::upgrade)
// always run on a thread of the connection's own, never on a worker: the worker that ran the
// handler hands the connection over with its answer, and the thread sends the head, runs the
// stream and then ends the connection (or, for a stream of announced length that wrote exactly
// that much, serves its next request). A stream may block on its socket for as long as it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "common/net.h"
#include "server/answer_writer.h"
#include "server/connection_table.h"
#include "server/http_frame.h"
#include "server/loop_pool.h"

namespace server::frame {

class ConnectionRunner;

// One admitted connection. Its phase says who owns it: owned while a worker or a thread of its
// own serves it (that one owns everything below phase); awaiting_request while it waits in its
// loop for the next request, awaiting_room while it waits there for the socket to take more of
// an answer. A waiting connection may be taken from its loop: evicted to make room for a new
// peer (its counts already given back), or expired past its idle time-out; the worker its shut
// socket wakes then closes it. Whoever moves it out of a waiting phase owns it.
struct Connection {
    enum Phase { owned, awaiting_request, evicted, expired, awaiting_room };
    // What a thread of its own goes on with when it takes the connection over.
    enum class Errand { serve_requests, send_answer, finish_answer, close_lingering };

    common::Fd socket;
    std::string peer;
    bool counted = false;                   // a non-loopback peer, held against the limits
    bool paired = false;                    // its peer showed the token; guarded by the table
    bool counted_off = false;               // evicted: its counts went back; guarded by the table
    bool showed_token = false;              // the owner's: the peer was reported paired once
    std::atomic<int> phase{owned};
    std::atomic<int64_t> waiting_since{0};  // steady clock in nanoseconds
    std::shared_ptr<ConnectionRunner> runner;
    size_t loop = 0;                        // the event loop it waits in

    bool watched = false;                   // added to its loop once
    boost::beast::flat_buffer buffer;       // read and not yet parsed
    OutgoingAnswer answer;
    Errand errand = Errand::serve_requests;
    std::shared_ptr<Connection> self_while_waiting;   // keeps it alive while it waits in the loop

    Connection();
};

// The steady clock in nanoseconds, as waiting_since holds it.
int64_t steady_ns();

// Runs the admitted connections: the admission table, the loop pool, the handler. Shared with
// the connections, the workers and the connections' own threads, which may outlive the server.
// Threads: admit and tick from the accept loop's thread; stop, close_waiting and the counts
// from any thread.
class ConnectionRunner : public std::enable_shared_from_this<ConnectionRunner> {
public:
    ConnectionRunner(Handler handler, FailureAnswer on_failure, const FrameLimits& limits);

    bool valid() const { return pool_.valid(); }
    const FrameLimits& limits() const { return limits_; }
    void start();                 // the workers, once
    // A new connection: admitted into its loop to wait for its first request, or closed at
    // once (nothing read, nothing written) when admission refuses it.
    void admit(common::Fd socket, const std::string& peer);
    void tick();                  // idle connections past their time-out; spare workers
    bool stopping() const { return pool_.stopping(); }
    void stop() { pool_.stop(); }   // no connection starts a further request
    void close_waiting();         // after stop: connections between requests close
    int open_counted() { return table_.counted(); }
    bool wait_for_connections(std::chrono::milliseconds limit) { return table_.wait_until_empty(limit); }

private:
    // Where a connection goes after a step of its serving.
    enum class Step {
        next_request,    // read and serve the next request
        wait_request,    // wait in the loop for the next request
        wait_room,       // wait in the loop until the socket takes more of the answer
        to_own_thread,   // go on on a thread of its own
        close,           // end, letting unread input drain first
        drop,            // end at once: the peer is gone or no answer is owed
    };
    using Shared = std::shared_ptr<Connection>;

    LoopPool::EventHandler _event_handler();
    void _on_event(Connection* waiting);
    void _wait_in_loop(Shared c, Connection::Phase phase);
    void _go_on(Shared c, Step step, bool on_worker);
    void _hand_to_own_thread(Shared c);
    void _serve_on_own_thread(Shared c);
    void _close(Connection& c, bool linger);

    Step _read_what_came(Connection& c);
    Step _send_more(Connection& c);
    Step _serve_requests(Connection& c, bool on_worker);
    bool _handle(Connection& c, Request& request);
    Step _send_answer(Connection& c, bool on_worker);
    Step _finish_answer(Connection& c);
    Step _after_answer(const Connection& c) const;

    const FrameLimits limits_;
    const Handler handler_;
    const FailureAnswer on_failure_;
    ConnectionTable table_;
    LoopPool pool_;
};

}  // namespace server::frame
