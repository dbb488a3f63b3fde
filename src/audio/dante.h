// Audio solo: a phone listens to one channel of one host input. The hub keeps the card →
// input patches (dante.json in the data folder) and runs one capture per soloed device channel,
// shared by all its listeners and torn down when the last one leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "audio/capture.h"
#include "common/json.h"
#include "common/mutex.h"

namespace audio {

inline constexpr std::string_view TONE_KEY = "tone";
inline constexpr std::string_view TONE_NAME = "Test tone (1 kHz)";
inline constexpr std::string_view PATCH_FILE = "dante.json";
constexpr size_t PATCH_NAME_MAX = 120;   // characters
constexpr size_t PATCH_KEY_MAX = 64;     // characters of a card key

// One input as the page lists it.
struct InputEntry {
    int index = 0;          // position in the device list
    std::string name;       // trimmed
    int channels = 1;
    int rate = 48000;       // default sample rate, Hz
};

// The inputs worth offering: capture devices with a real name, from one host API (Windows
// lists every input once per API), sorted by name ignoring case.
std::vector<InputEntry> pick_inputs(const DeviceLists& lists);

// The page's list: the test tone first, then the inputs.
Json inputs_json(const std::vector<InputEntry>& inputs);

// A patched device: an index at the time of patching, "tone", or other text as given.
using PatchDevice = std::variant<int, std::string>;

struct Patch {
    PatchDevice device;
    int channel = 1;     // 1-based
    std::string name;    // the device's name when patched, "" for none
};

using PatchMap = std::map<std::string, Patch>;   // card key → patch

std::string device_text(const PatchDevice& device);
bool is_tone(const PatchDevice& device);

// dante.json's content; entries that are not patch records are left out, and "+" in a name
// reads as a space.
PatchMap patches_from_json(const Json& value);
Json patches_to_json(const PatchMap& patches);

// The device to open: the first listed input carrying the patch's name (indexes drift when
// devices come and go), else the stored device.
PatchDevice resolve_patch(const Patch& patch, const std::vector<InputEntry>& inputs, bool capture_supported);

class AudioHub;

// One captured device channel (or a running tone) and its listeners.
// Threads: owns the thread that produces the frames; listeners run on it (or on the audio
// system's callback thread). Lock order: the hub's lock before this one, never the reverse.
class ChannelSource {
public:
    ChannelSource(std::unique_ptr<FrameProducer> producer, std::function<void(ChannelSource*)> on_empty);
    ~ChannelSource();   // stops the thread and waits for it
    ChannelSource(const ChannelSource&) = delete;
    ChannelSource& operator=(const ChannelSource&) = delete;

    int rate() const { return rate_; }
    // True from creation until the last listener leaves or the producer fails.
    bool running() const { return running_; }
    void start();
    // nullopt once the source has stopped.
    std::optional<uint64_t> add(const FrameSink& listener);
    // Removing the last listener stops the source and tells the hub, after this lock is released.
    void remove(uint64_t id);
    // The hub is going: stop now, wait for the thread, and never call the hub again.
    void _detach();

private:
    using Listeners = std::vector<std::pair<uint64_t, std::shared_ptr<const FrameSink>>>;
    void _run(std::stop_token stop);
    void _deliver(std::string_view pcm);

    // Set in the constructor, then constant.
    std::unique_ptr<FrameProducer> producer_;
    int rate_;
    // Guarded by mutex_. The listener list is replaced whole on every change, so a delivery
    // holds the lock only to copy one pointer.
    common::Mutex mutex_;
    std::function<void(ChannelSource*)> on_empty_ GUARDED_BY(mutex_);   // cleared when the hub goes
    std::shared_ptr<const Listeners> listeners_ GUARDED_BY(mutex_) = std::make_shared<Listeners>();
    uint64_t next_id_ GUARDED_BY(mutex_) = 1;

    std::atomic<bool> running_{true};   // cleared under mutex_ by remove(), or by the thread
    std::jthread thread_;
};

// A listener's place in a source; leaving is destroying it. It leaves the very source it
// joined, whatever happened to the card's patch since.
class Subscription {
public:
    Subscription(std::shared_ptr<ChannelSource> source, uint64_t id) : source_(std::move(source)), id_(id) {}
    Subscription(Subscription&& other) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { leave(); }

    int rate() const { return source_ ? source_->rate() : 0; }
    void leave();

private:
    std::shared_ptr<ChannelSource> source_;
    uint64_t id_ = 0;
};

// Threads: every public call is safe from any thread. The hub lock guards the patch map and the
// source map and is taken before any source's lock.
class AudioHub {
public:
    AudioHub(std::filesystem::path data_folder, std::unique_ptr<CaptureSystem> system);
    ~AudioHub();   // stops every source; a Subscription left over then only leaves quietly
    AudioHub(const AudioHub&) = delete;
    AudioHub& operator=(const AudioHub&) = delete;

    // The picked inputs, without the tone; empty without capture support or when listing fails.
    std::vector<InputEntry> list_inputs();
    // GET /audio/devices: {"available": true, "inputs": [tone, inputs...]}.
    Json devices_answer();

    // POST /audio/patch with the query's raw values (nullopt for an absent one). A device that
    // is absent, "" or "none" removes the patch. False, with nothing changed, for an empty key
    // or a channel that is not a number. The map is saved at once; a map its file cannot keep
    // is not changed, and common::WriteError says why.
    bool set_patch(std::string_view key, std::optional<std::string_view> device,
                   std::optional<std::string_view> channel, std::optional<std::string_view> name);
    PatchMap patch_map();
    Json patches_json();
    // Reads dante.json again (a show file has just written it).
    void reload();

    // Joins the card's source, starting it when needed; nullopt when the card has no patch.
    // The listener may be called once more after its Subscription is gone, so it must own what
    // it touches.
    std::optional<Subscription> subscribe(std::string_view card_key, FrameSink listener);

    size_t running_sources();

private:
    using SourceKey = std::pair<std::string, int>;   // (device as text, channel)
    std::unique_ptr<FrameProducer> _producer(const PatchDevice& device, int channel);
    void _source_empty(ChannelSource* source);
    bool _save() REQUIRES(mutex_);

    // Set in the constructor, then constant. The system outlives the sources below.
    std::filesystem::path file_;
    std::unique_ptr<CaptureSystem> system_;
    // Guarded by mutex_.
    common::Mutex mutex_;
    PatchMap patches_ GUARDED_BY(mutex_);
    std::map<SourceKey, std::shared_ptr<ChannelSource>> sources_ GUARDED_BY(mutex_);
};

// The solo feature of one server: the hub, made on first use with the data folder. When
// making it fails, the feature answers as if there were no hub and tries again on the next use.
// Threads: every call is safe from any thread.
class AudioSolo {
public:
    using SystemFactory = std::function<std::unique_ptr<CaptureSystem>()>;
    // The default factory starts PortAudio.
    explicit AudioSolo(std::filesystem::path data_folder, SystemFactory make_system = {});

    // Always true: the test tone needs no audio hardware. The live status's `audio`.
    static bool available() { return true; }
    // The hub, or nullptr when it cannot be made now. Stays valid for the life of this object.
    AudioHub* hub();
    // The live status's `patches`: every patch, {} without a hub.
    Json patches();
    // A show file has rewritten dante.json: a hub that exists reads it again (one made later
    // reads it anyway).
    void reload();

private:
    std::filesystem::path data_folder_;
    SystemFactory make_system_;
    common::Mutex mutex_;
    std::unique_ptr<AudioHub> hub_ GUARDED_BY(mutex_);
};

}  // namespace audio
