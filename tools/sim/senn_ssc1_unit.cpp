// The simulated SSC v1 unit: JSON over UDP (and TCP), its address trees, subscriptions and pushes.
#include "sim/senn_unit.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>
#include <cstdio>

#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "sim/http_request_reader.h"

namespace sim {
namespace {

using Path = std::vector<std::string>;

// Which address tree an SSC v1 unit answers.
enum class Ssc1Tree { ewdx, ewd1, d6000, legacy };

Ssc1Tree tree_of(const SennUnitConfig& c) {
    // The legacy flag wins over the model name, so an EW-DX marked legacy still answers the older
    // tree. A model that matches none of the tests gets the d6000 tree.
    if (c.legacy || c.model.find("9000") != std::string::npos || c.model.starts_with("EM 90") || c.model.starts_with("SL "))
        return Ssc1Tree::legacy;
    if (c.model.find("EW-D1") != std::string::npos) return Ssc1Tree::ewd1;
    if (c.model.find("EW-DX") != std::string::npos) return Ssc1Tree::ewdx;
    return Ssc1Tree::d6000;
}

std::string joined(const Path& p) { return common::join(p, "/"); }

// Every leaf of tree (null or not) with its path.
void leaves(const Json& tree, Path& path, std::vector<std::pair<Path, const Json*>>& out) {
    // tree must be an object, as keys are read from it. path is a shared work buffer, pushed and
    // popped in step, so it comes back as it went in. The pointers in out reach into tree and hold
    // only while those leaves exist.
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        path.push_back(it.key());
        // An empty object counts as a leaf: {"rx1": {"name": null}, "m": {}} gives rx1/name and m.
        if (it.value().is_object() && !it.value().empty()) leaves(it.value(), path, out);
        else out.emplace_back(path, &it.value());
        path.pop_back();
    }
}

void put_at(Json& tree, const Path& path, Json value) {
    Json* at = &tree;
    // Makes the missing objects on the way and replaces whatever else stands there, so rx9/name
    // put into {} gives {"rx9": {"name": ...}}. path must have at least one part.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        Json& next = (*at)[path[i]];
        if (!next.is_object()) next = Json::object();
        at = &next;
    }
    (*at)[path.back()] = std::move(value);
}

// SSC v1: a request tree comes back with its null leaves filled. A unit of a documented tree
// answers a request naming an address it lacks with an osc/error tree of [404, {desc}] leaves
// and nothing else, and pushes the addresses of a subscription to its sender; a unit of the
// older tree fills what it knows, leaves the rest null and ignores subscriptions.
class Ssc1Unit : public SennUnit {
public:
    // tree_of reads the base's config_, as c has already been moved from.
    explicit Ssc1Unit(SennUnitConfig c) : SennUnit(std::move(c)), tree_(tree_of(config_)) {}
    // The threads use mutex_ and subs_, which are declared after them and so destroyed first; they
    // must be joined before any member goes.
    ~Ssc1Unit() override { stop(); }

    // UDP, and TCP on the same port for stations that read SSC v1 over TCP.
    bool start(std::string& error) override {
        if (!udp_.start(config_.ip, config_.port, false,
                        [this](const std::string& b, const sockaddr_in& from) {
                            std::string reply = _reply(b, _udp_key(from), from);
                            // An empty reply means silence: the unit is playing dead or the
                            // datagram held no JSON object.
                            if (!reply.empty()) udp_.send(from, reply);
                        },
                        error))
            return false;
        std::error_code ec;
        // A failure here returns with UDP already running; stop or the destructor ends it.
        tcp_ = common::listen_tcp(config_.ip, config_.port, 4, ec);
        if (!tcp_) {
            error = "cannot listen on TCP " + config_.ip + ":" + std::to_string(config_.port);
            return false;
        }
        tcp_thread_ = std::jthread([this](std::stop_token stop) { _tcp(stop); });
        push_thread_ = std::jthread([this](std::stop_token stop) { _push_udp(stop); });
        return true;
    }
    void stop() override {
        udp_.stop();
        for (auto* t : {&tcp_thread_, &push_thread_}) {
            t->request_stop();
            // Not joinable when start failed before making the threads, or on a second stop.
            if (t->joinable()) t->join();
        }
        // Closed after the join, because _tcp waits on this descriptor.
        tcp_.reset();
    }
    std::vector<std::string> subscribed() const override {
        std::lock_guard lock(mutex_);
        // The addresses of the latest accepted subscription from any sender; they stay here after
        // its connection closes.
        return last_subscribed_;
    }
    int refusals() const override { return refusals_; }
    int answers() const override { return answers_; }

private:
    struct Subscription {
        Json addresses;             // a tree of null leaves
        double every_s = 0.1;
        // Starts at 0, so the first push is due on the next pass.
        double next = 0;            // monotonic
        std::optional<sockaddr_in> to;   // UDP; empty over TCP
    };

    // The channel config an "rxN" or "txN" key names on this unit, or nullptr.
    const SennChannelConfig* _channel(const std::string& key, const char* prefix) const {
        if (!key.starts_with(prefix) || key.size() < 3) return nullptr;
        // Both prefixes are two characters long, so the number starts at index 2. "rx2" gives 2,
        // and "rxa" gives 0, which is turned down below.
        int n = std::atoi(key.c_str() + 2);
        // The tree caps the channels whatever the config lists: a d6000 unit with four configured
        // channels still answers for rx1 and rx2 alone.
        const int max = tree_ == Ssc1Tree::ewdx ? 4 : tree_ == Ssc1Tree::ewd1 ? 1 : 2;
        if (n < 1 || n > max || static_cast<size_t>(n) > config_.channels.size()) return nullptr;
        return &config_.channels[static_cast<size_t>(n) - 1];
    }

    // The older tree: everything of the receiver under m, the transmitter under mates.
    Json _legacy(const Path& p) const {
        // Null stands for an unknown address here, so such a leaf goes back as null and not as an
        // error.
        if (p.size() != 3) return nullptr;
        if (p[0] == "m")
            if (const auto* c = _channel(p[1], "rx")) {
                const std::string& k = p[2];
                if (k == "rf_quality") return c->quality;
                if (k == "rf_level") return c->rf_dbm;
                if (k == "af_peak") return c->audio_dbfs;
                if (k == "mute") return c->mute;
                if (k == "name") return c->name;
                if (k == "freq") return c->frequency_khz;
                if (k == "warnings") return Json::array();
            }
        // rxN and txN share one channel record: rx2 and tx2 both read channels[1].
        if (p[0] == "mates")
            if (const auto* c = _channel(p[1], "tx")) {
                const std::string& k = p[2];
                if (k == "bat_gauge") return c->gauge;
                if (k == "bat_state") return "ok";
                if (k == "bat_type") return c->bat_type;
                if (k == "bat_lifetime") return c->lifetime;
            }
        return nullptr;
    }

    // The value at p on a unit of a documented tree; nullopt for an address it lacks.
    std::optional<Json> _documented(const Path& p) const {
        auto is = [&](std::initializer_list<const char*> want) {
            if (want.size() != p.size()) return false;
            size_t i = 0;
            for (const char* w : want) {
                if (*w != '*' && p[i] != w) return false;
                ++i;
            }
            return true;
        };
        const Json low = Json::array({"Low_Battery"});
        const Json none = Json::array();
        // Makes p[1] below exist. It also means that a bare {"rx1": null} counts as an unknown
        // address.
        if (p.size() < 2) return std::nullopt;
        // rx1/..., m/rx1/..., mm/rx1; mates/tx1/...
        const SennChannelConfig* rx = _channel(p[p[0] == "m" || p[0] == "mm" ? 1 : 0], "rx");
        const SennChannelConfig* tx = p[0] == "mates" ? _channel(p[1], "tx") : nullptr;
        switch (tree_) {
        case Ssc1Tree::ewdx:
        case Ssc1Tree::ewd1: {
            // The two share the receiver's name, frequency, mute and warnings. Beyond that, ewdx
            // has meters under m and a nested battery object, while ewd1 has rf_quality on the
            // receiver and flat bat_ names.
            const bool dx = tree_ == Ssc1Tree::ewdx;
            if (rx && p[0] != "m" && p[0] != "mm") {
                if (is({"*", "name"})) return rx->name;
                if (is({"*", "frequency"})) return rx->frequency_khz;
                if (is({"*", "mute"})) return rx->mute;
                if (is({"*", "warnings"})) return none;
                if (!dx && is({"*", "rf_quality"})) return rx->quality;
            }
            if (dx && rx && p[0] == "m") {
                if (is({"m", "*", "rssi"})) return rx->rf_dbm;
                if (is({"m", "*", "rsqi"})) return rx->quality;
                if (is({"m", "*", "divi"})) return rx->antenna;
            }
            if (tx && dx) {
                if (is({"mates", "*", "battery", "gauge"})) return tx->gauge;
                if (is({"mates", "*", "battery", "type"})) return tx->bat_type;
                if (is({"mates", "*", "battery", "lifetime"})) return tx->lifetime;
                if (is({"mates", "*", "mute"})) return tx->tx_mute;
                if (is({"mates", "*", "name"})) return tx->name;
                // The limit is inclusive: a gauge of 20 warns, 21 does not.
                if (is({"mates", "*", "warnings"})) return tx->gauge <= 20 ? low : none;
            }
            if (tx && !dx) {
                if (is({"mates", "*", "bat_gauge"})) return tx->gauge;
                if (is({"mates", "*", "bat_type"})) return tx->bat_type;
                if (is({"mates", "*", "bat_lifetime"})) return tx->lifetime;
                if (is({"mates", "*", "bat_state"})) return "ok";
                // 100 gives 5 bars and 80 gives 4.
                if (is({"mates", "*", "bat_bars"})) return static_cast<int>(std::lround(tx->gauge / 20));
            }
            return std::nullopt;
        }
        case Ssc1Tree::d6000:
            // One address carries all the meters as an array; a level of -60 gives [-60, -66,
            // quality].
            if (rx && p[0] == "mm" && p.size() == 2) return Json::array({rx->rf_dbm, rx->rf_dbm - 6, rx->quality});
            if (rx && p[0] != "m" && p[0] != "mm") {
                if (is({"*", "name"})) return rx->name;
                if (is({"*", "carrier"})) return rx->frequency_khz;
                if (is({"*", "audio_mute"})) return rx->mute;
                if (is({"*", "active_warnings"})) return none;
                // On this tree the transmitter's battery sits under the receiver, and a request
                // under mates is an unknown address.
                if (is({"*", "skx", "battery", "percent"})) return rx->gauge;
                if (is({"*", "skx", "battery", "time"})) return rx->lifetime;
            }
            return std::nullopt;
        case Ssc1Tree::legacy:
            return _legacy(p);
        }
        return std::nullopt;
    }

    // request's null leaves filled; false with the unknown addresses put into errors.
    bool _fill(Json& request, const Path& prefix, Json& errors) const {
        // The pointers stay good while put_at runs below, since it overwrites leaves that are
        // already there and adds no keys.
        std::vector<std::pair<Path, const Json*>> all;
        Path path;
        leaves(request, path, all);
        bool ok = true;
        for (const auto& [p, v] : all) {
            if (!v->is_null()) continue;   // a write, as identify
            std::optional<Json> value = _documented(p);
            if (!value) {
                // prefix goes into the error path and not into the lookup, so a bad rx9/name in a
                // subscription is reported at osc/state/subscribe/rx9/name.
                Path where = prefix;
                where.insert(where.end(), p.begin(), p.end());
                put_at(errors, where, Json::array({404, Json{{"desc", "address not found"}}}));
                // Goes on after a miss, so one refusal names every unknown address in the request.
                ok = false;
            } else {
                put_at(request, p, *value);
            }
        }
        return ok;
    }

    std::string _udp_key(const sockaddr_in& from) const {
        // The port is part of the key, so two programs on one host keep separate subscriptions.
        // TCP keys start with "tcp:" and cannot clash with these.
        return common::ipv4_text(from.sin_addr) + ":" + std::to_string(ntohs(from.sin_port));
    }

    // The answer to one request; a subscription is kept under key (to is the UDP sender).
    std::string _reply(const std::string& bytes, const std::string& key, std::optional<sockaddr_in> to) {
        if (silent()) return "";
        Json tree = common::parse_json(bytes);
        if (!tree.is_object()) return "";
        {
            // Runs before any check of the addresses, so an identify counts even when the request
            // is refused. The block ends before tree is changed, as its pointers would not outlast
            // the erase below.
            std::vector<std::pair<Path, const Json*>> all;
            Path path;
            leaves(tree, path, all);
            for (const auto& [p, v] : all)
                if (p.back() == "identify" && *v == true) ++identifies_;
        }
        if (tree_ == Ssc1Tree::legacy) {
            // Everything outside these two groups, osc included, is echoed as it came.
            for (const char* group : {"m", "mates"}) {
                auto g = tree.find(group);
                if (g == tree.end() || !g->is_object()) continue;
                std::vector<std::pair<Path, const Json*>> all;
                // The path starts with the group, because _legacy expects all three parts, as in
                // m/rx1/rf_level.
                Path path{group};
                leaves(*g, path, all);
                for (const auto& [p, v] : all)
                    if (v->is_null()) put_at(tree, p, _legacy(p));
            }
            ++answers_;
            return common::dump_json(tree) + "\r\n";
        }
        Json errors = Json::object();
        std::optional<Subscription> sub;
        Json osc;
        if (auto it = tree.find("osc"); it != tree.end()) {
            osc = *it;
            // Taken out before _fill, which would report a null such as osc/ping as an unknown
            // address; it is put back further down.
            tree.erase(it);
        }
        bool ok = _fill(tree, {}, errors);
        // Ping and other osc requests are echoed as they came; a subscription's addresses come
        // back with their values.
        Json* list = nullptr;
        if (osc.is_object())
            if (auto st = osc.find("state"); st != osc.end() && st->is_object())
                if (auto sb = st->find("subscribe"); sb != st->end() && sb->is_array()) list = &*sb;
        for (size_t i = 0; list && i < list->size(); ++i) {
            Json& element = (*list)[i];
            if (!element.is_object()) continue;
            const Json options = element.value("#", Json::object());
            Json addresses = element;
            // "#" holds the subscription's options and must not be looked up as an address.
            addresses.erase("#");
            Json filled = addresses;
            if (!_fill(filled, {"osc", "state", "subscribe"}, errors)) {
                ok = false;
                // The remaining elements are still checked, so that their unknown addresses reach
                // the same refusal.
                continue;
            }
            // Copied key by key, so the element keeps its "#" options in the answer.
            for (auto it = filled.begin(); it != filled.end(); ++it) element[it.key()] = it.value();
            // Without a numeric min the interval is 100 ms, which is also the floor: a min of 50
            // gives 0.1 s and 500 gives 0.5 s.
            const double min_ms = options.is_object() && options.value("min", Json()).is_number() ? options["min"].get<double>() : 100;
            // An element with options alone subscribes to nothing. When several carry addresses,
            // the last one is kept.
            if (!addresses.empty()) sub = Subscription{addresses, std::max(100.0, min_ms) / 1000.0, 0, to};
        }
        if (!osc.is_null()) tree["osc"] = osc;
        // One unknown address refuses the whole request: the values found are dropped and no
        // subscription is stored. An unknown rx9/name comes back as {"osc": {"error": [{"rx9":
        // {"name": [404, {"desc": "address not found"}]}}]}}.
        if (!ok) {
            ++refusals_;
            return common::dump_json(Json{{"osc", Json{{"error", Json::array({errors})}}}}) + "\r\n";
        }
        if (sub) {
            std::vector<std::pair<Path, const Json*>> all;
            Path path;
            leaves(sub->addresses, path, all);
            std::lock_guard lock(mutex_);
            last_subscribed_.clear();
            for (const auto& [p, v] : all) last_subscribed_.push_back(joined(p));
            // Replaces the sender's earlier subscription, if it had one.
            subs_[key] = *sub;
        }
        ++answers_;
        return common::dump_json(tree) + "\r\n";
    }

    // What a subscription pushes now: its addresses with their values.
    Json _values(const Json& addresses) const {
        Json filled = addresses, errors = Json::object();
        // The addresses were all found when the subscription was accepted, so errors is not looked
        // at.
        _fill(filled, {}, errors);
        return filled;
    }

    void _push_udp(std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Sets the grain of the pushes: one goes out on the first pass at or after its due
            // time.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Subscriptions outlive a silence, and their pushes resume when it ends.
            if (silent()) continue;
            const double now = common::now_monotonic();
            // Filled with copies under the lock and sent after it is released, so a slow send does
            // not hold up _reply.
            std::vector<std::pair<sockaddr_in, Json>> due;
            {
                std::lock_guard lock(mutex_);
                for (auto& [key, sub] : subs_)
                    if (sub.to && now >= sub.next) {
                        // Counted from now and not from the missed time, so a silence is not
                        // followed by a burst of late pushes.
                        sub.next = now + sub.every_s;
                        due.emplace_back(*sub.to, sub.addresses);
                    }
            }
            for (const auto& [to, addresses] : due) udp_.send(to, common::dump_json(_values(addresses)) + "\r\n");
        }
    }

    // One connection at a time; each line is one request, and a subscription made on the
    // connection is pushed on it.
    void _tcp(std::stop_token stop) {
        int conn_id = 0;
        while (!stop.stop_requested()) {
            if (!common::wait_ready(tcp_.get(), POLLIN, std::chrono::milliseconds(SENN_POLL_MS))) continue;
            common::Fd conn(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The number keeps rising, so a new connection cannot inherit an earlier one's
            // subscription.
            const std::string key = "tcp:" + std::to_string(++conn_id);
            std::string buf;
            char chunk[4096];
            while (conn && !stop.stop_requested()) {
                // The short wait lets the loop come round for pushes and the stop request even
                // when the station sends nothing.
                long n = common::read_within(conn.get(), chunk, sizeof chunk, std::chrono::milliseconds(SENN_POLL_MS));
                if (n == 0) break;
                if (n > 0) buf.append(chunk, static_cast<size_t>(n));
                // Splits the stream into requests: "A\r\nB\r\nC" answers A and B and keeps C until
                // the rest of its line arrives.
                for (size_t end; (end = buf.find("\r\n")) != std::string::npos; buf.erase(0, end + 2)) {
                    // No UDP sender is given, which is how _push_udp knows to pass this
                    // subscription over.
                    std::string reply = _reply(buf.substr(0, end), key, std::nullopt);
                    if (!reply.empty()) common::write_all(conn.get(), reply, std::chrono::milliseconds(1000));
                }
                // Copied out under the lock and written after it, since a write may take up to a
                // second.
                std::optional<Json> push;
                {
                    std::lock_guard lock(mutex_);
                    auto it = subs_.find(key);
                    const double now = common::now_monotonic();
                    if (it != subs_.end() && now >= it->second.next) {
                        it->second.next = now + it->second.every_s;
                        push = it->second.addresses;
                    }
                }
                if (push) common::write_all(conn.get(), common::dump_json(_values(*push)) + "\r\n", std::chrono::milliseconds(1000));
            }
            std::lock_guard lock(mutex_);
            // Nothing can be pushed on a closed connection, so its subscription goes with it.
            subs_.erase(key);
        }
    }

    const Ssc1Tree tree_;
    UdpPeer udp_;
    common::Fd tcp_;
    std::jthread tcp_thread_, push_thread_;
    // Mutable so that subscribed(), a const method, can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Subscription> subs_;        // guarded by mutex_: sender -> subscription
    std::vector<std::string> last_subscribed_;        // guarded by mutex_
    // Atomic because requests over UDP and TCP can be counted at the same time while another
    // thread reads the totals.
    std::atomic<int> refusals_{0}, answers_{0};
};

}  // namespace

// The class stays private to this unit of code, and callers get the SennUnit interface; nothing
// listens until they call start.
std::unique_ptr<SennUnit> make_ssc1_unit(SennUnitConfig config) { return std::make_unique<Ssc1Unit>(std::move(config)); }

}  // namespace sim
