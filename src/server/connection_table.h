// The frame's open connections and their admission counts: who gets in (choose_admission
// decides, this applies it), whom a newcomer evicts, which peers are paired, and the closing
// of connections left waiting past their time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "server/http_frame.h"

namespace server::frame {

struct Connection;

// Threads: every call from any thread; everything here is guarded by mutex_, and so are the
// admission marks of each connection (Connection::paired, counted_off).
class ConnectionTable {
public:
    explicit ConnectionTable(const FrameLimits& limits) : limits_(limits) {}

    // Counts c in, or false when its peer is over a limit. A counted peer may take the place
    // of another's connection, which is shut at once (its counts go back here).
    bool admit(Connection& c);
    // c has ended: its counts go back, once.
    void release(Connection& c);
    // A request of peer showed the pairing token: it counts as paired from now on.
    void mark_paired(const std::string& peer);
    // Shuts connections waiting in a loop longer than the idle time-out; all: every one
    // that waits for its next request, however short.
    void expire_waiting(bool all);

    int counted();   // non-loopback connections now open
    // True once every connection has ended, false when one is still open after limit.
    bool wait_until_empty(std::chrono::milliseconds limit);

private:
    bool _evict_locked(std::vector<Connection*>::iterator it) REQUIRES(mutex_);

    const FrameLimits& limits_;
    common::Mutex mutex_;
    int total_ GUARDED_BY(mutex_) = 0;
    int loopback_ GUARDED_BY(mutex_) = 0;
    std::map<std::string, int> per_ip_ GUARDED_BY(mutex_);
    std::vector<Connection*> counted_ GUARDED_BY(mutex_);     // open counted connections, oldest first
    std::vector<Connection*> open_ GUARDED_BY(mutex_);        // every open connection
    std::set<std::string> paired_peers_ GUARDED_BY(mutex_);   // addresses that showed the token
    std::vector<HeldConnection> held_ GUARDED_BY(mutex_);     // admission's scratch
    std::condition_variable released_;       // signalled whenever a connection ends
};

}  // namespace server::frame
