// The frame's event loops on Linux: an epoll per loop, each watching the end's eventfd too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "platform/host_system.h"
#include "server/kept_bytes.h"
#include "server/loop_pool.h"

namespace server::frame {

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

constexpr auto HELD_AFTER = std::chrono::milliseconds{200};   // a worker this long in one request is held
constexpr auto SPARE_IDLE = std::chrono::seconds{5};          // an extra worker ends after this long unused
constexpr int MAX_WORKERS = 1024;

}  // namespace

LoopPool::LoopPool() : end_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    loops_.resize(std::max(2u, std::thread::hardware_concurrency() / 2));
    for (common::Fd& loop : loops_) {
        loop.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!loop || !end_fd_) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;   // level-triggered: once readable, every worker sees it
        ev.data.ptr = nullptr;
        ::epoll_ctl(loop.get(), EPOLL_CTL_ADD, end_fd_.get(), &ev);
    }
}

LoopPool::~LoopPool() = default;

bool LoopPool::valid() const {
    return end_fd_ && std::ranges::all_of(loops_, [](const common::Fd& loop) { return loop.valid(); });
}

size_t LoopPool::next_loop() { return next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

void LoopPool::leave() {
    if (waiting_.fetch_sub(1) == 1 && stopping_) _signal_end();
}

bool LoopPool::watch(size_t loop, int fd, Want want, void* tag, bool first) {
    epoll_event ev{};
    ev.events = (want == Want::request ? EPOLLIN | EPOLLRDHUP : EPOLLOUT) | EPOLLONESHOT;
    ev.data.ptr = tag;
    return ::epoll_ctl(loops_[loop].get(), first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void LoopPool::end_when_idle() {
    if (waiting_ == 0) _signal_end();
}

void LoopPool::_signal_end() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(end_fd_.get(), &one, sizeof one);
}

void LoopPool::start(const EventHandler& on_event) {
    std::lock_guard lock(workers_mutex_);
    if (started_) return;
    started_ = true;
    for (size_t i = 0; i < loops_.size(); ++i) _spawn_worker_locked(i, false, on_event);
}

void LoopPool::_spawn_worker_locked(size_t loop, bool spare, const EventHandler& on_event) {
    auto it = std::ranges::find_if(workers_, [](const Worker& w) { return w.gone; });
    Worker& w = it != workers_.end() ? *it : workers_.emplace_back();
    w.busy_since = 0;
    w.loop = loop;
    w.spare = spare;
    w.gone = false;
    try {
        std::thread([this, &w, on_event] { _run_worker(w, on_event); }).detach();
    } catch (const std::exception&) {
        w.gone = true;
    }
}

// A handler that waits (a dialog, a slow disk) holds its worker and would hold up the other
// connections of its loop: a loop whose workers are all held gets another, which ends again
// once unused for a while.
void LoopPool::supervise(const EventHandler& on_event) {
    const int64_t now = now_ns();
    const int64_t held = std::chrono::duration_cast<std::chrono::nanoseconds>(HELD_AFTER).count();
    std::lock_guard lock(workers_mutex_);
    if (!started_ || stopping_) return;
    int live = 0;
    std::vector<int> free(loops_.size(), 0);
    for (const Worker& w : workers_) {
        if (w.gone) continue;
        ++live;
        int64_t since = w.busy_since.load(std::memory_order_relaxed);
        if (since == 0 || now - since < held) ++free[w.loop];
    }
    for (size_t loop = 0; loop < free.size() && live < MAX_WORKERS; ++loop)
        if (free[loop] == 0) {
            _spawn_worker_locked(loop, true, on_event);
            ++live;
        }
}

bool LoopPool::_last_of_loop_locked(const Worker& w) const {
    return std::ranges::count_if(workers_, [&](const Worker& other) { return !other.gone && other.loop == w.loop; }) <= 1;
}

void LoopPool::_run_worker(Worker& w, const EventHandler& on_event) {
    platform::name_this_thread(w.spare ? "http_spare" : "http_worker");
    const int wait_ms = w.spare ? static_cast<int>(std::chrono::milliseconds(SPARE_IDLE).count()) : -1;
    const int epoll_fd = loops_[w.loop].get();
    for (;;) {
        // One connection per wait: one taken along with a request that holds this worker
        // would wait with it, while a spare worker could serve it.
        epoll_event ev{};
        int n = ::epoll_wait(epoll_fd, &ev, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            std::lock_guard lock(workers_mutex_);
            if (!_last_of_loop_locked(w)) {
                w.gone = true;   // the last touch of w
                return;
            }
            continue;
        }
        if (ev.data.ptr == nullptr) {
            if (stopping_ && waiting_ == 0) break;
            std::this_thread::yield();   // a connection is on its way out of the loop
            continue;
        }
        w.busy_since.store(now_ns(), std::memory_order_relaxed);
        on_event(ev.data.ptr);
        w.busy_since.store(0, std::memory_order_relaxed);
    }
    std::lock_guard lock(workers_mutex_);
    w.gone = true;
}

common::Fd accept_connection(int listen_fd, std::string& peer, int& error) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    common::Fd conn(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC));
    error = conn ? 0 : errno;
    if (conn) peer = common::ipv4_text(addr.sin_addr);
    return conn;
}

bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

long send_what_fits(int fd, std::span<const std::string_view> pieces, size_t skip) {
    constexpr size_t MAX_IOV = 16;
    long total = 0;
    for (;;) {
        iovec iov[MAX_IOV];
        size_t count = 0;
        size_t left = skip + static_cast<size_t>(total);
        int file = -1;             // the next piece to send is kept bytes with this file
        off_t file_offset = 0;
        size_t file_length = 0;
        bool more = false;         // more follows what goes out in this call
        for (std::string_view piece : pieces) {
            if (left >= piece.size()) {
                left -= piece.size();
                continue;
            }
            if (count == MAX_IOV) {
                more = true;
                break;
            }
            if (int kept = piece.size() >= KEPT_FILE_MIN_BYTES ? kept_file(piece.data()) : -1; kept >= 0) {
                if (count == 0) {
                    file = kept;
                    file_offset = static_cast<off_t>(left);
                    file_length = piece.size() - left;
                }
                more = true;
                break;
            }
            iov[count].iov_base = const_cast<char*>(piece.data() + left);
            iov[count].iov_len = piece.size() - left;
            ++count;
            left = 0;
        }
        ssize_t n;
        if (file >= 0) {
            // Connections are blocking sockets (their reads and writes ask not to wait); for
            // this call alone the socket does not wait either. It has no other status flags.
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            n = ::sendfile(fd, file, &file_offset, file_length);
            const int error = errno;
            ::fcntl(fd, F_SETFL, 0);
            errno = error;
        } else {
            if (count == 0) return total;
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return total;
            return -1;
        }
        if (n == 0 && file >= 0) return -1;   // the file ended early: never a short answer
        total += n;
    }
}

}  // namespace server::frame
