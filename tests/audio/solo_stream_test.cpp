/*
 * Runs the solo stream against an in-memory connection, and at the end against a real socket pair,
 * and checks the frames a phone would receive. A test queues masked client frames, runs the stream
 * inline or on its own thread, and waits for a condition on the parsed output. It then ends the
 * stream with a close frame, a hang-up, a bad frame, a refused write or a timeout. Where a thread
 * is used it is joined before the final checks, so that the output no longer changes and the hub's
 * count of running sources shows whether the subscription was released.
 */
#include "audio/solo_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "audio/fake_capture.h"
#include "audio/websocket.h"
#include "common/net.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace audio;
using namespace std::chrono_literals;

namespace {

// A client frame as a browser sends it: final, masked.
std::string client_frame(std::string_view payload, uint8_t opcode = WS_TEXT) {
    const unsigned char mask[4] = {1, 2, 3, 4};
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    // The low seven bits hold the length directly only up to 125, since 126 and 127 announce
    // longer length fields. The 16 bytes of {"key":"tone:1"} give 0x90 here and a frame of 22
    // bytes.
    out.push_back(static_cast<char>(0x80 | payload.size()));   // short payloads only
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

// Parses from the start on each call. A tail shorter than a read asks for makes the reader fail,
// which ends the loop and leaves that tail out of the result.
std::vector<WsFrame> parse_frames(const std::string& bytes) {
    std::vector<WsFrame> out;
    size_t pos = 0;
    auto read = [&](char* buf, size_t n) {
        if (bytes.size() - pos < n) return false;
        std::copy_n(bytes.data() + pos, n, buf);
        pos += n;
        return true;
    };
    while (auto f = ws_read_frame(read)) out.push_back(*f);
    return out;
}

// The phone's side of a connection, in memory. Writes can be held back or refused.
class FakeConn {
public:
    void send(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        in_ += bytes;
        cv_.notify_all();
    }
    // Bytes sent before the hang-up can still be read. Only a read that needs more than what is
    // left fails, and it does so at once instead of waiting.
    void hang_up() {
        std::lock_guard lock(mutex_);
        eof_ = true;
        cv_.notify_all();
    }
    std::vector<WsFrame> frames() {
        std::lock_guard lock(mutex_);
        return parse_frames(out_);
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // Waits until pred holds for the frames received so far.
    bool wait_for(const std::function<bool(const std::vector<WsFrame>&)>& pred, std::chrono::milliseconds limit = 3s) {
        // frames() returns a copy and drops the lock, so pred runs without holding up the stream's
        // reads and writes.
        return support::wait_until([&] { return pred(frames()); }, limit, 5ms);
    }
    bool was_shut() {
        std::lock_guard lock(mutex_);
        return shut_;
    }

    // Runs on the thread that writes, so set it before the stream starts.
    std::function<bool(std::string_view)> before_write;   // false refuses the write

    // The three functions capture this, so the connection must outlive the stream that uses them.
    SoloIo io() {
        SoloIo io;
        io.read_exact = [this](char* buf, size_t n, std::optional<SteadyTime> deadline) {
            std::unique_lock lock(mutex_);
            // A read wakes for enough bytes, a hang-up or a shutdown. Passing the deadline also
            // ends the wait, and the check below then decides.
            auto ready = [&] { return in_.size() - pos_ >= n || eof_ || shut_; };
            if (deadline)
                cv_.wait_until(lock, *deadline, ready);
            else
                cv_.wait(lock, ready);
            // All or nothing: a read that comes up short consumes no bytes. After shut even bytes
            // already buffered are refused, unlike after hang_up.
            if (shut_ || in_.size() - pos_ < n) return false;
            std::copy_n(in_.data() + pos_, n, buf);
            pos_ += n;
            return true;
        };
        io.write_all = [this](std::string_view bytes) {
            // The hook is called before the mutex is taken, so it can stall for seconds while the
            // test still sends, reads the output or shuts the connection. A refused write leaves
            // no trace in the output.
            if (before_write && !before_write(bytes)) return false;
            std::lock_guard lock(mutex_);
            if (shut_) return false;
            out_ += bytes;
            // out_ joins the bytes for parsing, while writes_ keeps the borders between writes,
            // which tell how many frames were sent together.
            writes_.emplace_back(bytes);
            return true;
        };
        io.shut = [this] {
            std::lock_guard lock(mutex_);
            shut_ = true;
            cv_.notify_all();
        };
        return io;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string in_, out_;
    std::vector<std::string> writes_;
    size_t pos_ = 0;
    bool eof_ = false, shut_ = false;
};

size_t count(const std::vector<WsFrame>& frames, uint8_t opcode) {
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const WsFrame& f) { return f.opcode == opcode; }));
}

// Members are destroyed in reverse order, so the hub goes before the counts that its capture
// system refers to and before the directory it was given.
struct SoloStream : ::testing::Test {
    support::TempDir dir;
    audio_test::FakeCaptureCounts counts;
    AudioHub hub{dir.path(), std::make_unique<audio_test::FakeCapture>(audio_test::dante_at(7), counts)};
    FakeConn conn;
    // Short times keep the timeout and ping tests quick, while the queue keeps its normal length.
    SoloOptions fast{.first_frame_timeout = 150ms, .ping_every = 20ms, .queue_frames = SOLO_QUEUE_FRAMES};

    void SetUp() override {
        ASSERT_TRUE(hub.set_patch("tone:1", "tone", "1", {}));
        // Index 42 lies outside the eight fake devices, so this card has a patch but never any
        // audio. The tests use it where audio frames would get in the way.
        ASSERT_TRUE(hub.set_patch("dead:1", "42", "1", {}));
    }
};

}  // namespace

TEST(SoloKey, ReadsTheCardKeyOrNothing) {
    EXPECT_EQ(solo_key(R"({"key":"1.2.3.4:1"})"), "1.2.3.4:1");
    // A key that is not a string, a document that is not an object, cut-off JSON and empty input
    // all give an empty key rather than an exception.
    EXPECT_EQ(solo_key(R"({"key": 5})"), "");
    EXPECT_EQ(solo_key(R"(["key"])"), "");
    EXPECT_EQ(solo_key("{\"key\":"), "");
    EXPECT_EQ(solo_key(""), "");
}

TEST(FrameQueue, AFullQueueDropsItsOldestFrames) {
    FrameQueue q(25);
    // Thirty frames into 25 places push out 0 to 4 and leave 5 to 29.
    for (int i = 0; i < 30; ++i) q.push(std::to_string(i));
    // Starts as true so that the check below proves that wait set it.
    bool closed = true;
    auto got = q.wait(0ms, closed);
    EXPECT_FALSE(closed);
    ASSERT_EQ(got.size(), 25u);
    EXPECT_EQ(got.front(), "5");
    EXPECT_EQ(got.back(), "29");
    EXPECT_EQ(q.dropped(), 5u);
    // The wait above emptied the queue, so the frame pushed after the close would be the only one
    // to show up if it were kept.
    q.close();
    q.push("late");
    EXPECT_TRUE(q.wait(0ms, closed).empty());
    EXPECT_TRUE(closed);
}

TEST_F(SoloStream, EndsWhenTheFirstFrameDoesNotComeInTime) {
    // Five bytes are the two header bytes and three of the four mask bytes. Neither connection
    // hangs up, so only the 150 ms limit can end the run.
    for (std::string sent : {std::string(), client_frame(R"({"key":"tone:1"})").substr(0, 5)}) {
        FakeConn c;
        c.send(sent);   // nothing, or a frame cut short
        run_solo_stream(hub, c.io(), fast);
        EXPECT_TRUE(c.frames().empty());
        EXPECT_TRUE(c.was_shut());
    }
    EXPECT_EQ(hub.running_sources(), 0u);
}

TEST_F(SoloStream, ACardWithoutPatchOrKeyGetsNoPatch) {
    // In turn: a key without a patch, text that is not JSON, and an object without a key. The
    // phone gets the same answer for each.
    for (std::string first : {client_frame(R"({"key":"nobody:1"})"), client_frame("hello"), client_frame("{}")}) {
        FakeConn c;
        c.send(first);
        run_solo_stream(hub, c.io(), fast);
        auto frames = c.frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].opcode, WS_TEXT);
        EXPECT_EQ(frames[0].payload, R"({"error": "no patch"})");
        EXPECT_EQ(frames[1].opcode, WS_CLOSE);   // and the stream says it ends
        // 0x03e8 is 1000, the code for a normal close, in big-endian order.
        EXPECT_EQ(frames[1].payload, std::string("\x03\xe8", 2));
    }
    FakeConn closing;   // a close frame first is answered with a close and nothing else
    closing.send(client_frame("", WS_CLOSE));
    run_solo_stream(hub, closing.io(), fast);
    auto frames = closing.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, WS_CLOSE);
}

TEST_F(SoloStream, TheToneArrivesAsConsecutive960ByteFramesAfterTheRate) {
    conn.send(client_frame(R"({"key":"tone:1"})"));
    std::thread stream([&] { run_solo_stream(hub, conn.io(), fast); });
    ASSERT_TRUE(conn.wait_for([](const auto& f) { return count(f, WS_BINARY) >= 5; }));
    EXPECT_EQ(hub.running_sources(), 1u);
    conn.send(client_frame("", WS_CLOSE));
    stream.join();

    auto frames = conn.frames();
    // The rate message and at least the five audio frames waited for.
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames[0].opcode, WS_TEXT);
    EXPECT_EQ(frames[0].payload, R"({"rate": 24000})");
    std::string pcm;
    for (const auto& f : frames)
        if (f.opcode == WS_BINARY) {
            // 960 bytes are 480 samples of 16 bits, or 20 ms at 24000 Hz.
            EXPECT_EQ(f.payload.size(), 960u);
            pcm += f.payload;
        }
    EXPECT_EQ(pcm, tone_pcm(0, pcm.size() / 2));   // no frame lost or repeated
    EXPECT_EQ(hub.running_sources(), 0u);          // the only listener left
}

TEST_F(SoloStream, APhonesPingIsAnsweredAndAnUnmaskedFrameEndsTheStream) {
    conn.send(client_frame(R"({"key":"dead:1"})"));
    std::thread stream([&] { run_solo_stream(hub, conn.io(), fast); });
    conn.send(client_frame("hello?", WS_PING));
    ASSERT_TRUE(conn.wait_for([](const auto& f) {
        return std::any_of(f.begin(), f.end(), [](const WsFrame& x) { return x.opcode == WS_PONG && x.payload == "hello?"; });
    }));
    // 0x02 gives a length of two with the mask bit clear, which a server must refuse from a
    // client.
    conn.send(std::string("\x81\x02hi", 4));   // not masked
    stream.join();
    auto frames = conn.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, WS_CLOSE);   // nothing after the close
    // 0x03ea is 1002, a protocol error.
    EXPECT_EQ(frames.back().payload, std::string("\x03\xea", 2));
    EXPECT_TRUE(conn.was_shut());
    EXPECT_EQ(hub.running_sources(), 0u);
}

TEST_F(SoloStream, ASilentSourceGetsPingsUntilAWriteFails) {
    std::atomic<int> pings{0};
    conn.before_write = [&](std::string_view bytes) {
        // The first three pings pass and the fourth is refused. Other writes go through, so the
        // rate message does not count.
        if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) == (0x80 | WS_PING)) return ++pings <= 3;
        return true;
    };
    conn.send(client_frame(R"({"key":"dead:1"})"));
    run_solo_stream(hub, conn.io(), fast);   // returns on the fourth ping
    auto frames = conn.frames();
    // The rate message and three pings. No close frame follows the refused write.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].payload, R"({"rate": 24000})");
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].opcode, WS_PING);
        EXPECT_EQ(frames[i].payload, "");
    }
    EXPECT_TRUE(conn.was_shut());
}

TEST_F(SoloStream, ASlowPhoneLosesTheOldestFramesAndHoldsNobodyUp) {
    std::atomic<int> other{0};
    // other is declared first, so it outlives the subscription whose callback counts into it.
    auto second = hub.subscribe("tone:1", [&](std::string_view) { ++other; });
    std::atomic<bool> held{false};
    conn.before_write = [&](std::string_view bytes) {
        // The first audio write stalls until the other listener has heard 40 frames more, which
        // came to this phone's queue too.
        if (static_cast<uint8_t>(bytes[0]) == (0x80 | WS_BINARY) && !held.exchange(true)) {
            const int before = other;
            // 40 is more than the 25 frames the queue holds, so by the time this write goes on the
            // oldest ones must have been dropped.
            EXPECT_TRUE(support::wait_until([&] { return other - before >= 40; }, 5s, 5ms)) << "the other listener kept hearing";
        }
        return true;
    };
    conn.send(client_frame(R"({"key":"tone:1"})"));
    std::thread stream([&] { run_solo_stream(hub, conn.io(), fast); });
    ASSERT_TRUE(conn.wait_for([](const auto& f) { return count(f, WS_BINARY) >= 40; }));
    conn.hang_up();
    stream.join();

    // The write after the stalled one carries what the queue kept: 25 frames, the newest.
    std::vector<size_t> audio_writes;   // frames in each write of audio, pings left out
    // One write may carry several frames, so each is parsed on its own to count them.
    for (const auto& w : conn.writes())
        if (static_cast<uint8_t>(w[0]) == (0x80 | WS_BINARY)) audio_writes.push_back(parse_frames(w).size());
    ASSERT_GE(audio_writes.size(), 2u);
    EXPECT_EQ(audio_writes[1], SOLO_QUEUE_FRAMES);
    EXPECT_EQ(hub.running_sources(), 1u);   // the other listener still holds the tone
}

TEST(SoloSocket, StreamsOverARealConnection) {
    support::TempDir dir;
    // The tone is generated without a capture device, so a hub with no capture system will do.
    AudioHub hub(dir.path(), make_no_capture_system());
    ASSERT_TRUE(hub.set_patch("tone:1", "tone", "1", {}));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    common::Fd server(fds[0]), phone(fds[1]);
    // The HTTP layer already read the first bytes of the phone's first frame.
    const std::string first = client_frame(R"({"key":"tone:1"})");
    // The stream must join the three bytes passed in here with the rest from the socket. Losing or
    // repeating a byte would garble the key, and no rate message would come.
    std::thread stream([&] { run_solo_stream(hub, solo_io_for_socket(server.get(), first.substr(0, 3))); });
    ASSERT_TRUE(common::write_all(phone.get(), first.substr(3), 1s));
    auto read_exact = [&](char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            // A socket may deliver fewer bytes than asked for, so the loop goes on until n are
            // there. Zero or less ends the read as failed.
            long r = common::read_within(phone.get(), buf + got, n - got, 3s);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    auto hello = ws_read_frame(read_exact);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->payload, R"({"rate": 24000})");
    auto audio = ws_read_frame(read_exact);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->opcode, WS_BINARY);
    EXPECT_EQ(audio->payload, tone_pcm(0, TONE_FRAME_SAMPLES));

    phone.reset();   // the phone goes away without a close frame
    // Returns only if the stream notices the closed socket by itself.
    stream.join();
    EXPECT_EQ(hub.running_sources(), 0u);
}
