// The capture path end to end: a user-mode sound server plays a known sine into a null sink,
// PortAudio records its monitor through ALSA's pulse plugin, and a phone on a socket receives
// that sine through the solo stream.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/portaudio_capture.h"
#include "audio/solo_stream.h"
#include "audio/websocket.h"
#include "common/net.h"
#include "common/subprocess.h"
#include "support/temp_dir.h"

using namespace audio;
using namespace std::chrono_literals;

namespace {

constexpr double SIGNAL_HZ = 440;
constexpr double SIGNAL_AMPLITUDE = 0.25;   // of full scale

const std::string SOUND_SERVER = std::string(CUELARK_SOURCE_DIR) + "/scripts/test-sound-server";

std::string masked_text(std::string_view payload) {
    std::string out{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size()), 9, 8, 7, 6};
    const char mask[4] = {9, 8, 7, 6};
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = common::run_program({SOUND_SERVER, "start", sound_dir.path().string(),
                                            std::to_string(SIGNAL_HZ), std::to_string(SIGNAL_AMPLITUDE)},
                                           {.limit = 20s});
        if (!started.ok()) GTEST_SKIP() << "no sound server on this machine: " << started.output;
        running = true;
        // PortAudio's ALSA pulse plugin finds the server here; set before PortAudio starts.
        ::setenv("PULSE_SERVER", ("unix:" + (sound_dir.path() / "native").string()).c_str(), 1);
    }
    void TearDown() override {
        if (running) common::run_program({SOUND_SERVER, "stop", sound_dir.path().string()});
    }

    support::TempDir sound_dir, data_dir;
    bool running = false;
};

}  // namespace

TEST_F(PulseCapture, ASoloOfTheMonitorCarriesTheKnownSine) {
    AudioHub hub(data_dir.path(), make_portaudio_system());
    std::optional<InputEntry> pulse;
    for (const auto& in : hub.list_inputs())
        if (in.name == "pulse") pulse = in;
    if (!pulse) GTEST_SKIP() << "PortAudio lists no pulse input (ALSA's pulse plugin missing)";
    ASSERT_TRUE(hub.set_patch("10.0.0.5:1", std::to_string(pulse->index), "1", {}));
    EXPECT_EQ(hub.patch_map().at("10.0.0.5:1").name, "pulse");

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    common::Fd server(fds[0]), phone(fds[1]);
    std::thread stream([&] { run_solo_stream(hub, solo_io_for_socket(server.get())); });
    ASSERT_TRUE(common::write_all(phone.get(), masked_text(R"({"key":"10.0.0.5:1"})"), 1s));
    auto read_exact = [&](char* buf, size_t n) {
        for (size_t got = 0; got < n;) {
            long r = common::read_within(phone.get(), buf + got, n - got, 5s);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };

    auto hello = ws_read_frame(read_exact);
    ASSERT_TRUE(hello);
    Json rate_msg = common::parse_json(hello->payload);
    ASSERT_TRUE(rate_msg.contains("rate")) << hello->payload;
    const int rate = rate_msg["rate"].get<int>();
    EXPECT_EQ(rate, pulse->rate);

    // Skip the first half second (the stream settling), then keep one and a half seconds.
    std::vector<int16_t> samples;
    size_t skip = static_cast<size_t>(rate) / 2, keep = static_cast<size_t>(rate) * 3 / 2;
    auto until = std::chrono::steady_clock::now() + 15s;
    while (samples.size() < keep && std::chrono::steady_clock::now() < until) {
        auto frame = ws_read_frame(read_exact);
        ASSERT_TRUE(frame);
        if (frame->opcode != WS_BINARY) continue;
        EXPECT_EQ(frame->payload.size(), static_cast<size_t>(rate * FRAME_MS / 1000) * 2);
        for (size_t i = 0; i + 1 < frame->payload.size(); i += 2) {
            auto s = static_cast<int16_t>(static_cast<uint8_t>(frame->payload[i]) |
                                          static_cast<uint8_t>(frame->payload[i + 1]) << 8);
            if (skip > 0) --skip;
            else samples.push_back(s);
        }
    }
    phone.reset();
    stream.join();
    EXPECT_EQ(hub.running_sources(), 0u);   // the capture closed with its only listener
    ASSERT_GE(samples.size(), keep) << "the capture delivered too little audio";

    // A loaded machine can starve the feed, which leaves gaps of silence; medians over whole
    // cycles (rising crossing to rising crossing, with hysteresis) see through a few of them.
    const int band = static_cast<int>(SIGNAL_AMPLITUDE * 32768 / 4);
    std::vector<double> periods, peaks;
    std::optional<size_t> last_rise;
    bool high = samples[0] > 0;
    int peak = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        int s = samples[i];
        peak = std::max(peak, std::abs(s));
        if (!high && s > band) {
            high = true;
            if (last_rise) {
                periods.push_back(static_cast<double>(i - *last_rise));
                peaks.push_back(peak);
            }
            last_rise = i;
            peak = 0;
        } else if (high && s < -band) {
            high = false;
        }
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double expected_cycles = SIGNAL_HZ * static_cast<double>(samples.size()) / rate;
    ASSERT_GE(static_cast<double>(periods.size()), expected_cycles / 2) << "the signal is mostly missing";
    // The mean of the cycles near the median: one cycle is a whole number of samples, a mean of
    // many is not.
    const double typical = median(periods);
    double sum = 0;
    size_t n = 0;
    for (double p : periods)
        if (p < typical * 1.2 && p > typical * 0.8) sum += p, ++n;
    double freq = rate / (sum / static_cast<double>(n));
    double amplitude = median(peaks) / 32768.0;
    RecordProperty("frequency_hz", std::to_string(freq));
    RecordProperty("amplitude", std::to_string(amplitude));
    RecordProperty("cycles", std::to_string(periods.size()) + " of " + std::to_string(expected_cycles));
    EXPECT_NEAR(freq, SIGNAL_HZ, 5.0);
    EXPECT_NEAR(amplitude, SIGNAL_AMPLITUDE, 0.02);
}
