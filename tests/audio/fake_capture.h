// A capture system with made-up devices: each open stream sends interleaved blocks in which
// channel c of frame i holds (c + 1) * 1000 + i % 1000, from its own thread, until closed.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture.h"

namespace audio_test {

// The fields are atomic because a test may read them while streams open and close on other
// threads. FakeCapture and its streams hold references to this struct, so it must outlive them.
// last_index stays -1 until an open succeeds.
struct FakeCaptureCounts {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> last_index{-1};
    std::atomic<int> last_channels{0};
};

class FakeStream : public audio::CaptureStream {
public:
    // The thread starts inside the initializer list. Its lambda keeps its own copies of the sizes
    // and owns the callback, so it never touches the half-built object.
    FakeStream(FakeCaptureCounts& counts, int channels, int frames, audio::BlockCallback cb)
        : counts_(counts), thread_([channels, frames, cb = std::move(cb)](std::stop_token stop) {
              std::vector<int16_t> block(static_cast<size_t>(channels * frames));
              while (!stop.stop_requested()) {
                  // With two channels, frame 0 holds 1000 and 2000, and frame 999 holds 1999 and
                  // 2999. The count restarts with each block, so all blocks of a stream are
                  // identical. Channel index 32 would need 33000, which wraps to -32536 in 16
                  // bits.
                  for (int i = 0; i < frames; ++i)
                      for (int c = 0; c < channels; ++c)
                          block[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>((c + 1) * 1000 + i % 1000);
                  cb(block.data(), static_cast<size_t>(frames));
                  std::this_thread::sleep_for(std::chrono::milliseconds{5});
              }
          }) {}
    // The join comes before the count, so a raised closed means the last callback has returned.
    // The callback must not destroy its own stream, as a thread cannot join itself.
    ~FakeStream() override {
        thread_.request_stop();
        thread_.join();
        ++counts_.closed;
    }
    bool active() override { return true; }

private:
    FakeCaptureCounts& counts_;
    std::jthread thread_;
};

class FakeCapture : public audio::CaptureSystem {
public:
    FakeCapture(audio::DeviceLists lists, FakeCaptureCounts& counts) : lists_(std::move(lists)), counts_(counts) {}

    bool supported() override { return true; }
    std::optional<audio::DeviceLists> lists() override { return lists_; }
    std::optional<audio::DeviceInfo> device(int index) override {
        if (index < 0 || index >= static_cast<int>(lists_.devices.size())) return std::nullopt;
        return lists_.devices[static_cast<size_t>(index)];
    }
    std::unique_ptr<audio::CaptureStream> open(int index, int channels, int rate_hz, int frames_per_block,
                                               audio::BlockCallback on_block) override {
        // A bad index leaves the counts untouched, so opened counts successful opens only.
        if (!device(index)) return nullptr;
        ++counts_.opened;
        counts_.last_index = index;
        counts_.last_channels = channels;
        return std::make_unique<FakeStream>(counts_, channels, frames_per_block, std::move(on_block));
    }

private:
    audio::DeviceLists lists_;
    FakeCaptureCounts& counts_;
};

// One ALSA API; a 64-channel "Dante Virtual Soundcard" at index 7, other slots output-only.
inline audio::DeviceLists dante_at(int index, int slots = 8) {
    // index must lie below slots, because the soundcard replaces one of the speakers already in
    // the list.
    audio::DeviceLists lists;
    lists.apis = {{"ALSA"}};
    for (int i = 0; i < slots; ++i) lists.devices.push_back({"Speakers " + std::to_string(i), 0, 0, 48000});
    lists.devices[static_cast<size_t>(index)] = {"Dante Virtual Soundcard", 0, 64, 48000};
    return lists;
}

}  // namespace audio_test
