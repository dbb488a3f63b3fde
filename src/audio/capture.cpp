/*
 * Produces 16-bit little-endian mono PCM, either computed from a sine or cut out of a device's
 * interleaved blocks. ToneProducer paces itself on the thread that calls run(), while
 * CaptureProducer asks the device for its rate and channel count once, at construction, and then
 * leaves delivery to the stream's callback. Its run() only watches the stream and must close it
 * before returning, because the callback uses the caller's sink by reference.
 */
#include "audio/capture.h"

#include "common/clock.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

namespace audio {

namespace {

constexpr auto CAPTURE_CHECK = std::chrono::milliseconds{100};

// lists() answers with empty lists rather than nullopt, so callers see a host without inputs and
// not a failed listing.
class NoCapture : public CaptureSystem {
public:
    bool supported() override { return false; }
    std::optional<DeviceLists> lists() override { return DeviceLists{}; }
    std::optional<DeviceInfo> device(int) override { return std::nullopt; }
    std::unique_ptr<CaptureStream> open(int, int, int, int, BlockCallback) override { return nullptr; }
};

void append_le16(std::string& out, int16_t v) {
    // Going through unsigned makes the shift bring in zeros: -2 becomes 0xfffe and goes out as fe
    // ff.
    auto u = static_cast<uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
}

}  // namespace

std::unique_ptr<CaptureSystem> make_no_capture_system() { return std::make_unique<NoCapture>(); }

int16_t tone_sample(uint64_t k) {
    double x = 2.0 * std::numbers::pi * TONE_HZ * static_cast<double>(k) / TONE_RATE;
    // A period is 24 samples: k = 6 gives 8000, k = 3 gives 5656 and k = 15 gives -5656.
    return static_cast<int16_t>(std::trunc(TONE_AMPLITUDE * std::sin(x)));
}

std::string tone_pcm(uint64_t first, size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) append_le16(out, tone_sample(first + i));
    return out;
}

std::string take_channel(const int16_t* interleaved, size_t frames, int channels, int channel) {
    std::string out;
    out.reserve(frames * 2);
    if (channels < 1 || channel < 0 || channel >= channels) return out;
    // With 2 channels and channel 1 this reads values 1, 3, 5 and so on.
    for (size_t i = 0; i < frames; ++i)
        append_le16(out, interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)]);
    return out;
}

void ToneProducer::run(std::stop_token stop, const FrameSink& deliver) {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t m = 0;; ++m) {
        if (!common::sleep_until_or_stop(stop, start + m * std::chrono::milliseconds{FRAME_MS})) return;
        // Frame 1 starts at sample 480, where frame 0 ended.
        deliver(tone_pcm(m * TONE_FRAME_SAMPLES, TONE_FRAME_SAMPLES));
    }
}

CaptureProducer::CaptureProducer(CaptureSystem& system, int device_index, int channel)
    : system_(system), index_(device_index) {
    auto info = system_.device(device_index);
    if (!info) return;
    known_ = true;
    if (info->default_rate >= 1) rate_ = static_cast<int>(info->default_rate);
    channels_ = std::max(1, info->max_input_channels);
    // Channel 3 of a 2-channel device gives min(2, 1) = 1, its last channel; 0 or less gives the
    // first.
    take_ = std::min(std::max(0, channel - 1), channels_ - 1);
}

void CaptureProducer::run(std::stop_token stop, const FrameSink& deliver) {
    if (!known_) return;
    const int channels = channels_;
    const int take = take_;
    // The block size follows the device's rate: 48000 Hz gives 960 frames, 44100 Hz gives 882.
    auto stream = system_.open(index_, channels, rate_, rate_ * FRAME_MS / 1000,
                               [&deliver, channels, take](const int16_t* block, size_t frames) {
                                   deliver(take_channel(block, frames, channels, take));
                               });
    if (!stream) return;
    while (stream->active()) {
        if (!common::sleep_until_or_stop(stop, std::chrono::steady_clock::now() + CAPTURE_CHECK)) break;
    }
    stream.reset();   // closes it before deliver goes out of scope
}

}  // namespace audio
