#include "audio/portaudio_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <mutex>

#include "common/log.h"
#include "common/mutex.h"

namespace audio {

namespace {

// The sound library loads its plugins on start and when a stream opens, and some of them never
// free what they allocate then; under the leak checker those allocations are not ours to report.
#if defined(__SANITIZE_ADDRESS__)
using SoundLibraryAllocations = __lsan::ScopedDisabler;
#else
struct SoundLibraryAllocations {};
#endif

PaError initialize() {
    [[maybe_unused]] SoundLibraryAllocations quiet;
    return Pa_Initialize();
}

class PortAudioSystem;

// Listing devices probes every ALSA definition and the JACK server; the libraries print each
// failed probe to standard error, which on a host without those devices is every time.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void quiet_probes() {
    snd_lib_error_set_handler(&quiet_alsa);
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
}

// Threads: PortAudio calls its callback on its own thread; everything else goes through the
// system's mutex, as PortAudio's calls are not safe from several threads at once.
class PortAudioStream : public CaptureStream {
public:
    PortAudioStream(PortAudioSystem& system, BlockCallback on_block)
        : system_(system), on_block_(std::move(on_block)) {}
    ~PortAudioStream() override;
    bool active() override;

    static int _callback(const void* input, void*, unsigned long frames,
                         const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
        if (input) static_cast<PortAudioStream*>(self)->on_block_(static_cast<const int16_t*>(input), frames);
        return paContinue;
    }

    PortAudioSystem& system_;
    BlockCallback on_block_;
    PaStream* stream_ = nullptr;
};

class PortAudioSystem : public CaptureSystem {
public:
    PortAudioSystem() {
        quiet_probes();
        PaError err = initialize();
        started_ = err == paNoError;
        if (!started_) common::log_line("[Audio]", std::string("PortAudio did not start: ") + Pa_GetErrorText(err));
    }
    ~PortAudioSystem() override {
        if (started_) Pa_Terminate();
    }

    // Under the lock: a device listing restarts PortAudio and sets started_ again.
    bool supported() override {
        std::lock_guard lock(mutex_);
        return started_;
    }

    std::optional<DeviceLists> lists() override {
        std::lock_guard lock(mutex_);
        if (!started_) return std::nullopt;
        if (open_streams_ == 0) {
            // Only a fresh start sees devices added or removed since the last one.
            Pa_Terminate();
            started_ = initialize() == paNoError;
            if (!started_) return std::nullopt;
        }
        DeviceLists out;
        int apis = Pa_GetHostApiCount();
        int devices = Pa_GetDeviceCount();
        if (apis < 0 || devices < 0) return std::nullopt;
        for (int i = 0; i < apis; ++i) {
            const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
            out.apis.push_back({info && info->name ? info->name : ""});
        }
        for (int i = 0; i < devices; ++i) out.devices.push_back(_info(i).value_or(DeviceInfo{}));
        return out;
    }

    std::optional<DeviceInfo> device(int index) override {
        std::lock_guard lock(mutex_);
        if (!started_) return std::nullopt;
        return _info(index);
    }

    std::unique_ptr<CaptureStream> open(int index, int channels, int rate_hz, int frames_per_block,
                                        BlockCallback on_block) override {
        std::lock_guard lock(mutex_);
        if (!started_ || index < 0 || index >= Pa_GetDeviceCount()) return nullptr;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (!info) return nullptr;
        PaStreamParameters in{};
        in.device = index;
        in.channelCount = channels;
        in.sampleFormat = paInt16;
        in.suggestedLatency = info->defaultLowInputLatency;
        auto stream = std::make_unique<PortAudioStream>(*this, std::move(on_block));
        [[maybe_unused]] SoundLibraryAllocations quiet;
        PaError err = Pa_OpenStream(&stream->stream_, &in, nullptr, rate_hz,
                                    static_cast<unsigned long>(frames_per_block), paNoFlag,
                                    &PortAudioStream::_callback, stream.get());
        if (err != paNoError) {
            common::log_line("[Audio]", std::string("cannot open input: ") + Pa_GetErrorText(err));
            return nullptr;
        }
        err = Pa_StartStream(stream->stream_);
        if (err != paNoError) {
            common::log_line("[Audio]", std::string("cannot start input: ") + Pa_GetErrorText(err));
            Pa_CloseStream(stream->stream_);
            return nullptr;
        }
        ++open_streams_;
        return stream;
    }

    bool _active(PaStream* s) {
        std::lock_guard lock(mutex_);
        return Pa_IsStreamActive(s) == 1;
    }

    void _close(PaStream* s) {
        std::lock_guard lock(mutex_);
        Pa_StopStream(s);
        Pa_CloseStream(s);
        --open_streams_;
    }

private:
    std::optional<DeviceInfo> _info(int index) REQUIRES(mutex_) {
        if (index < 0 || index >= Pa_GetDeviceCount()) return std::nullopt;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (!info) return std::nullopt;
        return DeviceInfo{info->name ? info->name : "", info->hostApi, info->maxInputChannels,
                          info->defaultSampleRate};
    }

    common::Mutex mutex_;
    bool started_ GUARDED_BY(mutex_) = false;
    int open_streams_ GUARDED_BY(mutex_) = 0;
};

PortAudioStream::~PortAudioStream() {
    if (stream_) system_._close(stream_);
}

bool PortAudioStream::active() { return system_._active(stream_); }

}  // namespace

std::unique_ptr<CaptureSystem> make_portaudio_system() { return std::make_unique<PortAudioSystem>(); }

}  // namespace audio
