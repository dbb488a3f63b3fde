// The frame's event loops and the workers that serve them, and the frame's other calls that
// differ between systems (taking a connection from the listening socket, the send that hands
// kept bytes to the kernel from their file). Linux: epoll, an eventfd for the end, accept4 and
// sendfile, all in loop_pool_linux.cpp; a port swaps that file alone (kqueue on macOS, IOCP or
// WSAPoll on Windows).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/net.h"

namespace server::frame {

// A few event loops (one per two cores), each served by one worker, more while its workers are
// all held in long requests. A connection waits in one loop, for one event at a time: once its
// event is reported it waits nowhere until it is watched again, so one worker owns it. Workers
// never contend for a loop, and a busy worker finds several requests per wake-up.
// Threads: watch, enter/leave and stop from any thread; start and supervise from the accept
// loop's thread. The workers call the handler given to start or supervise, with the tag of the
// connection whose event came; each keeps its own copy of it (and what it holds alive) until it
// ends, which it does once the pool stops and no connection waits any more.
class LoopPool {
public:
    enum class Want { request, writable };   // the next request's bytes; room to send more
    using EventHandler = std::function<void(void* tag)>;

    LoopPool();
    ~LoopPool();
    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    bool valid() const;                // the system gave every loop
    size_t next_loop();                // loops dealt to connections in turn

    // Counts a connection as waiting in a loop before it is watched, and back out when its
    // event was taken or its watch failed; a stop waits for the count to come to zero.
    void enter() { ++waiting_; }
    void leave();
    // Watches fd in loop for want, once. False when the system refuses (then it does not wait).
    // first: fd was never watched in that loop before.
    bool watch(size_t loop, int fd, Want want, void* tag, bool first);

    void start(const EventHandler& on_event);       // one worker per loop, once
    void supervise(const EventHandler& on_event);   // a spare worker where all of a loop's are held

    bool stopping() const { return stopping_.load(); }
    void stop() { stopping_ = true; }
    // After stop: the workers end now when no connection waits, else once the last one left.
    void end_when_idle();

private:
    struct Worker {
        std::atomic<int64_t> busy_since{0};   // 0 while it waits for work
        size_t loop = 0;
        bool spare = false;                   // one of the extras, ended when unused
        bool gone = false;                    // the entry may be reused
    };
    void _spawn_worker_locked(size_t loop, bool spare, const EventHandler& on_event) REQUIRES(workers_mutex_);
    void _run_worker(Worker& w, const EventHandler& on_event);
    bool _last_of_loop_locked(const Worker& w) const REQUIRES(workers_mutex_);
    void _signal_end();

    std::vector<common::Fd> loops_;   // one epoll each
    common::Fd end_fd_;               // readable once the workers may end
    std::atomic<size_t> next_loop_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> waiting_{0};     // connections waiting in the loops

    common::Mutex workers_mutex_;
    std::deque<Worker> workers_ GUARDED_BY(workers_mutex_);
    bool started_ GUARDED_BY(workers_mutex_) = false;
};

// A connection from the listening socket: its descriptor (close-on-exec, blocking) and the
// peer's address as text; an invalid Fd and error set when none could be taken.
common::Fd accept_connection(int listen_fd, std::string& peer, int& error);

// True for the accept errors of a process out of descriptors or memory.
bool out_of_resources(int error);

// Sends what the socket takes at once of the pieces past their first skip bytes: the bytes
// sent (0 when it takes none), or -1 on an error. Kept bytes with a file go out from it, so the
// kernel takes their pages instead of a copy; the pieces before them are marked as having more
// to follow. Threads: the connection's owner.
long send_what_fits(int fd, std::span<const std::string_view> pieces, size_t skip);

}  // namespace server::frame
