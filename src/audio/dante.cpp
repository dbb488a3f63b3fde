/*
 * Maps cards to audio inputs and streams each input once to however many listeners want it. The
 * hub keeps the patches in memory and in a settings file; a subscription looks up the card's
 * patch, finds the device again by name, and joins or starts the source for that device and
 * channel. A source runs one producer on its own thread and hands each frame to its listeners, and
 * the last one to leave stops it. Locks are taken hub first, then source, so a source calls back
 * into the hub only after releasing its own lock. The sound library starts on first real use.
 */
#include "audio/dante.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>

#include "audio/portaudio_capture.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace audio {

namespace {

constexpr std::string_view NOT_FOUND_SUFFIX = "(not found)";
constexpr std::string_view PREFERRED_APIS[] = {"Windows WASAPI",      "Core Audio",     "ALSA",
                                                "Windows DirectSound", "Windows WDM-KS", "MME"};
// Lower case, because they are searched for as substrings of a lowered name: "Microsoft Sound
// Mapper - Input" is caught by "sound mapper".
constexpr std::string_view PSEUDO_INPUTS[] = {"sound mapper", "primary sound capture", "microsoft sound"};

bool acceptable_name(std::string_view name) {
    std::string lower = common::to_lower_ascii(common::trim(name));
    if (lower.empty()) return false;
    for (auto pseudo : PSEUDO_INPUTS)
        if (lower.find(pseudo) != std::string::npos) return false;
    return true;
}

// A whole decimal number (sign allowed), nothing else.
std::optional<int> parse_int(std::string_view text) {
    int v = 0;
    // from_chars takes a minus but no plus, and stops at the first other character. "12" gives 12,
    // while "12x", "+3" and a number too large for int all give nullopt.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The device as an index when it is one (an all-digit text counts).
std::optional<int> device_index(const PatchDevice& device) {
    if (auto* i = std::get_if<int>(&device)) return *i;
    const auto& text = std::get<std::string>(device);
    // Signed text such as "-1" fails the digit test and so names no index; digits that overflow
    // int give nullopt too.
    return all_digits(text) ? parse_int(text) : std::nullopt;
}

// Drops one trailing "(not found)" in any case, so a label shown for a missing device is stored as
// the bare device name: " Stage 1 (Not Found) " becomes "Stage 1". The length limit is applied
// last, after the suffix has gone.
std::string clean_patch_name(std::string name) {
    name = common::trim(name);
    if (name.size() >= NOT_FOUND_SUFFIX.size() &&
        common::to_lower_ascii(name.substr(name.size() - NOT_FOUND_SUFFIX.size())) == NOT_FOUND_SUFFIX)
        name = common::trim(name.substr(0, name.size() - NOT_FOUND_SUFFIX.size()));
    return common::cut_chars(name, PATCH_NAME_MAX);
}

}  // namespace

// Lists the inputs of one host API only, since the same hardware can appear under several. With
// MME at 0 and Windows WASAPI at 2 both having inputs, WASAPI is chosen because it comes earlier
// in PREFERRED_APIS, whatever its index.
std::vector<InputEntry> pick_inputs(const DeviceLists& lists) {
    std::vector<int> candidates;   // APIs with an acceptable input, ascending
    for (const auto& d : lists.devices)
        if (d.max_input_channels > 0 && acceptable_name(d.name) && d.host_api >= 0 &&
            std::find(candidates.begin(), candidates.end(), d.host_api) == candidates.end())
            candidates.push_back(d.host_api);
    // The binary search below needs this order, and the fallback takes the front as the lowest API
    // index.
    std::sort(candidates.begin(), candidates.end());

    std::optional<int> chosen;
    for (auto wanted : PREFERRED_APIS) {
        for (size_t i = 0; i < lists.apis.size() && !chosen; ++i)
            if (lists.apis[i].name == wanted) {
                // The first API of that name; it counts only when it has inputs.
                if (std::binary_search(candidates.begin(), candidates.end(), static_cast<int>(i)))
                    chosen = static_cast<int>(i);
                // Leaves only the inner loop; a preferred API without inputs lets the next
                // preferred name have its turn.
                break;
            }
        if (chosen) break;
    }
    if (!chosen && !candidates.empty()) chosen = candidates.front();

    std::vector<InputEntry> out;
    for (size_t i = 0; i < lists.devices.size(); ++i) {
        const auto& d = lists.devices[i];
        if (d.max_input_channels <= 0 || !acceptable_name(d.name)) continue;
        // Without a chosen API, which happens when the usable devices all have a negative
        // host_api, nothing is filtered out here.
        if (chosen && d.host_api != *chosen) continue;
        // A rate below 1, such as the 0 of a system that does not say, is listed as 48000.
        int rate = d.default_rate >= 1 ? static_cast<int>(d.default_rate) : 48000;
        // The index is the position in the full device list, not in this filtered one, because
        // opening a device needs the former.
        out.push_back({static_cast<int>(i), common::trim(d.name), std::max(1, d.max_input_channels), rate});
    }
    // Stable, so devices whose names differ only in case keep their device order.
    std::stable_sort(out.begin(), out.end(), [](const InputEntry& a, const InputEntry& b) {
        return common::to_lower_ascii(a.name) < common::to_lower_ascii(b.name);
    });
    return out;
}

// The tone always comes first, so the list has a choice even when the host has no inputs.
Json inputs_json(const std::vector<InputEntry>& inputs) {
    Json list = Json::array();
    list.push_back({{"index", TONE_KEY}, {"name", TONE_NAME}, {"channels", 1}, {"rate", TONE_RATE}});
    for (const auto& in : inputs)
        list.push_back({{"index", in.index}, {"name", in.name}, {"channels", in.channels}, {"rate", in.rate}});
    return list;
}

std::string device_text(const PatchDevice& device) {
    if (auto* i = std::get_if<int>(&device)) return std::to_string(*i);
    return std::get<std::string>(device);
}

bool is_tone(const PatchDevice& device) {
    auto* text = std::get_if<std::string>(&device);
    return text && *text == TONE_KEY;
}

// Reads leniently: a record without a usable device is skipped, a bad channel or name keeps the
// default of Patch, and a value that is no object gives an empty map. One bad record does not cost
// the others.
PatchMap patches_from_json(const Json& value) {
    PatchMap out;
    if (!value.is_object()) return out;
    for (const auto& [key, rec] : value.items()) {
        if (!rec.is_object()) continue;
        Patch p;
        auto dev = rec.find("device");
        if (dev == rec.end()) continue;
        // The range is checked on 64 bits before narrowing, so an oversized number is rejected
        // rather than wrapped to some other device.
        if (dev->is_number_integer() && dev->get<int64_t>() >= INT32_MIN && dev->get<int64_t>() <= INT32_MAX)
            p.device = dev->get<int>();
        else if (dev->is_string())
            p.device = dev->get<std::string>();
        else
            continue;
        auto ch = rec.find("channel");
        if (ch != rec.end() && ch->is_number_integer() && ch->get<int64_t>() >= INT32_MIN &&
            ch->get<int64_t>() <= INT32_MAX)
            p.channel = ch->get<int>();
        auto name = rec.find("name");
        if (name != rec.end() && name->is_string()) {
            p.name = name->get<std::string>();
            std::replace(p.name.begin(), p.name.end(), '+', ' ');
        }
        out[key] = std::move(p);
    }
    return out;
}

Json patches_to_json(const PatchMap& patches) {
    Json out = Json::object();
    for (const auto& [key, p] : patches) {
        Json rec = Json::object();
        if (auto* i = std::get_if<int>(&p.device))
            rec["device"] = *i;
        else
            rec["device"] = std::get<std::string>(p.device);
        rec["channel"] = p.channel;
        // An empty name is left out; reading the record back gives the same empty name.
        if (!p.name.empty()) rec["name"] = p.name;
        out[key] = std::move(rec);
    }
    return out;
}

// Device indexes can shift when hardware comes or goes, so the saved name wins: a patch for index
// 3 named "Stage" yields 5 if "Stage" is now at 5. With no match the stored device is kept, and of
// two equal names the first listed is taken.
PatchDevice resolve_patch(const Patch& patch, const std::vector<InputEntry>& inputs, bool capture_supported) {
    if (!patch.name.empty() && !is_tone(patch.device) && capture_supported)
        for (const auto& in : inputs)
            if (in.name == patch.name) return in.index;
    return patch.device;
}

// --- ChannelSource ---

ChannelSource::ChannelSource(std::unique_ptr<FrameProducer> producer, std::function<void(ChannelSource*)> on_empty)
    : producer_(std::move(producer)), rate_(producer_->rate()), on_empty_(std::move(on_empty)) {}

// Waits for the producer to return, so the last reference must not be dropped on the source's own
// thread.
ChannelSource::~ChannelSource() {
    running_ = false;
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

// Called after the first add, so that the first frame already finds a listener.
void ChannelSource::start() {
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
}

std::optional<uint64_t> ChannelSource::add(const FrameSink& listener) {
    std::lock_guard lock(mutex_);
    if (!running_) return std::nullopt;   // stopping: the caller starts a fresh source
    // The list is copied, changed and swapped in, never edited in place, because _deliver may be
    // walking the old one without the lock.
    auto next = std::make_shared<Listeners>(*listeners_);
    uint64_t id = next_id_++;
    next->emplace_back(id, std::make_shared<const FrameSink>(listener));
    listeners_ = std::move(next);
    return id;
}

// An unknown id is ignored. A frame already being delivered uses the earlier list, so the listener
// may still be called once after this returns.
void ChannelSource::remove(uint64_t id) {
    std::function<void(ChannelSource*)> notify;
    {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Listeners>(*listeners_);
        auto it = std::find_if(next->begin(), next->end(), [id](const auto& l) { return l.first == id; });
        if (it == next->end()) return;
        next->erase(it);
        bool last = next->empty();
        listeners_ = std::move(next);
        if (last) {
            // Set under the same lock that add takes: a listener either joins before this and
            // keeps the source alive, or is refused and gets a new one.
            running_ = false;
            thread_.request_stop();
            notify = on_empty_;
        }
    }
    // Called after the lock is released, because the hub takes its own lock here and subscribe
    // takes the two in the opposite order.
    if (notify) notify(this);
}

// Ends the thread while subscriptions may still hold the object. Clearing on_empty_ first keeps a
// later remove from calling a hub that has gone.
void ChannelSource::_detach() {
    {
        std::lock_guard lock(mutex_);
        on_empty_ = nullptr;
        running_ = false;
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void ChannelSource::_run(std::stop_token stop) {
    try {
        producer_->run(stop, [this](std::string_view pcm) { _deliver(pcm); });
    } catch (const std::exception& e) {
        common::log_line("[Audio]", std::string("source stopped: ") + e.what());
    }
    // Reached on a stop, a failure or a plain return of the producer; from then on add refuses,
    // and the next subscribe replaces the source.
    running_ = false;
}

// Listeners run outside the lock, so a slow one does not block add or remove, and a listener may
// itself leave. They run one after another on the source's thread, so a slow one does delay the
// next frame.
void ChannelSource::_deliver(std::string_view pcm) {
    std::shared_ptr<const Listeners> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = listeners_;
    }
    for (const auto& [id, listener] : *snapshot) {
        try {
            (*listener)(pcm);
        } catch (...) {
            // One failing listener must not silence the others.
        }
    }
}

// --- Subscription ---

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The old subscription is left before the new one is taken over; otherwise its listener
        // would stay registered with no id to remove it by.
        leave();
        source_ = std::move(other.source_);
        id_ = other.id_;
    }
    return *this;
}

void Subscription::leave() {
    if (!source_) return;
    // Moving the pointer out makes a second leave do nothing, and the local keeps the source alive
    // until remove has returned.
    auto source = std::move(source_);
    source->remove(id_);
    // The last reference may go here, which waits for the source's thread: no lock is held.
}

// --- AudioHub ---

AudioHub::AudioHub(std::filesystem::path data_folder, std::unique_ptr<CaptureSystem> system)
    : file_(std::move(data_folder) / PATCH_FILE), system_(std::move(system)) {
    if (!system_) system_ = make_no_capture_system();
    patches_ = patches_from_json(common::read_settings(file_));
}

AudioHub::~AudioHub() {
    std::map<SourceKey, std::shared_ptr<ChannelSource>> sources;
    {
        std::lock_guard lock(mutex_);
        // The map is emptied under the lock but the threads are joined outside it, since a
        // source's thread could be waiting for this lock.
        sources.swap(sources_);
    }
    // A listener still streaming at shutdown keeps its source object, but not its thread or
    // stream: those end here, before the capture system goes.
    for (auto& [key, source] : sources) source->_detach();
}

// Takes no hub lock, as set_patch and subscribe call it while holding mutex_. Failed listing and
// missing support both give an empty list.
std::vector<InputEntry> AudioHub::list_inputs() {
    if (!system_->supported()) return {};
    auto lists = system_->lists();
    return lists ? pick_inputs(*lists) : std::vector<InputEntry>{};
}

Json AudioHub::devices_answer() {
    Json out = Json::object();
    out["available"] = AudioSolo::available();
    out["inputs"] = inputs_json(list_inputs());
    return out;
}

// Returns false, with nothing changed, for an empty key or a channel that is not a whole number; a
// failed write throws instead.
bool AudioHub::set_patch(std::string_view key_in, std::optional<std::string_view> device,
                         std::optional<std::string_view> channel, std::optional<std::string_view> name) {
    std::string key = common::cut_chars(key_in, PATCH_KEY_MAX);
    if (key.empty()) return false;
    std::lock_guard lock(mutex_);
    const auto before = patches_;
    // A patch its file cannot keep is not made: the old ones stay and the caller hears why.
    auto keep = [&]() REQUIRES(mutex_) {
        if (_save()) return;
        patches_ = before;
        common::throw_last_write_failure();
    };
    // Removing a patch that does not exist also succeeds, and the file is written all the same.
    if (!device || device->empty() || *device == "none") {
        patches_.erase(key);
        keep();
        return true;
    }
    Patch p;
    std::string trimmed = common::trim(*device);
    // Digits too large for int give -1 here, so "99999999999" is stored as text rather than as an
    // index.
    const int index = all_digits(trimmed) ? parse_int(trimmed).value_or(-1) : -1;
    if (index >= 0)
        p.device = index;
    else
        p.device = std::string(*device);
    // A blank channel counts as not given and keeps the default of Patch.
    if (channel && !common::trim(*channel).empty()) {
        auto n = parse_int(common::trim(*channel));
        if (!n) return false;
        p.channel = *n;
    }
    std::string given = name ? std::string(*name) : std::string();
    // The device's current name is stored with its index so that resolve_patch can find it after
    // the indexes shift.
    if (given.empty() && index >= 0 && system_->supported()) {
        for (const auto& in : list_inputs())
            if (in.index == index) given = in.name;
    }
    p.name = clean_patch_name(given);
    patches_[key] = std::move(p);
    keep();
    return true;
}

PatchMap AudioHub::patch_map() {
    std::lock_guard lock(mutex_);
    return patches_;
}

Json AudioHub::patches_json() {
    std::lock_guard lock(mutex_);
    return patches_to_json(patches_);
}

// The file is read before the lock is taken, so other calls do not wait for the disk. Running
// sources go on as they are; the new patches count from the next subscribe.
void AudioHub::reload() {
    auto loaded = patches_from_json(common::read_settings(file_));
    std::lock_guard lock(mutex_);
    patches_ = std::move(loaded);
}

std::optional<Subscription> AudioHub::subscribe(std::string_view card_key, FrameSink listener) {
    std::shared_ptr<ChannelSource> replaced;   // a stopped source is let go after the lock is released
    std::lock_guard lock(mutex_);
    auto it = patches_.find(std::string(card_key));
    if (it == patches_.end()) return std::nullopt;
    const Patch& patch = it->second;
    PatchDevice device = patch.device;
    if (!patch.name.empty() && !is_tone(patch.device) && system_->supported())
        device = resolve_patch(patch, list_inputs(), true);

    // Cards patched to the same device and channel share one source. The key is text, so index 3
    // and the text "3" meet in the same slot.
    auto& slot = sources_[SourceKey{device_text(device), patch.channel}];
    // A source losing its last listener right now refuses the join, as does a failed one.
    std::optional<uint64_t> id;
    if (slot) id = slot->add(listener);
    if (!id) {
        // Destroying the old source joins its thread, which could be in a listener that wants this
        // lock.
        replaced = std::move(slot);
        slot = std::make_shared<ChannelSource>(_producer(device, patch.channel),
                                         [this](ChannelSource* s) { _source_empty(s); });
        id = slot->add(listener);   // before the first frame can go out
        slot->start();
    }
    return Subscription(slot, *id);
}

size_t AudioHub::running_sources() {
    std::lock_guard lock(mutex_);
    // A source whose producer has ended can still be in the map, so the map's size would count too
    // many.
    return static_cast<size_t>(std::count_if(sources_.begin(), sources_.end(),
                                             [](const auto& s) { return s.second->running(); }));
}

std::unique_ptr<FrameProducer> AudioHub::_producer(const PatchDevice& device, int channel) {
    // Without a capture library every patch plays the tone, whatever device it names.
    if (is_tone(device) || !system_->supported()) return std::make_unique<ToneProducer>();
    // A text that names no index cannot be opened: the source then stays silent.
    return std::make_unique<CaptureProducer>(*system_, device_index(device).value_or(-1), channel);
}

void AudioHub::_source_empty(ChannelSource* source) {
    std::shared_ptr<ChannelSource> gone;
    {
        std::lock_guard lock(mutex_);
        // Matched by address, not by key: if subscribe has already put a fresh source into the
        // slot, that one must stay. The reference moved to gone is dropped after the lock is
        // released, as it may be the last.
        for (auto it = sources_.begin(); it != sources_.end(); ++it)
            if (it->second.get() == source) {
                gone = std::move(it->second);
                sources_.erase(it);
                break;
            }
    }
}

// The caller holds mutex_ and decides what a failure means; set_patch puts the old patches back.
bool AudioHub::_save() {
    if (common::write_settings(file_, patches_to_json(patches_))) return true;
    common::log_line("[Audio]", "cannot write " + file_.string());
    return false;
}

// --- AudioSolo ---

namespace {

// Starts the real capture system on its first use: the live status reads the patches on every
// page load, and that must not wait for (or start) the sound library.
class LazyCaptureSystem : public CaptureSystem {
public:
    explicit LazyCaptureSystem(AudioSolo::SystemFactory make) : make_(std::move(make)) {}
    bool supported() override { return real().supported(); }
    std::optional<DeviceLists> lists() override { return real().lists(); }
    std::optional<DeviceInfo> device(int index) override { return real().device(index); }
    std::unique_ptr<CaptureStream> open(int index, int channels, int rate_hz, int frames_per_block,
                                        BlockCallback on_block) override {
        return real().open(index, channels, rate_hz, frames_per_block, std::move(on_block));
    }

private:
    // The real system once it started; until then each use tries again (a sound server may
    // come up later) and meanwhile answers as a system with no inputs.
    CaptureSystem& real() {
        // Held while the system starts, so simultaneous first calls start only one. The returned
        // reference stays valid because neither pointer is replaced once set.
        std::lock_guard lock(mutex_);
        if (real_) return *real_;
        try {
            real_ = make_();
        } catch (const std::exception& e) {
            common::log_line("[Audio]", std::string("no capture system: ") + e.what());
        }
        // A factory that returns null is treated like one that throws: this call answers with no
        // inputs and the next one tries again.
        if (real_) return *real_;
        if (!none_) none_ = make_no_capture_system();
        return *none_;
    }

    AudioSolo::SystemFactory make_;
    common::Mutex mutex_;
    std::unique_ptr<CaptureSystem> real_ GUARDED_BY(mutex_);
    std::unique_ptr<CaptureSystem> none_;
};

}  // namespace

AudioSolo::AudioSolo(std::filesystem::path data_folder, SystemFactory make_system)
    : data_folder_(std::move(data_folder)), make_system_(std::move(make_system)) {
    if (!make_system_) make_system_ = make_portaudio_system;
}

// Creates the hub on first use and returns nullptr if that fails, in which case the next call
// tries again. The pointer stays owned here and must not outlive this object.
AudioHub* AudioSolo::hub() {
    std::lock_guard lock(mutex_);
    if (!hub_) {
        try {
            hub_ = std::make_unique<AudioHub>(data_folder_, std::make_unique<LazyCaptureSystem>(make_system_));
        } catch (const std::exception& e) {
            common::log_line("[Audio]", std::string("no audio hub: ") + e.what());
        }
    }
    return hub_.get();
}

Json AudioSolo::patches() {
    AudioHub* h = hub();
    return h ? h->patches_json() : Json::object();
}

void AudioSolo::reload() {
    std::lock_guard lock(mutex_);
    // A hub not yet made needs no reload, since its constructor reads the file.
    if (hub_) hub_->reload();
}

}  // namespace audio
