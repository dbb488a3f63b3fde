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

#include "common/json.h"
#include "server/http_frame.h"

namespace server {

constexpr auto UI_PING_EVERY = std::chrono::seconds{15};

// One page's queue: one producer per broadcast, one consumer (the page's stream).
struct UiQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> messages;
};

// Threads: none of its own; broadcast runs on the poster's request thread, each stream on its
// page's connection thread. The subscriber lock is never held while writing to a page.
class UiEvents {
public:
    // Hands the command to every connected page; the number of pages it went to.
    int broadcast(const Json& command);
    // Runs one page's stream until a write fails: ": connected", then one "data:" event per
    // command and ": ping" after 15 quiet seconds. first, when given, is made once the page is
    // subscribed and goes out as the first event (so nothing broadcast meanwhile is missed).
    void serve_stream(RawConnection& conn, std::chrono::milliseconds ping_every = UI_PING_EVERY,
                      const std::function<std::string()>& first = {});

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<UiQueue>> subscribers_;   // guarded by mutex_
};

}  // namespace server
