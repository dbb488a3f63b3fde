#include "common/mutex.h"
#include "server/connection_table.h"

#include <sys/socket.h>

#include <algorithm>

#include "server/frame_connection.h"

namespace server::frame {

namespace {

constexpr size_t PAIRED_PEERS_MAX = 4096;   // addresses remembered as paired

}  // namespace

bool ConnectionTable::admit(Connection& c) {
    std::lock_guard lock(mutex_);
    if (!c.counted) {
        if (loopback_ >= limits_.max_loopback) return false;
        ++loopback_;
    } else {
        c.paired = paired_peers_.contains(c.peer);
        held_.clear();
        for (const Connection* s : counted_)
            held_.push_back({s->peer, s->paired, s->phase.load() == Connection::awaiting_request});
        auto mine = per_ip_.find(c.peer);
        auto choice = choose_admission(held_, c.paired, mine == per_ip_.end() ? 0 : mine->second, limits_);
        if (!choice.admit) return false;
        if (choice.evict && !_evict_locked(counted_.begin() + static_cast<std::ptrdiff_t>(*choice.evict))) return false;
        ++total_;
        ++per_ip_[c.peer];
        counted_.push_back(&c);
    }
    open_.push_back(&c);
    return true;
}

// Closes a counted connection to make room; its counts go to the caller at once. One waiting
// in the loop is marked, and the worker its shut socket wakes closes it; one being served
// finds its socket shut at its next read or write and ends. A paired one is taken only while
// it waits in a loop. Holds the mutex, so the owner cannot close the socket meanwhile.
bool ConnectionTable::_evict_locked(std::vector<Connection*>::iterator it) {
    Connection& s = **it;
    int was = Connection::awaiting_request;
    const bool waiting = s.phase.compare_exchange_strong(was, Connection::evicted) ||
                         (was == Connection::awaiting_room && s.phase.compare_exchange_strong(was, Connection::evicted));
    if (!waiting && s.paired) return false;
    ::shutdown(s.socket.get(), SHUT_RDWR);
    s.counted_off = true;
    --total_;
    auto peer = per_ip_.find(s.peer);
    if (peer != per_ip_.end() && --peer->second <= 0) per_ip_.erase(peer);
    counted_.erase(it);
    return true;
}

void ConnectionTable::release(Connection& c) {
    std::lock_guard lock(mutex_);
    released_.notify_all();
    std::erase(open_, &c);
    if (!c.counted) {
        --loopback_;
        return;
    }
    c.phase.store(Connection::owned);
    if (c.counted_off) return;   // counted off by the eviction
    std::erase(counted_, &c);
    --total_;
    auto it = per_ip_.find(c.peer);
    if (it == per_ip_.end()) return;
    if (it->second <= 1) per_ip_.erase(it);
    else --it->second;
}

void ConnectionTable::mark_paired(const std::string& peer) {
    std::lock_guard lock(mutex_);
    if (paired_peers_.size() < PAIRED_PEERS_MAX) paired_peers_.insert(peer);
    for (Connection* s : counted_)
        if (s->peer == peer) s->paired = true;
}

void ConnectionTable::expire_waiting(bool all) {
    const int64_t before = steady_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.idle_timeout).count();
    std::lock_guard lock(mutex_);
    for (Connection* s : open_) {
        int was = s->phase.load();
        if (was != Connection::awaiting_request && was != Connection::awaiting_room) continue;
        // Stopping closes only connections between requests; an answer waiting for its
        // socket has the time-out like any other.
        if ((!all || was == Connection::awaiting_room) && s->waiting_since.load() > before) continue;
        if (s->phase.compare_exchange_strong(was, Connection::expired)) ::shutdown(s->socket.get(), SHUT_RDWR);
    }
}

int ConnectionTable::counted() {
    std::lock_guard lock(mutex_);
    return total_;
}

bool ConnectionTable::wait_until_empty(std::chrono::milliseconds limit) {
    common::MutexLock lock(mutex_);
    return released_.wait_for(lock.native(), limit, [this]() REQUIRES(mutex_) { return loopback_ == 0 && total_ == 0; });
}

}  // namespace server::frame
