/*
 * Fans one command out to the connected pages. broadcast turns it into text once and appends that
 * text to each subscriber's queue; serve_stream drains its own queue onto its connection. The two
 * meet only in the subscriber set and the queues, so a slow page holds up its own stream and not
 * the poster.
 */
#include "server/ui_events.h"

#include <vector>

namespace server {

int UiEvents::broadcast(const Json& command) {
    const std::string text = common::dump_json(command);
    // The copied shared pointers keep a queue alive even if its stream ends and erases it before
    // the push.
    std::vector<std::shared_ptr<UiQueue>> copy;
    {
        std::lock_guard lock(mutex_);
        copy.assign(subscribers_.begin(), subscribers_.end());
    }
    for (const auto& q : copy) {
        {
            std::lock_guard lock(q->mutex);
            q->messages.push_back(text);
        }
        q->ready.notify_one();
    }
    return static_cast<int>(copy.size());
}

void UiEvents::serve_stream(RawConnection& conn, std::chrono::milliseconds ping_every,
                            const std::function<std::string()>& first) {
    auto queue = std::make_shared<UiQueue>();
    {
        std::lock_guard lock(mutex_);
        subscribers_.insert(queue);
    }
    bool alive = conn.write_all(": connected\n\n");
    if (alive && first) alive = conn.write_all("data: " + first() + "\n\n");
    while (alive) {
        std::deque<std::string> batch;
        {
            std::unique_lock lock(queue->mutex);
            queue->ready.wait_for(lock, ping_every, [&] { return !queue->messages.empty(); });
            // Swapping out the whole deque lets the writes run without the queue's lock.
            batch.swap(queue->messages);
        }
        if (batch.empty()) {
            alive = conn.write_all(": ping\n\n");
            continue;
        }
        for (const auto& text : batch)
            if (!(alive = conn.write_all("data: " + text + "\n\n"))) break;
    }
    std::lock_guard lock(mutex_);
    subscribers_.erase(queue);
}

}  // namespace server
