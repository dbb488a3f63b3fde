// The push stream: one server-sent event stream per page or phone carrying what changed since
// its last frame. The state goes as small deltas (every card, always), the meters up to ten
// times a second as compact frames for the cards the page says it shows, and every alert event
// at once. One pump thread builds each step once for every stream; each stream writes on its own
// connection's thread.
//
// Events, in the order a new stream gets them:
//   event: hello   {"id": stream id, "every_ms": the meter step}
//   event: alert   the alert stream's events ({"type": "open_list", ...} first)
//   event: cards   ["ip:n", ...]: the card list, whose places the meter frames name (again
//                  whenever the cards change)
//   event: status  the whole status, as GET /status answers it for this peer (again when a
//                  stream fell too far behind)
//   event: delta   {"s": ..., "d": ..., "now": ...} (see advance_state), at most five a second
//   event: m       a meter frame in Base64 (see meter_frame) of the cards the page shows
//   event: mr      the same of the other cards, every five seconds (their orders and counts)
// and ": ping" after 15 quiet seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backends/record.h"
#include "common/json.h"
#include "common/mutex.h"
#include "server/http_frame.h"
#include "server/stream_codec.h"

namespace server {

constexpr auto STREAM_STEP_EVERY = std::chrono::milliseconds{100};   // meters at up to 10 Hz
constexpr auto STREAM_STATE_EVERY = std::chrono::milliseconds{200};  // the state's deltas
constexpr auto STREAM_ALL_METERS_EVERY = std::chrono::seconds{5};    // cards off the screen too
constexpr auto STREAM_NOW_EVERY = std::chrono::seconds{1};           // the host's clock when quiet
constexpr auto STREAM_SLOW_EVERY = std::chrono::seconds{1};          // the slow members of the cards
constexpr auto STREAM_PING_EVERY = std::chrono::seconds{15};
constexpr size_t STREAM_QUEUE_MAX = 256;   // events a stream may fall behind before it is dropped
constexpr size_t STREAM_SHOWN_MAX = 2000;  // cards a page may say it shows
// The last event a dropped stream gets; the page then connects again and starts afresh.
inline constexpr std::string_view STREAM_DROPPED_EVENT = "event: dropped\ndata: {\"reason\": \"too far behind\"}\n\n";

// What the streams are made of; each is called on the pump's thread (open_alerts on the
// stream's), and may throw (that step then sends nothing of it).
struct StreamSources {
    std::function<backends::Snapshot()> devices;   // the current client's device map
    // The whole /status answer for the host (true) or a phone.
    std::function<std::shared_ptr<const std::string>(bool host)> status;
    std::function<Json()> open_alerts;   // {"type": "open_list", "alerts": [...]}
};

// The cards of a device map in its order, and each card's meters now.
struct CardMeters {
    std::vector<std::string> keys;            // "ip:n", the frames' places
    std::vector<std::optional<MeterValues>> values;   // none: the channel is offline
    std::vector<double> age_s;                // how old each value is (0 when not known)
};
CardMeters card_meters(const backends::DeviceMap& map, double now_mono);

// Threads: owns the pump thread, which runs while streams are open; serve runs on each
// stream's connection thread; publish_alert and show_cards from any thread.
class StreamHub {
public:
    explicit StreamHub(StreamSources sources, std::chrono::milliseconds step = STREAM_STEP_EVERY);
    ~StreamHub();   // stops the pump; streams still open end at their next write
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    void stop();
    // Runs one stream until its page goes or it is dropped. host: the peer is the host itself
    // (its status says so). A page that went is noticed at the next write, at the latest the
    // ping after ping_every quiet.
    void serve(RawConnection& conn, bool host, std::chrono::milliseconds ping_every = STREAM_PING_EVERY);
    // The cards the page of stream id shows now (card keys; unknown ones are ignored); false
    // when no such stream is open.
    bool show_cards(const std::string& id, std::vector<std::string> cards);
    // An alert event for every stream, at once.
    void publish_alert(const Json& event);
    int open_streams();

    struct Client;   // one stream

private:
    void _pump(std::stop_token stop);
    void _step(double mono);
    void _step_state(bool host, const std::vector<std::shared_ptr<Client>>& clients, double mono, bool due);
    void _step_meters(const std::vector<std::shared_ptr<Client>>& clients, double mono);
    void _send(Client& c, std::shared_ptr<const std::string> text);
    void _ensure_pump() REQUIRES(mutex_);

    // Set in the constructor, then constant.
    const StreamSources sources_;
    const std::chrono::milliseconds step_;

    common::Mutex mutex_;
    std::condition_variable_any wake_;   // a stream opened
    std::map<std::string, std::shared_ptr<Client>> clients_ GUARDED_BY(mutex_);   // by id
    bool stopped_ GUARDED_BY(mutex_) = false;

    // Touched by the pump's thread only.
    struct Variant {   // what the pages of the host, or of the phones, hold
        std::shared_ptr<const std::string> bytes;   // the status the last step read
        std::shared_ptr<const std::string> whole;   // "event: status" of it
        Json held;   // what a page that took every delta holds
        double now_sent = -1e9;   // monotonic seconds
        double slow_sent = -1e9;  // monotonic seconds
    };
    Variant variants_[2];   // [phone, host]
    CardMeters cards_;
    double state_at_ = 0;      // monotonic seconds: when the state's next delta is made
    uint64_t cards_seq_ = 0;   // moves with every change of the card list
    std::shared_ptr<const std::string> cards_event_;
    std::unordered_map<std::string, uint16_t> card_index_;

    std::jthread pump_;   // last: stopped before anything it reads goes
};

}  // namespace server
