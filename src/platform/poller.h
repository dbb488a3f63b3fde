// The wait of an event loop: descriptors watched for input, or for turning writable (a connect
// that ended), each with a tag, and a wake-up any thread can ring. Linux: epoll and an eventfd;
// a port gives the same with kqueue (macOS) or WSAPoll (Windows).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Threads: one thread changes the set and waits; wake() from any thread.
class Poller {
public:
    static constexpr uint32_t INPUT = 1;
    static constexpr uint32_t OUTPUT = 2;

    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // False when the system gave no poller; error() says why.
    bool valid() const { return poll_fd_ >= 0 && wake_fd_ >= 0; }
    const std::string& error() const { return error_; }

    // What fd is watched for (INPUT, OUTPUT), and the tag its readiness is reported with.
    void add(int fd, uint32_t want, void* tag);
    void change(int fd, uint32_t want, void* tag);
    void remove(int fd);

    // Waits at most timeout_ms (0: not at all) until watched descriptors are ready or a wake
    // rings, and puts the tags of the ready ones into ready (as many as it holds). A wake is
    // taken here and is not reported. The count of tags; 0 when interrupted by a signal; -1
    // when the wait failed (errno says why).
    int wait(std::span<void*> ready, int timeout_ms);

    // Ends the current or the next wait.
    void wake();
    // Waits at most timeout for a wake and leaves it for the next wait: a pause a stop still ends.
    void wait_for_wake(std::chrono::milliseconds timeout);
    // Forgets a wake rung before now.
    void clear_wake();

private:
    int poll_fd_ = -1;
    int wake_fd_ = -1;
    std::string error_;
};

}  // namespace platform
