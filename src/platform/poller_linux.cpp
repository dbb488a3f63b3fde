/*
 * Waits on an epoll set that also holds an eventfd, so one epoll_wait sleeps on the watched
 * descriptors and on the wake-up together. The eventfd is entered with a null tag, and wait()
 * knows it by that alone: a descriptor added with a null tag would be taken for a wake. Watching
 * is level-triggered, so readiness nobody dealt with is reported again by the next wait.
 */
#include "platform/poller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/net.h"

namespace platform {
namespace {

uint32_t epoll_events(uint32_t want) {
    return ((want & Poller::INPUT) ? EPOLLIN : 0u) | ((want & Poller::OUTPUT) ? EPOLLOUT : 0u);
}

}  // namespace

Poller::Poller() {
    poll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd_ < 0) {
        error_ = std::string("epoll: ") + std::strerror(errno);
        return;
    }
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        error_ = std::string("eventfd: ") + std::strerror(errno);
        return;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;   // the wake-up: no tag
    ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, wake_fd_, &e);
}

Poller::~Poller() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (poll_fd_ >= 0) ::close(poll_fd_);
}

void Poller::add(int fd, uint32_t want, void* tag) {
    epoll_event e{};
    e.events = epoll_events(want);
    e.data.ptr = tag;
    ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, fd, &e);
}

void Poller::change(int fd, uint32_t want, void* tag) {
    epoll_event e{};
    e.events = epoll_events(want);
    e.data.ptr = tag;
    ::epoll_ctl(poll_fd_, EPOLL_CTL_MOD, fd, &e);
}

void Poller::remove(int fd) { ::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

int Poller::wait(std::span<void*> ready, int timeout_ms) {
    constexpr int MAX_EVENTS = 256;
    epoll_event events[MAX_EVENTS];
    int max = static_cast<int>(std::min<size_t>(ready.size() + 1, MAX_EVENTS));   // room for the wake
    int n = ::epoll_wait(poll_fd_, events, max, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) {
            // The read sets the counter to zero, so three rings end one wait, not three. Left
            // unread, the eventfd would stay ready and end later waits at once.
            clear_wake();
            continue;
        }
        // With room for 8 tags up to 9 events come back; when none is the wake, the ninth has no
        // slot and comes again next time.
        if (static_cast<size_t>(count) < ready.size()) ready[static_cast<size_t>(count++)] = events[i].data.ptr;
    }
    return count;
}

void Poller::wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);   // a full counter is awake already
}

// Polls the eventfd without reading it, which is why the ring is still there for wait().
void Poller::wait_for_wake(std::chrono::milliseconds timeout) {
    common::wait_ready(wake_fd_, POLLIN, timeout);
}

void Poller::clear_wake() {
    uint64_t count = 0;
    [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
}

}  // namespace platform
