// One Shure unit's persistent command session as the client's session loop drives it, and its
// outbox: what other threads (identify and its timers) hand the loop to write. Private to the
// Shure client's files.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "backends/shure_protocol.h"
#include "common/net.h"

namespace backends {

// Bytes other threads may queue for one unit before the loop has written them out; a unit
// that takes none of them is ended by the write limit long before.
constexpr size_t OUTBOX_MAX_BYTES = 65536;
// A session whose written bytes make no progress for this long is ended.
constexpr double WRITE_LIMIT_S = 2.0;

// Connecting, in session, or waiting out the reconnect delay.
// Threads: the loop owns every field but the outbox; queue() from any thread, under
// outbox_mutex_. The loop never waits on a write: what a unit does not take stays in unsent
// until the socket turns writable.
class ShureDeviceConn {
public:
    explicit ShureDeviceConn(std::string unit_ip) : ip(std::move(unit_ip)) {}

    // Queues bytes for the loop to write; false when there is no session at the moment or the
    // outbox is full.
    bool queue(std::string_view bytes);
    // The loop: the outbox takes bytes from the start of a session until its end.
    void open_outbox();
    void close_outbox();
    // The loop: moves what was queued to the end of unsent.
    void take_queued();

    enum class Phase { waiting, connecting, connected };
    const std::string ip;
    Phase phase = Phase::waiting;
    common::Fd sock;                   // the loop's socket: connecting or connected
    double until = 0;                  // waiting: connect at; connecting: give up at
    std::optional<SessionTimer> timer;
    double last_heard = 0;
    double last_check = -1e9;          // of the due writes and the silence limit
    std::string buffer;                // received text not yet cut into messages
    std::string unsent;                // written by the loop as the socket takes it
    double wrote_at = 0;               // the last progress of unsent (or when it was filled)
    bool watching_output = false;      // the poller also waits for the socket to turn writable

private:
    common::Mutex outbox_mutex_;
    bool outbox_open_ GUARDED_BY(outbox_mutex_) = false;
    std::string queued_ GUARDED_BY(outbox_mutex_);
};

}  // namespace backends
