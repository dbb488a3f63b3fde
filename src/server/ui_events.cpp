/*
 * Fans one command out to the connected pages through a queue per page. broadcast turns the
 * command into text once, copies the subscriber set and appends the text to each queue under that
 * queue's own lock. serve_stream, on the other side, sleeps on its queue, takes whatever has
 * gathered and writes it out. The two share only the queues and the set, and neither holds both
 * locks at once.
 */
#include "server/ui_events.h"

#include <vector>

namespace server {

int UiEvents::broadcast(const Json& command) {
    const std::string text = common::dump_json(command);
    std::vector<std::shared_ptr<UiQueue>> copy;
    {
        std::lock_guard lock(mutex_);
        copy.assign(subscribers_.begin(), subscribers_.end());
    }
    int delivered = 0;
    for (const auto& q : copy) {
        bool drop = false;
        {
            std::lock_guard lock(q->mutex);
            // Another broadcast may have dropped this queue after the copy was made.
            if (q->dropped) continue;
            drop = q->messages.size() >= queue_max_;
            if (drop) {
                q->dropped = true;
                // The backlog goes too, so a dropped page's stream wakes to the dropped event
                // alone.
                q->messages.clear();
            } else {
                q->messages.push_back(text);
                ++delivered;
            }
        }
        q->ready.notify_one();
        if (drop) {
            std::lock_guard lock(mutex_);
            subscribers_.erase(q);
        }
    }
    return delivered;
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
        bool dropped = false;
        {
            common::MutexLock lock(queue->mutex);
            queue->ready.wait_for(lock.native(), ping_every, [&]() REQUIRES(queue->mutex) { return queue->dropped || !queue->messages.empty(); });
            // Taking the whole batch frees the lock before the slow writes, so a stalled
            // connection cannot hold up a broadcast.
            batch.swap(queue->messages);
            dropped = queue->dropped;
        }
        if (dropped) {
            conn.write_all(UI_DROPPED_EVENT);
            break;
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
