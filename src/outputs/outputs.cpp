/*
 * Runs the outputs thread and gathers the figures for /metrics. Each round of _run reads the open
 * alerts and the cards from the sources, then hands them to a TopicWriter for the broker and to an
 * OscOut for the control surface. TopicWriter remembers what it last sent and publishes the
 * differences, or everything retained after a new connection. New settings are not changed under a
 * running thread: _restart joins the old one and starts another with its own copy. restart_mutex_
 * is held across that join, mutex_ is not, because the thread takes mutex_ itself on its way out.
 */
#include "outputs/outputs.h"

#include <condition_variable>
#include <set>

#include "common/clock.h"
#include "common/log.h"
#include "outputs/mqtt_link.h"
#include "outputs/osc_out.h"

namespace outputs {

namespace {

// Serves both as the last will and as the goodbye, so a lost host and a clean stop leave the same
// message.
std::string offline_payload(const std::string& stage) {
    return common::dump_json(Json{{"online", false}, {"stage", stage}});
}

// An unknown level is sent as null, so both members are present for each card.
Json levels_of(const CardState& c) {
    return Json{{"rf", c.rf ? Json(*c.rf) : Json(nullptr)}, {"audio", c.audio ? Json(*c.audio) : Json(nullptr)}};
}

}  // namespace

// The host message cuts the stage name back out of prefix_ by position, so the leading "cuelark/"
// and the closing slash must keep their lengths.
TopicWriter::TopicWriter(std::string stage, int meter_hz) : prefix_("cuelark/" + stage + "/"), meter_hz_(meter_hz) {}

void TopicWriter::pass(const std::vector<CardState>& cards, const std::vector<show::Alert>& open,
                       const std::function<Json()>& host_source, double now, uint64_t connection, const Publish& publish) {
    // connection_ starts at 0, so the first counted connection is already a new one.
    const bool fresh = connection != connection_;
    connection_ = connection;

    // Cards: what changed at once, levels alone at most every CARD_LEVELS_EVERY_S.
    std::set<std::string> seen;
    for (const auto& c : cards) {
        seen.insert(c.key);
        // The copy without levels tells a real change of state from a mere movement of the meters.
        CardState steady = c;
        steady.rf.reset();
        steady.audio.reset();
        Sent next{common::dump_json(card_json(steady)), common::dump_json(card_json(c)), now};
        auto it = cards_.find(c.key);
        // If a card was sent at 10 s and only its audio moves, the next message waits until 15 s;
        // a change in the steady part goes out in the same pass and restarts that pause.
        bool send = fresh || it == cards_.end() || it->second.steady != next.steady ||
                    (it->second.payload != next.payload && now - it->second.at >= CARD_LEVELS_EVERY_S);
        if (!send) continue;
        publish(prefix_ + "card/" + c.key, next.payload, true, 1);
        cards_[c.key] = std::move(next);
    }
    // Cards sent earlier but absent now have their topics cleared; an empty card list therefore
    // clears them all.
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        publish(prefix_ + "card/" + it->first, "", true, 1);   // an empty retained message removes it
        it = cards_.erase(it);
    }

    if (meter_hz_ > 0) {
        // Starts as an object so that no cards gives {} and not null.
        Json m = Json::object();
        for (const auto& c : cards) m[c.key] = levels_of(c);
        publish(prefix_ + "meters", common::dump_json(Json{{"at", now}, {"cards", m}}), false, 0);
    }

    // Alerts: every open and close as it happens (the first pass only learns what is open).
    std::unordered_map<int64_t, show::Alert> now_open;
    for (const auto& a : open) now_open.emplace(a.id, a);
    // open_ outlives a lost connection, and pass does not run while the link is down. Alerts that
    // opened or closed in between are thus reported in the first pass after it returns, unless
    // they did both.
    if (open_known_) {
        for (const auto& a : open)
            if (!open_.contains(a.id))
                publish(prefix_ + "alert", common::dump_json(Json{{"type", "open"}, {"alert", show::alert_json(a)}}), false, 1);
        // A cleared alert is no longer in open, so its message carries the copy kept from the last
        // pass.
        for (const auto& [id, a] : open_)
            if (!now_open.contains(id))
                publish(prefix_ + "alert", common::dump_json(Json{{"type", "clear"}, {"alert", show::alert_json(a)}}), false, 1);
    }
    open_known_ = true;
    open_ = std::move(now_open);
    Json list = Json::array();
    for (const auto& a : open) list.push_back(show::alert_json(a));
    std::string list_text = common::dump_json(list);
    // The list is compared without its "at", which would differ in each pass and make every list
    // look new.
    if (fresh || list_text != alerts_list_) {
        publish(prefix_ + "alerts", common::dump_json(Json{{"at", now}, {"alerts", list}}), true, 1);
        alerts_list_ = std::move(list_text);
    }

    if (fresh || now - host_at_ >= HOST_EVERY_S) {
        int online = 0;
        for (const auto& c : cards) online += c.online ? 1 : 0;
        const Json host = host_source ? host_source() : Json::object();
        // Removes the 8 characters of "cuelark/" and the last slash: "cuelark/main/" has 13, so 13
        // - 9 = 4 are taken, giving "main".
        Json h{{"online", true}, {"stage", prefix_.substr(8, prefix_.size() - 9)}};
        for (const char* k : {"version", "label", "url"}) h[k] = host.is_object() ? host.value(k, "") : "";
        h["cards"] = cards.size();
        h["online_cards"] = online;
        h["alerts"] = open.size();
        h["at"] = now;
        publish(prefix_ + "host", common::dump_json(h), true, 1);
        host_at_ = now;
    }
}

Outputs::Outputs(std::filesystem::path data, OutputSources sources)
    : data_(std::move(data)), sources_(std::move(sources)) {}

Outputs::~Outputs() { stop(); }

void Outputs::stop() {
    {
        // started_ falls before restart_mutex_ is taken, so a _restart still waiting for that
        // mutex finds it false and starts nothing. One already under way finishes first, and its
        // thread is then joined below.
        std::lock_guard lock(mutex_);
        started_ = false;
    }
    std::lock_guard restarting(restart_mutex_);
    std::jthread old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(thread_);
    }
    old.request_stop();
    // Joined with mutex_ released: _run locks it to drop link_, and holding it here would
    // deadlock.
    if (old.joinable()) old.join();
}

void Outputs::start() {
    OutputSettings loaded = load_output_settings(data_);
    {
        std::lock_guard lock(mutex_);
        settings_ = loaded;
        started_ = true;
    }
    _restart();
}

OutputSettings Outputs::settings() {
    std::lock_guard lock(mutex_);
    // While not started, settings_ may not have been loaded, so the file and the credential store
    // are read instead.
    return started_ ? settings_ : load_output_settings(data_);
}

bool Outputs::configure(const OutputSettings& next) {
    bool saved = save_output_settings(data_, next);
    {
        std::lock_guard lock(mutex_);
        // Set before _restart, which copies settings_ for the new thread.
        settings_ = next;
    }
    _restart();
    return saved;
}

void Outputs::_restart() {
    std::lock_guard restarting(restart_mutex_);
    std::jthread old;
    OutputSettings s;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return;
        // Moving the thread out lets it be joined without mutex_. The old link is gone before the
        // new one opens, so its goodbye cannot overwrite the new host message.
        old = std::move(thread_);
        s = settings_;
    }
    old.request_stop();
    if (old.joinable()) old.join();   // its link says goodbye and disconnects
    if (!s.mqtt.configured() && !s.osc.configured()) return;
    std::lock_guard lock(mutex_);
    // The thread gets its own copy of the settings and so needs no lock to read them. A
    // configure() that comes in meanwhile waits on restart_mutex_ and then replaces this thread.
    thread_ = std::jthread([this, s](std::stop_token stop) { _run(stop, s); });
}

Json Outputs::state() {
    std::shared_ptr<MqttLink> link;
    OutputSettings s;
    {
        std::lock_guard lock(mutex_);
        // The shared pointer keeps the link alive once the mutex is released, even if the thread
        // drops its own.
        link = link_;
        s = settings_;
    }
    // A configured broker whose link does not exist yet also reads as "connecting".
    const char* mqtt = !s.mqtt.configured() ? "off" : link && link->connected() ? "connected" : "connecting";
    const int osc = osc_state_;
    return Json{{"mqtt", mqtt},
                {"mqtt_error", link && !link->connected() ? link->last_error() : std::string()},
                {"osc", !s.osc.configured() ? "off" : osc < 0 ? "error" : "sending"}};
}

std::vector<CardState> Outputs::_cards(const std::vector<show::Alert>& open) {
    backends::Snapshot map = sources_.devices ? sources_.devices() : nullptr;
    // No snapshot is treated as no cards.
    if (!map) return {};
    return card_states(*map, sources_.labels ? sources_.labels() : Json::object(), open);
}

std::vector<show::Alert> Outputs::_open() { return sources_.alerts ? sources_.alerts() : std::vector<show::Alert>{}; }

std::vector<CardState> Outputs::cards() { return _cards(_open()); }

std::string Outputs::metrics(const std::string& version) {
    // The alerts are read once and used for the cards too, so both parts of the text rest on the
    // same list.
    std::vector<show::Alert> open = _open();
    std::vector<CardState> cards = _cards(open);
    HostFigures host;
    host.version = version;
    host.requests = requests_;
    host.ticks = ticks_;
    host.tick_seconds = tick_seconds_;
    {
        const double now = common::now_epoch();
        std::lock_guard lock(phones_mutex_);
        // Counting also prunes: a phone last heard 61 s ago is erased, one at 60 s still counts.
        for (auto it = phones_.begin(); it != phones_.end();) {
            if (now - it->second > PHONE_SEEN_S) it = phones_.erase(it);
            else ++host.phones, ++it;
        }
    }
    {
        std::lock_guard lock(mutex_);
        host.broker_configured = settings_.mqtt.configured();
        host.broker_connected = link_ && link_->connected();
    }
    return metrics_text(cards, open, host);
}

void Outputs::note_request(const std::string& peer, bool loopback) {
    // Relaxed order is enough, as the counter guards no other data. Loopback requests are counted
    // here but not as phones.
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (loopback) return;
    const double now = common::now_epoch();
    std::lock_guard lock(phones_mutex_);
    // At the limit, known peers still get their time renewed; only new ones are left out.
    if (phones_.size() >= 4096 && !phones_.contains(peer)) return;   // a flood of addresses stays bounded
    phones_[peer] = now;
}

void Outputs::note_tick(double seconds) {
    ticks_.fetch_add(1, std::memory_order_relaxed);
    tick_seconds_ = seconds;
}

void Outputs::_run(std::stop_token stop, OutputSettings s) {
    std::shared_ptr<MqttLink> link;
    std::unique_ptr<TopicWriter> writer;
    if (s.mqtt.configured()) {
        writer = std::make_unique<TopicWriter>(s.mqtt.stage, s.mqtt.meter_hz);
        const std::string goodbye = offline_payload(s.mqtt.stage);
        // Filled in before the link is made, because the link keeps its Listening const. Both
        // handlers run on libmosquitto's thread.
        Listening listening;
        if (s.mqtt.overview) {
            listening.patterns.assign(std::begin(OVERVIEW_TOPICS), std::end(OVERVIEW_TOPICS));
            listening.message = [this](std::string_view topic, std::string_view payload) { overview.take(topic, payload); };
            listening.connected = [this] { overview.clear(); };   // what is retained comes again
        }
        // The will uses the host topic, so it replaces this host's own retained {"online": true}
        // message.
        link = std::make_shared<MqttLink>(s.mqtt, LastWill{writer->prefix() + "host", goodbye}, std::move(listening));
        link->set_goodbye(goodbye);
        std::lock_guard lock(mutex_);
        link_ = link;
    }
    std::unique_ptr<OscOut> osc;
    if (s.osc.configured()) {
        osc = std::make_unique<OscOut>(s.osc);
        osc_state_ = osc->ok() ? 1 : -1;
        if (!osc->ok()) common::log_line("[OSC]", "could not open a socket for " + s.osc.host);
    }
    // Meters go out once per pass, so the loop runs at their rate: 4 Hz gives a 250 ms pause. With
    // meters off or only OSC set, it runs twice a second.
    const int hz = s.mqtt.configured() && s.mqtt.meter_hz > 0 ? s.mqtt.meter_hz : 2;
    const auto period = std::chrono::milliseconds(1000 / hz);
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    // Dereferences link unchecked; it is called only from pass, which runs when send_mqtt has
    // found a link.
    auto publish = [&](const std::string& topic, const std::string& payload, bool retain, int qos) {
        return link->publish(topic, payload, retain, qos);
    };
    while (!stop.stop_requested()) {
        try {
            const double now = common::now_epoch();
            const bool send_mqtt = link && link->connected();
            // With nobody to send to, the sources are not read at all.
            if (send_mqtt || (osc && osc->ok())) {
                std::vector<show::Alert> open = _open();
                std::vector<CardState> cards = _cards(open);
                if (send_mqtt) {
                    writer->pass(cards, open, sources_.host, now, link->connections(), publish);
                }
                if (osc && osc->ok()) osc->send(cards, now);
            }
        } catch (const std::exception& e) {
            common::log_line("[Outputs]", e.what());
        }
        std::unique_lock lock(wait_mutex);
        // The predicate stays false, so the wait ends on the timeout or at once on a stop request;
        // a restart need not sit out the pause. wait_mutex protects nothing and is there because
        // the wait needs a lock.
        wake.wait_for(lock, stop, period, [] { return false; });
    }
    osc_state_ = 0;
    {
        std::lock_guard lock(mutex_);
        // From here state() and metrics() find no link, while the local pointer still holds it for
        // the line below.
        link_.reset();
    }
    link.reset();   // says goodbye and stops its thread: no message arrives after this
    overview.clear();
}

}  // namespace outputs
