#include "audio/solo_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "audio/websocket.h"
#include "common/mutex.h"
#include "common/net.h"

namespace audio {

namespace {

constexpr std::string_view NO_PATCH = R"({"error": "no patch"})";
constexpr auto IDLE_POLL = std::chrono::milliseconds{60'000};

}  // namespace

void FrameQueue::push(std::string_view pcm) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Making room before appending keeps the length at max_: with 25, the 26th waiting frame
        // pushes out the first.
        if (frames_.size() >= max_) {
            frames_.pop_front();
            ++dropped_;
        }
        frames_.emplace_back(pcm);
    }
    cv_.notify_one();
}

void FrameQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::vector<std::string> FrameQueue::wait(std::chrono::milliseconds timeout, bool& closed) {
    common::MutexLock lock(mutex_);
    cv_.wait_for(lock.native(), timeout, [this]() REQUIRES(mutex_) { return closed_ || !frames_.empty(); });
    closed = closed_;
    std::vector<std::string> out;
    if (closed_) return out;
    out.reserve(frames_.size());
    for (auto& f : frames_) out.push_back(std::move(f));
    frames_.clear();
    return out;
}

size_t FrameQueue::dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::string solo_key(std::string_view payload) {
    Json v = common::parse_json(std::string(payload));
    if (!v.is_object()) return "";
    auto it = v.find("key");
    return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

void run_solo_stream(AudioHub& hub, const SoloIo& io, const SoloOptions& options) {
    // The reader answers pings and closes while the sender writes audio: one write at a time,
    // and none once a close went out.
    common::Mutex write_mutex;
    bool close_sent = false;   // guarded by write_mutex
    const WriteAll write = [&](std::string_view bytes) {
        std::lock_guard lock(write_mutex);
        if (close_sent) return false;
        close_sent = !bytes.empty() && static_cast<uint8_t>(bytes[0]) == (0x80 | WS_CLOSE);   // writes start frames
        return io.write_all(bytes);
    };
    const SteadyTime first_deadline = std::chrono::steady_clock::now() + options.first_frame_timeout;
    auto first = ws_read_message([&](char* buf, size_t n) { return io.read_exact(buf, n, first_deadline); }, write);
    if (!first || first->opcode == WS_CLOSE) {   // gone, refused or closed: nothing more to say
        io.shut();
        return;
    }

    // The queue is shared with the listener, which the source may call once more after leaving.
    auto queue = std::make_shared<FrameQueue>(options.queue_frames);
    std::string key = solo_key(first->payload);
    std::optional<Subscription> joined;
    if (!key.empty()) joined = hub.subscribe(key, [queue](std::string_view pcm) { queue->push(pcm); });
    if (!joined) {
        if (write(ws_encode_frame(NO_PATCH, WS_TEXT))) write(ws_close_frame(WS_CLOSE_NORMAL));
        io.shut();
        return;
    }

    Json hello = Json::object();
    hello["rate"] = joined->rate();
    if (!write(ws_encode_frame(common::dump_json(hello), WS_TEXT))) {
        joined.reset();
        io.shut();
        return;
    }

    // After the first frame there is no time limit: the phone only closes, pings or pongs.
    // Whatever ends the reading (a close, a broken rule, the phone gone) has said all there
    // is to say, and ends the sending.
    std::thread reader([&io, &write, queue] {
        auto no_deadline = [&io](char* buf, size_t n) { return io.read_exact(buf, n, std::nullopt); };
        while (auto message = ws_read_message(no_deadline, write))
            if (message->opcode == WS_CLOSE) break;
        queue->close();
    });

    const std::string ping = ws_encode_frame("", WS_PING);
    std::string batch;
    for (;;) {
        bool closed = false;
        auto frames = queue->wait(options.ping_every, closed);
        if (closed) break;
        if (frames.empty()) {
            if (!write(ping)) break;
            continue;
        }
        // One write for everything queued: a phone that fell behind catches up at once.
        batch.clear();
        for (const auto& f : frames) batch += ws_encode_frame(f, WS_BINARY);
        if (!write(batch)) break;
    }
    queue->close();
    joined.reset();
    io.shut();   // wakes the reader
    reader.join();
}

SoloIo solo_io_for_socket(int fd, std::string already_read, std::chrono::milliseconds write_timeout) {
    SoloIo io;
    // Only the reader thread reads, one call at a time, so the buffered bytes need no lock.
    auto early = std::make_shared<std::string>(std::move(already_read));
    io.read_exact = [fd, early](char* buf, size_t n, std::optional<SteadyTime> deadline) {
        // Buffered bytes go first and may cover only part of the request: with 1 buffered and 2
        // wanted, the loop below receives the other.
        size_t got = std::min(n, early->size());
        std::copy_n(early->data(), got, buf);
        early->erase(0, got);
        while (got < n) {
            auto wait = IDLE_POLL;
            if (deadline) {
                wait = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                // The cast truncates, so less than a millisecond left already counts as expired.
                if (wait.count() <= 0) return false;
            }
            if (!common::wait_ready(fd, POLLIN, wait)) {
                if (deadline) return false;
                continue;
            }
            ssize_t r = ::recv(fd, buf + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    io.write_all = [fd, write_timeout](std::string_view bytes) { return common::write_all(fd, bytes, write_timeout); };
    // Shutting down without closing wakes the blocked reader while the descriptor number stays the
    // caller's.
    io.shut = [fd] { ::shutdown(fd, SHUT_RDWR); };
    return io;
}

}  // namespace audio
