// What the audio hub captures from: the host's input devices behind a small interface (the
// real one over PortAudio, fakes in tests), the 1-kHz test tone, and the producers that turn
// either into 20-ms PCM frames on a source's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

constexpr int FRAME_MS = 20;
constexpr int TONE_RATE = 24000;
constexpr int TONE_HZ = 1000;
constexpr int TONE_AMPLITUDE = 8000;
constexpr size_t TONE_FRAME_SAMPLES = TONE_RATE * FRAME_MS / 1000;   // 480 samples, 960 bytes
constexpr int FALLBACK_RATE = 24000;   // a device whose rate cannot be queried

struct HostApi {
    std::string name;   // "Windows WASAPI", "ALSA"
};

struct DeviceInfo {
    std::string name;
    int host_api = -1;            // index into the host-API list
    int max_input_channels = 0;   // 0 for an output-only device
    double default_rate = 0;      // Hz; 0 when the system does not say
};

struct DeviceLists {
    std::vector<HostApi> apis;
    std::vector<DeviceInfo> devices;   // a device's index is its position here
};

// Interleaved signed 16-bit samples: frames × channels values.
using BlockCallback = std::function<void(const int16_t* interleaved, size_t frames)>;

// An open input stream; closing it is destroying it.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // False once the stream has stopped on its own (device gone, driver error).
    virtual bool active() = 0;
};

// The host's audio inputs. Threads: every call is safe from any thread; the block callback runs
// on the audio system's own thread.
class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    // False when the host has no capture library or it failed to start.
    virtual bool supported() = 0;
    // The current lists; nullopt when listing failed.
    virtual std::optional<DeviceLists> lists() = 0;
    virtual std::optional<DeviceInfo> device(int index) = 0;
    // Starts capture of channels interleaved channels at rate_hz in blocks of frames_per_block
    // frames; nullptr when the device cannot be opened.
    virtual std::unique_ptr<CaptureStream> open(int index, int channels, int rate_hz,
                                                int frames_per_block, BlockCallback on_block) = 0;
};

// A system with no inputs at all: every source plays the tone.
std::unique_ptr<CaptureSystem> make_no_capture_system();

// Sample k of the test tone: 8000 × sin(2π × 1000 × k / 24000), truncated toward zero.
int16_t tone_sample(uint64_t k);

// count tone samples from sample first on, as 16-bit little-endian bytes.
std::string tone_pcm(uint64_t first, size_t count);

// Samples of one channel (0-based, inside 0..channels-1) out of an interleaved block, as
// 16-bit little-endian bytes.
std::string take_channel(const int16_t* interleaved, size_t frames, int channels, int channel);

// Where frames come from. run() delivers frames on the calling thread until stop is requested
// or the producer fails; it then returns.
using FrameSink = std::function<void(std::string_view pcm)>;

class FrameProducer {
public:
    virtual ~FrameProducer() = default;
    virtual int rate() const = 0;
    virtual void run(std::stop_token stop, const FrameSink& deliver) = 0;
};

// The test tone, released on an absolute schedule: frame m at start + m × 20 ms, so timing does
// not drift; a late frame is followed by the next at once. The phase carries on across frames.
class ToneProducer : public FrameProducer {
public:
    int rate() const override { return TONE_RATE; }
    void run(std::stop_token stop, const FrameSink& deliver) override;
};

// One channel (1-based; out of range falls back to the nearest existing one) of a device,
// captured with all its channels at its default rate in 20-ms blocks. Opening or running
// errors end run() silently.
class CaptureProducer : public FrameProducer {
public:
    CaptureProducer(CaptureSystem& system, int device_index, int channel);
    int rate() const override { return rate_; }
    void run(std::stop_token stop, const FrameSink& deliver) override;

private:
    CaptureSystem& system_;
    int index_;
    bool known_ = false;   // the device answered its query
    int rate_ = FALLBACK_RATE;
    int channels_ = 1;
    int take_ = 0;         // 0-based channel taken
};

}  // namespace audio
