// Commands for the host's own pages: a paired phone posts one, and every host page listening
// on the event stream receives it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/mutex.h"
#include "server/http_frame.h"

namespace server {

constexpr auto UI_PING_EVERY = std::chrono::seconds{15};
constexpr size_t UI_QUEUE_MAX = 256;   // messages a page may fall behind before it is dropped
// The last event a dropped page gets: the page reconnects and asks for the present state.
inline constexpr std::string_view UI_DROPPED_EVENT = "event: dropped\ndata: {\"reason\": \"too far behind\"}\n\n";

// One page's queue: one producer per broadcast, one consumer (the page's stream).
struct UiQueue {
    common::Mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> messages GUARDED_BY(mutex);
    bool dropped GUARDED_BY(mutex) = false;   // it fell too far behind; no more messages come
};

// Threads: none of its own; broadcast runs on the poster's request thread, each stream on its
// page's connection thread. The subscriber lock is never held while writing to a page.
class UiEvents {
public:
    explicit UiEvents(size_t queue_max = UI_QUEUE_MAX) : queue_max_(queue_max) {}
    // Hands the command to every connected page; the number of pages it went to. A page whose
    // queue already holds queue_max messages (its stream stalled) is dropped instead: it leaves
    // the subscribers at once and is not counted.
    int broadcast(const Json& command);
    // Runs one page's stream until a write fails or the page is dropped: ": connected", then one
    // "data:" event per command and ": ping" after 15 quiet seconds; a dropped page is told so by
    // UI_DROPPED_EVENT once its writes move again. first, when given, is made once the page is
    // subscribed and goes out as the first event (so nothing broadcast meanwhile is missed).
    void serve_stream(RawConnection& conn, std::chrono::milliseconds ping_every = UI_PING_EVERY,
                      const std::function<std::string()>& first = {});

private:
    common::Mutex mutex_;
    const size_t queue_max_;
    std::set<std::shared_ptr<UiQueue>> subscribers_ GUARDED_BY(mutex_);
};

}  // namespace server
