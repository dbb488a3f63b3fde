/*
 * Pushes status, meters and alerts to connected pages as server-sent events. Each connection's
 * thread stays in serve, while one pump thread, started with the first stream, reads the sources
 * at every step, gathers each client's events in step_out and sends them as one text. A send goes
 * straight to the socket when it can, and otherwise into the client's queue, which the
 * connection's thread empties. The hub's mutex_ guards the client map and is released before any
 * client lock is taken; within a client, writing comes before mutex. A page gets the card list
 * first, then a whole status, and only then deltas and meter frames.
 */
#include "server/stream_hub.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "backends/channel.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/mutex.h"
#include "server/access.h"

namespace server {

// Shared by the map, the serving thread and the copies that the pump and publish_alert take, so a
// client erased from the map in the middle of a step stays valid until the last of them lets go.
struct StreamHub::Client {
    std::string id;
    bool host = false;

    // Held by whoever writes to the connection (the stream's thread, or the pump writing an
    // event straight to the socket when nothing waits before it); taken before mutex.
    common::Mutex writing ACQUIRED_BEFORE(mutex);
    int fd GUARDED_BY(writing) = -1;   // the connection's socket once its first events are out, until it ends

    common::Mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<const std::string>> out GUARDED_BY(mutex);   // events not yet written
    size_t out_first_sent GUARDED_BY(mutex) = 0;   // bytes of out.front() already written
    bool dropped GUARDED_BY(mutex) = false;   // it fell too far behind; nothing more is queued
    bool broken GUARDED_BY(mutex) = false;    // a write straight to the socket failed: the page went
    std::optional<std::vector<std::string>> shown_report GUARDED_BY(mutex);   // the page's newest, not yet read

    // Touched by the pump's thread only.
    bool has_status = false;
    uint64_t cards_seq = 0;                 // of the card list it was sent; 0: none yet
    std::vector<std::string> shown_keys;    // what the page last said it shows
    std::vector<bool> shown;                // by place in the card list
    std::vector<std::optional<MeterValues>> sent;   // what its page holds, by place
    // Starting at 0 makes the first meter step after the status send every online card, shown or
    // not.
    double all_meters_at = 0;               // monotonic seconds: when every card goes next
    std::vector<std::shared_ptr<const std::string>> step_out;   // this step's events, sent as one
};

namespace {

// data must hold no line break: it is written as a single data field, and a blank line would end
// the event early.
std::shared_ptr<const std::string> event_text(std::string_view name, std::string_view data) {
    std::string text;
    text.reserve(16 + name.size() + data.size());
    text += "event: ";
    text += name;
    text += "\ndata: ";
    text += data;
    text += "\n\n";
    return std::make_shared<const std::string>(std::move(text));
}

// A full queue is emptied rather than trimmed, because deltas build on each other and a gap would
// leave the page with a wrong state. The flag lets the stream's thread tell the page and end the
// connection.
void queue_event(StreamHub::Client& c, std::shared_ptr<const std::string> text) REQUIRES(c.mutex) {
    if (c.dropped || c.broken) return;
    if (c.out.size() >= STREAM_QUEUE_MAX) {
        c.dropped = true;
        c.out.clear();
    } else {
        c.out.push_back(std::move(text));
    }
    c.ready.notify_one();
}

// The stream's thread cannot take a batch while this holds the writing.
void send_now(StreamHub::Client& c, std::shared_ptr<const std::string> text) REQUIRES(c.writing) {
    {
        common::MutexLock lock(c.mutex);
        // Anything already queued has to go first, and before fd is set the opening events are
        // still being written; in both cases the text joins the queue to keep the order.
        if (!c.out.empty() || c.fd < 0) {
            queue_event(c, std::move(text));
            return;
        }
        // A dropped client's queue is empty, so the check above lets it through; without this one
        // it would still be written to.
        if (c.dropped || c.broken) return;
    }
    size_t sent = 0;
    while (sent < text->size()) {
        // Neither flag can be left out: the pump must not block on one slow page, and writing to a
        // closed connection must give an error instead of raising SIGPIPE.
        const long n = ::send(c.fd, text->data() + sent, text->size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        common::MutexLock lock(c.mutex);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            c.broken = true;
        } else {   // the socket is full: the rest waits for the stream's thread
            // Put in front because another thread may have queued an event during the send. If 300
            // of 1000 bytes went out, the whole text is queued with 300 noted, and the stream's
            // thread skips those.
            c.out.push_front(std::move(text));
            c.out_first_sent = sent;
        }
        c.ready.notify_one();
        return;
    }
}

std::optional<double> reading_of(const backends::Channel& ch, backends::Key k) {
    auto r = ch.reading(k);
    if (r && r->is_number()) return static_cast<double>(r->value());
    return std::nullopt;
}

}  // namespace

// keys, values and age_s run in parallel, one place per channel. A channel that is not online
// keeps its place with an empty value, so going offline does not shift the indexes that the meter
// frames use.
CardMeters card_meters(const backends::DeviceMap& map, double now_mono) {
    CardMeters out;
    backends::for_each_channel(map, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        out.keys.push_back(backends::CardKey{d.ip, n}.text());
        if (!backends::is_online(ch)) {
            out.values.emplace_back();
            out.age_s.push_back(0);
            return;
        }
        out.values.push_back(meter_values(reading_of(ch, backends::Key::audio_level), reading_of(ch, backends::Key::rf_level),
                                          reading_of(ch, backends::Key::rf_dbm)));
        out.age_s.push_back(backends::silent_for(ch, now_mono).value_or(0.0));
    });
    return out;
}

StreamHub::StreamHub(StreamSources sources, std::chrono::milliseconds step) : sources_(std::move(sources)), step_(step) {}

StreamHub::~StreamHub() { stop(); }

// stopped_ is set under the lock that _ensure_pump's caller holds, so no pump can start afterwards
// and pump_ can be joined without the lock. The lock must be free by then, since the pump takes it
// itself. A second call finds nothing to join.
void StreamHub::stop() {
    {
        common::MutexLock lock(mutex_);
        stopped_ = true;
    }
    pump_.request_stop();
    wake_.notify_all();
    if (pump_.joinable()) pump_.join();
}

int StreamHub::open_streams() {
    common::MutexLock lock(mutex_);
    return static_cast<int>(clients_.size());
}

// Call with mutex_ held. Once started, the pump stays until stop and sleeps while there are no
// clients.
void StreamHub::_ensure_pump() {
    if (!stopped_ && !pump_.joinable()) pump_ = std::jthread([this](std::stop_token stop) { _pump(stop); });
}

// Blocks the calling thread for the life of the stream. It ends when a write fails, when the pump
// has marked the client broken, or when the client fell too far behind.
void StreamHub::serve(RawConnection& conn, bool host, std::chrono::milliseconds ping_every) {
    auto client = std::make_shared<Client>();
    client->id = new_token();
    client->host = host;
    {
        // Registered before the first write: whatever the pump or publish_alert sends meanwhile
        // waits in the queue because fd is still -1. An alert raised before open_alerts is read is
        // thus not lost, though the page may see it twice.
        common::MutexLock lock(mutex_);
        clients_[client->id] = client;
        _ensure_pump();
    }
    wake_.notify_all();
    // The page hands this id back through show_cards to say which stream its list of cards belongs
    // to.
    Json hello{{"id", client->id}, {"every_ms", step_.count()}};
    bool alive = conn.write_all("retry: 2000\nevent: hello\ndata: " + common::dump_json(hello) + "\n\n");
    if (alive && sources_.open_alerts) {
        try {
            alive = conn.write_all(*event_text("alert", common::dump_json(sources_.open_alerts())));
        } catch (const std::exception& e) {
            common::log_line("[Stream]", e.what());
        }
    }
    {
        common::MutexLock write(client->writing);   // from now on the pump may write too
        client->fd = conn.fd();
    }
    while (alive) {
        {
            common::MutexLock lock(client->mutex);
            const bool news = client->ready.wait_for(lock.native(), ping_every, [&]() REQUIRES(client->mutex) {
                return client->dropped || client->broken || !client->out.empty();
            });
            if (client->broken) break;
            if (!news) {
                // writing must be taken before mutex, so mutex is given up first; holding both the
                // other way round could deadlock with send_now.
                lock.unlock();
                common::MutexLock write(client->writing);
                alive = conn.write_all(": ping\n\n");
                continue;
            }
        }
        // Whatever is queued now, in order, with nothing written by the pump in between.
        common::MutexLock write(client->writing);
        std::deque<std::shared_ptr<const std::string>> batch;
        size_t first_sent = 0;
        bool dropped = false;
        {
            // mutex was released while waiting for writing, so the queue and the flag are read
            // afresh here.
            common::MutexLock lock(client->mutex);
            batch.swap(client->out);
            first_sent = std::exchange(client->out_first_sent, 0);
            dropped = client->dropped;
        }
        if (dropped) {
            conn.write_all(STREAM_DROPPED_EVENT);
            break;
        }
        std::vector<std::string_view> pieces;
        pieces.reserve(batch.size());
        for (const auto& text : batch) pieces.emplace_back(*text);
        // The pump may already have written the start of the first event; only its remainder goes
        // out.
        if (!pieces.empty()) pieces.front().remove_prefix(first_sent);
        alive = conn.write_all(pieces);
    }
    {
        // Waits for a send in progress and then takes the descriptor away, so the pump cannot
        // write to a number the system may reuse once the connection is closed.
        common::MutexLock write(client->writing);
        client->fd = -1;
    }
    common::MutexLock lock(mutex_);
    clients_.erase(client->id);
}

// Returns false when no open stream has this id. The list only waits here for the pump's next
// meter step, and a newer one replaces one not yet read. Keys beyond STREAM_SHOWN_MAX are cut off.
bool StreamHub::show_cards(const std::string& id, std::vector<std::string> cards) {
    std::shared_ptr<Client> client;
    {
        common::MutexLock lock(mutex_);
        auto it = clients_.find(id);
        if (it == clients_.end()) return false;
        client = it->second;
    }
    if (cards.size() > STREAM_SHOWN_MAX) cards.resize(STREAM_SHOWN_MAX);
    common::MutexLock lock(client->mutex);
    client->shown_report = std::move(cards);
    return true;
}

// Straight to the socket when nothing waits before it and the socket takes it at once (no
// thread woken, the common case); else queued for the stream's thread, in order.
void StreamHub::_send(Client& c, std::shared_ptr<const std::string> text) {
    // try_lock because the stream's thread may hold this through a long write to a slow page, and
    // the caller must not wait for it.
    if (c.writing.try_lock()) {
        send_now(c, std::move(text));
        c.writing.unlock();
        return;
    }
    common::MutexLock lock(c.mutex);
    queue_event(c, std::move(text));
}

// The clients are copied so that no socket is written under mutex_, and the text is built once for
// all of them. It bypasses step_out, which belongs to the pump's thread.
void StreamHub::publish_alert(const Json& event) {
    std::vector<std::shared_ptr<Client>> copy;
    {
        common::MutexLock lock(mutex_);
        for (const auto& [id, c] : clients_) copy.push_back(c);
    }
    if (copy.empty()) return;
    auto text = event_text("alert", common::dump_json(event));
    for (const auto& c : copy) _send(*c, text);
}

void StreamHub::_pump(std::stop_token stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        {
            common::MutexLock lock(mutex_);
            wake_.wait(lock, stop, [&]() REQUIRES(mutex_) { return !clients_.empty(); });
            if (stop.stop_requested()) return;
        }
        try {
            _step(common::now_monotonic());
        } catch (const std::exception& e) {
            // Caught here so that one failing step does not end the pump for every stream.
            common::log_line("[Stream]", e.what());
        }
        const auto now = std::chrono::steady_clock::now();
        // Steps keep to a fixed grid, but missed ones are not made up. With a 100 ms step due at
        // 1000, finishing at 1030 sets the next to 1100; finishing at 1250 sets it to 1250, not to
        // a burst of late steps.
        next = std::max(next + step_, now);
        common::MutexLock lock(mutex_);
        // The predicate is constant, so only the deadline or a stop ends this wait; a new client
        // does not shorten the step.
        wake_.wait_until(lock, stop, next, [] { return false; });
    }
}

void StreamHub::_step(double mono) {
    std::vector<std::shared_ptr<Client>> clients;
    {
        common::MutexLock lock(mutex_);
        for (const auto& [id, c] : clients_) clients.push_back(c);
    }
    backends::Snapshot map;
    try {
        map = sources_.devices();
    } catch (const std::exception& e) {
        common::log_line("[Stream]", e.what());
    }
    // Without a map the card list counts as empty, and the pages are sent that empty list.
    CardMeters now = map ? card_meters(*map, mono) : CardMeters{};
    // The second condition makes the event exist after the first step even when there are no
    // cards, so a client's 0 always means not sent yet.
    if (now.keys != cards_.keys || cards_seq_ == 0) {
        ++cards_seq_;
        cards_event_ = event_text("cards", common::dump_json(Json(now.keys)));
        card_index_.clear();
        for (size_t i = 0; i < now.keys.size(); ++i) card_index_.emplace(now.keys[i], static_cast<uint16_t>(i));
    }
    cards_ = std::move(now);
    for (const auto& c : clients) {
        // A new list gives the places new meanings, so what was sent is forgotten and the shown
        // marks are set again from the keys. The event is queued ahead of this step's meters,
        // whose indexes refer to it.
        if (c->cards_seq == cards_seq_) continue;
        c->step_out.push_back(cards_event_);
        c->cards_seq = cards_seq_;
        c->sent.assign(cards_.keys.size(), std::nullopt);
        c->shown.assign(cards_.keys.size(), false);
        for (const auto& key : c->shown_keys)
            if (auto it = card_index_.find(key); it != card_index_.end()) c->shown[it->second] = true;
    }
    const bool state_due = mono >= state_at_;
    if (state_due) state_at_ = mono + std::chrono::duration<double>(STREAM_STATE_EVERY).count();
    // The host and the other pages get different answers, so each group has its own variant with
    // its own held tree.
    for (bool host : {false, true}) {
        std::vector<std::shared_ptr<Client>> of;
        for (const auto& c : clients)
            if (c->host == host && (state_due || !c->has_status)) of.push_back(c);
        if (!of.empty()) _step_state(host, of, mono, state_due);
    }
    _step_meters(clients, mono);
    // One write a stream a step, whatever the step brought it.
    for (const auto& c : clients) {
        if (c->step_out.empty()) continue;
        if (c->step_out.size() == 1) {
            _send(*c, std::move(c->step_out.front()));
        } else {
            std::string all;
            for (const auto& text : c->step_out) all += *text;
            _send(*c, std::make_shared<const std::string>(std::move(all)));
        }
        c->step_out.clear();
    }
}

// A new stream between the state's steps gets the status of the last one, which the deltas of
// the next one follow.
void StreamHub::_step_state(bool host, const std::vector<std::shared_ptr<Client>>& clients, double mono, bool due) {
    Variant& v = variants_[host ? 1 : 0];
    std::shared_ptr<const std::string> delta_event;
    auto bytes = due || !v.bytes ? sources_.status(host) : v.bytes;
    // Compares pointers, not text: the same shared answer means nothing changed, and the parsing
    // is skipped.
    if (bytes && bytes != v.bytes) {
        Json parsed = common::parse_json(*bytes);
        if (parsed.is_object()) {
            Json delta = Json::object();
            const bool with_slow = mono - v.slow_sent >= std::chrono::duration<double>(STREAM_SLOW_EVERY).count();
            if (with_slow) v.slow_sent = mono;
            if (!v.bytes) v.held = parsed;
            else delta = advance_state(v.held, parsed, with_slow);
            // advance_state leaves "now" out, so a changing clock alone makes no delta; it is
            // added here, and goes on its own once STREAM_NOW_EVERY has passed.
            if (!delta.empty() || mono - v.now_sent >= std::chrono::duration<double>(STREAM_NOW_EVERY).count()) {
                delta["now"] = parsed.value("now", Json());
                v.now_sent = mono;
                delta_event = event_text("delta", common::dump_json(delta));
            }
            v.bytes = bytes;
            // Kept in step with held, so the next delta fits a page that starts from this text.
            v.whole = event_text("status", *bytes);
        }
    }
    for (const auto& c : clients) {
        // A page that gets the whole status gets no delta in the same step, since the status
        // already contains it. With no status to give yet, it is tried again at the next step.
        if (!c->has_status) {
            if (!v.whole) continue;
            c->step_out.push_back(v.whole);
            c->has_status = true;
        } else if (delta_event) {
            c->step_out.push_back(delta_event);
        }
    }
}

void StreamHub::_step_meters(const std::vector<std::shared_ptr<Client>>& clients, double mono) {
    const size_t n = cards_.keys.size();
    const auto made_ms = static_cast<uint16_t>(static_cast<uint64_t>(common::now_epoch() * 1000.0) & 0xffff);
    for (const auto& c : clients) {
        if (!c->has_status) continue;
        {
            common::MutexLock lock(c->mutex);
            // Places are worked out anew for the current card list; keys it does not have stay in
            // shown_keys and count once a later list brings them.
            if (c->shown_report) {
                c->shown_keys = std::move(*c->shown_report);
                c->shown_report.reset();
                c->shown.assign(n, false);
                for (const auto& key : c->shown_keys)
                    if (auto it = card_index_.find(key); it != card_index_.end()) c->shown[it->second] = true;
            }
        }
        // The shown cards at every step; the others now and then, as their own event.
        const bool rest = mono >= c->all_meters_at;
        if (rest) c->all_meters_at = mono + std::chrono::duration<double>(STREAM_ALL_METERS_EVERY).count();
        for (bool shown : {true, false}) {
            if (!shown && !rest) break;
            std::vector<MeterEntry> entries;
            double oldest = 0;
            for (size_t i = 0; i < n && i < c->sent.size(); ++i) {
                // Skips cards of the other group, cards without a value, and values the page
                // already holds. An empty sent entry differs from any value, so a card's first one
                // goes out.
                if (c->shown[i] != shown || !cards_.values[i] || c->sent[i] == cards_.values[i]) continue;
                entries.push_back({static_cast<uint16_t>(i), *cards_.values[i]});
                c->sent[i] = cards_.values[i];
                oldest = std::max(oldest, cards_.age_s[i]);
            }
            if (entries.empty()) continue;
            // Cut before the cast, which is undefined for a number that does not fit: 70 seconds
            // would be 70000 and is sent as 65535.
            const auto oldest_ms = static_cast<uint16_t>(std::min(65535.0, oldest * 1000.0));
            c->step_out.push_back(event_text(shown ? "m" : "mr", base64(meter_frame(oldest_ms, made_ms, entries))));
        }
    }
}

}  // namespace server
