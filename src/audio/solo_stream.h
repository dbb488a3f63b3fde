// One listener's solo stream over a WebSocket that has already answered its handshake: the
// phone names a card in its first frame, then receives the rate as text and 20-ms PCM frames
// as binary frames, with pings while there is nothing to send. Bytes move through the caller's
// functions, so the stream runs on any connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/dante.h"
#include "common/mutex.h"

namespace audio {

constexpr auto SOLO_FIRST_FRAME_TIMEOUT = std::chrono::seconds{10};
constexpr auto SOLO_PING_EVERY = std::chrono::milliseconds{200};
constexpr auto SOLO_WRITE_TIMEOUT = std::chrono::seconds{10};
constexpr size_t SOLO_QUEUE_FRAMES = 25;   // half a second; a slow phone loses the oldest

using SteadyTime = std::chrono::steady_clock::time_point;

// The connection as the stream sees it. Reads and writes come from two threads at once (a
// reader and the sender), never two of the same kind.
struct SoloIo {
    // Reads exactly n bytes, giving up at the deadline when there is one; false when the peer
    // closed, the read failed or the time ran out.
    std::function<bool(char* buf, size_t n, std::optional<SteadyTime> deadline)> read_exact;
    // Writes every byte, within the connection's own time limit; false otherwise.
    std::function<bool(std::string_view bytes)> write_all;
    // Ends a read blocked in read_exact, and every later one: the stream is over.
    std::function<void()> shut;
};

struct SoloOptions {
    std::chrono::milliseconds first_frame_timeout = SOLO_FIRST_FRAME_TIMEOUT;
    std::chrono::milliseconds ping_every = SOLO_PING_EVERY;
    size_t queue_frames = SOLO_QUEUE_FRAMES;
};

// A bounded queue of PCM frames between a source's thread and the sender: pushing never
// blocks, and a full queue drops its oldest frame. Threads: safe from any thread.
class FrameQueue {
public:
    explicit FrameQueue(size_t max_frames) : max_(max_frames) {}
    void push(std::string_view pcm);
    void close();
    // Waits up to timeout for frames; returns them oldest first (empty on a time-out or
    // once closed). closed is set when the stream is over.
    std::vector<std::string> wait(std::chrono::milliseconds timeout, bool& closed);
    size_t dropped();

private:
    common::Mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> frames_ GUARDED_BY(mutex_);
    size_t max_;
    size_t dropped_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

// The card key of the first client frame ({"key": "10.10.21.10:1"}); "" when there is none.
std::string solo_key(std::string_view payload);

// Runs the stream until the phone closes or leaves, breaks a rule of the protocol, a write
// fails, or the first message does not come in time; leaves the source on every way out and
// calls io.shut() before returning. A close from the phone is answered with a close, a broken
// rule with a close of its code, a card without a patch with "no patch" and a normal close;
// the caller closes the connection.
void run_solo_stream(AudioHub& hub, const SoloIo& io, const SoloOptions& options = {});

// SoloIo over a connected socket; the caller keeps and closes the descriptor. shut() shuts the
// socket down both ways. already_read: bytes the HTTP layer read past the upgrade request,
// which the phone sent first.
SoloIo solo_io_for_socket(int fd, std::string already_read = {},
                          std::chrono::milliseconds write_timeout = SOLO_WRITE_TIMEOUT);

}  // namespace audio
