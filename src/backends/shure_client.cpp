#include "backends/shure_client.h"

#include <algorithm>

#include "backends/shure_discovery.h"
#include "backends/shure_session.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/poller.h"

namespace backends {
namespace {

constexpr const char* TAG = "[ShureClient]";

}  // namespace

// Ends a flash started by identify. Members are destroyed in reverse order, so the thread is
// stopped and joined before done, which it sets as its last step, goes away.
struct ShureClient::Timer {
    std::atomic<bool> done{false};
    std::jthread thread;
};

ShureClient::ShureClient(ShureOptions options)
    : options_(std::move(options)),
      snapshot_(std::make_shared<DeviceMap>()),
      poller_(std::make_unique<platform::Poller>()) {
    _load_cache();
}

// The timers are moved out under the lock and destroyed after its release, since destroying one
// joins its thread.
ShureClient::~ShureClient() {
    stop_polling();
    std::vector<std::unique_ptr<Timer>> timers;
    {
        std::lock_guard lock(timer_mutex_);
        timers.swap(timers_);
    }
    timers.clear();   // each timer stops at once and sends nothing
}

// A missing file is passed over in silence, an unreadable one is logged. Whatever load_cache took
// in is published even if it also reports an error.
void ShureClient::_load_cache() {
    const auto& path = options_.cache_file;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return;
    auto text = common::read_file(path);
    if (!text) {
        common::log_line(TAG, "Error loading IP cache: cannot read " + path.string());
        return;
    }
    std::string error;
    std::lock_guard lock(mutex_);
    auto loaded = load_cache(units_, *text, error);
    _publish_locked();
    if (!error.empty()) common::log_line(TAG, "Error loading IP cache: " + error);
    else common::log_line(TAG, "Loaded cached IPs from " + path.string() + ": " + common::join(loaded));
}

// The JSON is built under mutex_ but written after its release, so a slow disk does not hold up
// the event loop. Also returns false when no cache file is set.
bool ShureClient::save_cache() {
    if (options_.cache_file.empty()) return false;
    Json cache;
    {
        std::lock_guard lock(mutex_);
        cache = cache_json(units_);
    }
    std::vector<std::string> ips;
    for (auto it = cache.begin(); it != cache.end(); ++it) ips.push_back(it.key());
    if (!common::write_settings(options_.cache_file, cache)) {
        common::log_line(TAG, "Error saving IP cache: cannot write " + options_.cache_file.string());
        return false;
    }
    common::log_line(TAG, "Saved discovered IPs to cache: " + common::join(ips));
    return true;
}

// A reader may keep the returned map as long as it likes: publishing swaps in a new map and leaves
// the old one as it was.
Snapshot ShureClient::snapshot() {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

// Converts only units whose published copy was reset: with 40 units and one changed, the other 39
// device objects are shared with the previous snapshot. Removing a unit needs no reset, as the
// list itself is rebuilt. snapshot_mutex_ is taken inside mutex_, so code holding it must not ask
// for mutex_.
void ShureClient::_publish_locked() {
    auto map = std::make_shared<DeviceMap>();
    map->devices.reserve(units_.size());
    for (auto& u : units_) {
        if (!u.published) u.published = std::make_shared<const Device>(publish_device(u));
        map->devices.push_back(u.published);
    }
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(map);
}

bool ShureClient::identify(const std::string& ip, std::optional<int> channel) {
    return identify(ip, channel, FLASH_DURATION_S);
}

bool ShureClient::identify(const std::string& ip, std::optional<int> channel, double duration_s) {
    std::shared_ptr<ShureDeviceConn> conn;
    {
        std::lock_guard lock(conn_mutex_);
        auto it = connections_.find(ip);
        if (it != connections_.end()) conn = it->second;
    }
    if (!conn || !_send(*conn, flash_write(channel, true))) return false;
    try {
        std::lock_guard lock(timer_mutex_);
        std::erase_if(timers_, [](const auto& t) { return t->done.load(); });
        auto timer = std::make_unique<Timer>();
        Timer* t = timer.get();
        std::string off = flash_write(channel, false);
        t->thread = std::jthread([this, t, conn, off, duration_s](std::stop_token stop) {
            if (common::sleep_or_stop(stop, duration_s)) _send(*conn, off);
            t->done = true;
        });
        timers_.push_back(std::move(timer));
    } catch (const std::exception&) {
        // Without the timer the unit stops flashing on its own time; the request went out.
    }
    return true;
}

void ShureClient::start_polling() {
    std::lock_guard lock(thread_mutex_);
    if (polling_) return;
    polling_ = true;
    {
        std::lock_guard conn_lock(conn_mutex_);
        connections_.clear();
    }
    if (poller_->valid()) poller_->clear_wake();   // a wake left from the last stop
    loop_thread_ = std::jthread([this](std::stop_token stop) { _session_loop(stop); });
    scan_thread_ = std::jthread([this](std::stop_token stop) { _scan_loop(stop); });
}

// Both threads are told to stop before either is joined, so they wind down side by side. The map
// is cleared only after the loop has ended, because the loop adds to it. Both joins happen under
// thread_mutex_, so neither thread may call this itself.
void ShureClient::stop_polling() {
    std::lock_guard lock(thread_mutex_);
    polling_ = false;
    loop_thread_.request_stop();   // wakes the loop, which closes every session
    scan_thread_.request_stop();
    if (loop_thread_.joinable()) loop_thread_.join();
    {
        std::lock_guard conn_lock(conn_mutex_);
        connections_.clear();
    }
    // Every wait of the scan checks for a stop each 100 ms, so the join is short.
    if (scan_thread_.joinable()) scan_thread_.join();
}

// A purged unit's session keeps trying while the loop runs, and _connected lists the unit anew
// once it accepts a connection. save_cache takes mutex_ itself and is therefore called after the
// locked block.
int ShureClient::purge_offline() {
    int removed = 0;
    {
        std::lock_guard lock(mutex_);
        removed = static_cast<int>(std::erase_if(units_, [](const ShureUnit& u) { return !device_online(u.rec); }));
        if (removed > 0) _publish_locked();
    }
    if (removed > 0) save_cache();
    return removed;
}

}  // namespace backends
