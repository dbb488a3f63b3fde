#include "sim/senn_units.h"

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

constexpr int POLL_MS = 100;
constexpr size_t MAX_REQUEST_BYTES = 16384;

std::string b64decode(const std::string& in) {
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return "";
    size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace

SennUnitConfig senn_unit_from_json(const Json& j) {
    SennUnitConfig u;
    u.ip = j.value("ip", "");
    u.protocol = j.value("protocol", "ssc1");
    u.port = j.value("port", 0);
    u.user = j.value("user", "api");
    u.password = j.value("password", "");
    u.model = j.value("model", u.protocol == "ssc2" ? "EW-DX EM 4" : "EM 6000");
    u.serial = j.value("serial", "0000000001");
    u.mdns = j.value("mdns", true);
    u.legacy = j.value("form", "documented") == "legacy";
    if (auto it = j.find("channels"); it != j.end() && it->is_array())
        for (const auto& c : *it) {
            SennChannelConfig ch;
            ch.name = c.value("name", "Ch");
            ch.frequency_khz = c.value("frequency_khz", 0.0);
            ch.rf_dbm = c.value("rf_dbm", -65.0);
            ch.quality = c.value("quality", 90.0);
            ch.audio_dbfs = c.value("audio_dbfs", -20.0);
            ch.mute = c.value("mute", false);
            ch.gauge = c.value("gauge", 80.0);
            ch.lifetime = c.value("lifetime", 240.0);
            ch.bat_type = c.value("bat_type", "BA 70");
            ch.antenna = c.value("antenna", 1) == 2 ? 2 : 1;
            ch.tx_mute = c.value("tx_mute", false);
            u.channels.push_back(ch);
        }
    return u;
}

class SennUnit {
public:
    explicit SennUnit(SennUnitConfig c) : config_(std::move(c)) {
        if (!config_.port) config_.port = config_.protocol == "ssc2" ? 443 : 45;
    }
    virtual ~SennUnit() = default;
    virtual bool start(std::string& error) = 0;
    virtual void stop() = 0;
    const SennUnitConfig& config() const { return config_; }
    int identifies() const { return identifies_; }
    // SSC v1: the addresses of the last subscription ("m/rx1/rssi"), the requests refused for
    // naming an unknown address, and the requests answered.
    virtual std::vector<std::string> subscribed() const { return {}; }
    virtual int refusals() const { return 0; }
    virtual int answers() const { return 0; }
    // Falls silent for seconds with its sockets open, as a unit that lost power behind a
    // switch that keeps the link: SSC v1 answers and pushes nothing, SSC v2 holds requests.
    void go_silent(double seconds) { silent_until_ = common::now_monotonic() + seconds; }
    bool silent() const { return common::now_monotonic() < silent_until_; }

protected:
    SennUnitConfig config_;
    std::atomic<int> identifies_{0};
    std::atomic<double> silent_until_{0};
};

namespace {

using Path = std::vector<std::string>;

// Which address tree an SSC v1 unit answers.
enum class Ssc1Tree { ewdx, ewd1, d6000, legacy };

Ssc1Tree tree_of(const SennUnitConfig& c) {
    if (c.legacy || c.model.find("9000") != std::string::npos || c.model.starts_with("EM 90") || c.model.starts_with("SL "))
        return Ssc1Tree::legacy;
    if (c.model.find("EW-D1") != std::string::npos) return Ssc1Tree::ewd1;
    if (c.model.find("EW-DX") != std::string::npos) return Ssc1Tree::ewdx;
    return Ssc1Tree::d6000;
}

std::string joined(const Path& p) { return common::join(p, "/"); }

// Every leaf of tree (null or not) with its path.
void leaves(const Json& tree, Path& path, std::vector<std::pair<Path, const Json*>>& out) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        path.push_back(it.key());
        if (it.value().is_object() && !it.value().empty()) leaves(it.value(), path, out);
        else out.emplace_back(path, &it.value());
        path.pop_back();
    }
}

void put_at(Json& tree, const Path& path, Json value) {
    Json* at = &tree;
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
    explicit Ssc1Unit(SennUnitConfig c) : SennUnit(std::move(c)), tree_(tree_of(config_)) {}
    ~Ssc1Unit() override { stop(); }

    // UDP, and TCP on the same port for stations that read SSC v1 over TCP.
    bool start(std::string& error) override {
        if (!udp_.start(config_.ip, config_.port, false,
                        [this](const std::string& b, const sockaddr_in& from) {
                            std::string reply = _reply(b, _udp_key(from), from);
                            if (!reply.empty()) udp_.send(from, reply);
                        },
                        error))
            return false;
        std::error_code ec;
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
            if (t->joinable()) t->join();
        }
        tcp_.reset();
    }
    std::vector<std::string> subscribed() const override {
        std::lock_guard lock(mutex_);
        return last_subscribed_;
    }
    int refusals() const override { return refusals_; }
    int answers() const override { return answers_; }

private:
    struct Subscription {
        Json addresses;             // a tree of null leaves
        double every_s = 0.1;
        double next = 0;            // monotonic
        std::optional<sockaddr_in> to;   // UDP; empty over TCP
    };

    // The channel config an "rxN" or "txN" key names on this unit, or nullptr.
    const SennChannelConfig* _channel(const std::string& key, const char* prefix) const {
        if (!key.starts_with(prefix) || key.size() < 3) return nullptr;
        int n = std::atoi(key.c_str() + 2);
        const int max = tree_ == Ssc1Tree::ewdx ? 4 : tree_ == Ssc1Tree::ewd1 ? 1 : 2;
        if (n < 1 || n > max || static_cast<size_t>(n) > config_.channels.size()) return nullptr;
        return &config_.channels[static_cast<size_t>(n) - 1];
    }

    // The older tree: everything of the receiver under m, the transmitter under mates.
    Json _legacy(const Path& p) const {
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
        if (p.size() < 2) return std::nullopt;
        // rx1/..., m/rx1/..., mm/rx1; mates/tx1/...
        const SennChannelConfig* rx = _channel(p[p[0] == "m" || p[0] == "mm" ? 1 : 0], "rx");
        const SennChannelConfig* tx = p[0] == "mates" ? _channel(p[1], "tx") : nullptr;
        switch (tree_) {
        case Ssc1Tree::ewdx:
        case Ssc1Tree::ewd1: {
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
                if (is({"mates", "*", "warnings"})) return tx->gauge <= 20 ? low : none;
            }
            if (tx && !dx) {
                if (is({"mates", "*", "bat_gauge"})) return tx->gauge;
                if (is({"mates", "*", "bat_type"})) return tx->bat_type;
                if (is({"mates", "*", "bat_lifetime"})) return tx->lifetime;
                if (is({"mates", "*", "bat_state"})) return "ok";
                if (is({"mates", "*", "bat_bars"})) return static_cast<int>(std::lround(tx->gauge / 20));
            }
            return std::nullopt;
        }
        case Ssc1Tree::d6000:
            if (rx && p[0] == "mm" && p.size() == 2) return Json::array({rx->rf_dbm, rx->rf_dbm - 6, rx->quality});
            if (rx && p[0] != "m" && p[0] != "mm") {
                if (is({"*", "name"})) return rx->name;
                if (is({"*", "carrier"})) return rx->frequency_khz;
                if (is({"*", "audio_mute"})) return rx->mute;
                if (is({"*", "active_warnings"})) return none;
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
        std::vector<std::pair<Path, const Json*>> all;
        Path path;
        leaves(request, path, all);
        bool ok = true;
        for (const auto& [p, v] : all) {
            if (!v->is_null()) continue;   // a write, as identify
            std::optional<Json> value = _documented(p);
            if (!value) {
                Path where = prefix;
                where.insert(where.end(), p.begin(), p.end());
                put_at(errors, where, Json::array({404, Json{{"desc", "address not found"}}}));
                ok = false;
            } else {
                put_at(request, p, *value);
            }
        }
        return ok;
    }

    std::string _udp_key(const sockaddr_in& from) const {
        return common::ipv4_text(from.sin_addr) + ":" + std::to_string(ntohs(from.sin_port));
    }

    // The answer to one request; a subscription is kept under key (to is the UDP sender).
    std::string _reply(const std::string& bytes, const std::string& key, std::optional<sockaddr_in> to) {
        if (silent()) return "";
        Json tree = common::parse_json(bytes);
        if (!tree.is_object()) return "";
        {
            std::vector<std::pair<Path, const Json*>> all;
            Path path;
            leaves(tree, path, all);
            for (const auto& [p, v] : all)
                if (p.back() == "identify" && *v == true) ++identifies_;
        }
        if (tree_ == Ssc1Tree::legacy) {
            for (const char* group : {"m", "mates"}) {
                auto g = tree.find(group);
                if (g == tree.end() || !g->is_object()) continue;
                std::vector<std::pair<Path, const Json*>> all;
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
            addresses.erase("#");
            Json filled = addresses;
            if (!_fill(filled, {"osc", "state", "subscribe"}, errors)) {
                ok = false;
                continue;
            }
            for (auto it = filled.begin(); it != filled.end(); ++it) element[it.key()] = it.value();
            const double min_ms = options.is_object() && options.value("min", Json()).is_number() ? options["min"].get<double>() : 100;
            if (!addresses.empty()) sub = Subscription{addresses, std::max(100.0, min_ms) / 1000.0, 0, to};
        }
        if (!osc.is_null()) tree["osc"] = osc;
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
            subs_[key] = *sub;
        }
        ++answers_;
        return common::dump_json(tree) + "\r\n";
    }

    // What a subscription pushes now: its addresses with their values.
    Json _values(const Json& addresses) const {
        Json filled = addresses, errors = Json::object();
        _fill(filled, {}, errors);
        return filled;
    }

    void _push_udp(std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (silent()) continue;
            const double now = common::now_monotonic();
            std::vector<std::pair<sockaddr_in, Json>> due;
            {
                std::lock_guard lock(mutex_);
                for (auto& [key, sub] : subs_)
                    if (sub.to && now >= sub.next) {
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
            if (!common::wait_ready(tcp_.get(), POLLIN, std::chrono::milliseconds(POLL_MS))) continue;
            common::Fd conn(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const std::string key = "tcp:" + std::to_string(++conn_id);
            std::string buf;
            char chunk[4096];
            while (conn && !stop.stop_requested()) {
                long n = common::read_within(conn.get(), chunk, sizeof chunk, std::chrono::milliseconds(POLL_MS));
                if (n == 0) break;
                if (n > 0) buf.append(chunk, static_cast<size_t>(n));
                for (size_t end; (end = buf.find("\r\n")) != std::string::npos; buf.erase(0, end + 2)) {
                    std::string reply = _reply(buf.substr(0, end), key, std::nullopt);
                    if (!reply.empty()) common::write_all(conn.get(), reply, std::chrono::milliseconds(1000));
                }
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
            subs_.erase(key);
        }
    }

    const Ssc1Tree tree_;
    UdpPeer udp_;
    common::Fd tcp_;
    std::jthread tcp_thread_, push_thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Subscription> subs_;        // guarded by mutex_: sender -> subscription
    std::vector<std::string> last_subscribed_;        // guarded by mutex_
    std::atomic<int> refusals_{0}, answers_{0};
};

}  // namespace

// SSC v2: HTTPS with Basic authentication, one thread per connection, keep-alive.
class Ssc2Unit : public SennUnit {
public:
    using SennUnit::SennUnit;
    ~Ssc2Unit() override { stop(); }

    bool start(std::string& error) override {
        if (!_make_context(error)) return false;
        std::error_code ec;
        listen_ = common::listen_tcp(config_.ip, config_.port, 16, ec);
        if (!listen_) {
            error = "cannot listen on " + config_.ip + ":" + std::to_string(config_.port);
            return false;
        }
        accept_ = std::jthread([this](std::stop_token stop) { _accept(stop); });
        return true;
    }

    void stop() override {
        accept_.request_stop();
        if (accept_.joinable()) accept_.join();
        std::vector<std::jthread> conns;
        {
            std::lock_guard lock(mutex_);
            conns = std::move(conns_);
        }
        for (auto& t : conns) t.request_stop();
        conns.clear();
        listen_.reset();
        std::lock_guard lock(mutex_);
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }

    // Network control switched off in the unit's own menu: a right login, every request 403.
    void forbid(bool on) { forbidding_ = on; }

    void set_password(const std::string& p) {
        std::lock_guard lock(mutex_);
        config_.password = p;
    }
    int refused() const { return refused_; }
    // A new key, and the open connections dropped, as the reboot after a factory reset does.
    void reset_certificate() {
        std::string error;
        _make_context(error);
        ++generation_;
    }
    std::string fingerprint() const {
        std::lock_guard lock(mutex_);
        return fingerprint_;
    }

private:
    bool _make_context(std::string& error) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        bool ok = key && cert && ctx;
        if (ok) {
            ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
            X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
            X509_set_pubkey(cert, key);
            X509_NAME* name = X509_get_subject_name(cert);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(config_.ip.c_str()), -1, -1, 0);
            X509_set_issuer_name(cert, name);
            ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                 SSL_CTX_use_PrivateKey(ctx, key) == 1;
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        }
        std::string fp;
        if (ok) {
            unsigned char* der = nullptr;
            int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(der, static_cast<size_t>(len), digest);
            OPENSSL_free(der);
            char hex[4];
            for (unsigned char b : digest) {
                std::snprintf(hex, sizeof hex, "%02X", b);
                if (!fp.empty()) fp += ':';
                fp += hex;
            }
        }
        if (key) EVP_PKEY_free(key);
        if (cert) X509_free(cert);
        if (!ok) {
            if (ctx) SSL_CTX_free(ctx);
            error = "cannot make a certificate for " + config_.ip;
            return false;
        }
        std::lock_guard lock(mutex_);
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = ctx;
        fingerprint_ = fp;
        return true;
    }

    void _accept(std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (!common::wait_ready(listen_.get(), POLLIN, std::chrono::milliseconds(POLL_MS))) continue;
            common::Fd fd{::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
            if (!fd) continue;
            std::lock_guard lock(mutex_);
            conns_.emplace_back([this, fd = std::move(fd)](std::stop_token s) mutable { _serve(std::move(fd), s); });
        }
    }

    // The answer to one request: status line text and body.
    std::pair<std::string, std::string> _answer(const std::string& method, const std::string& path, const std::string& auth) {
        std::string expected;
        {
            std::lock_guard lock(mutex_);
            expected = config_.user + ":" + config_.password;
        }
        if (!auth.starts_with("Basic ") || b64decode(auth.substr(6)) != expected) {
            ++refused_;
            return {"401 Unauthorized", R"({"error": "unauthorized"})"};
        }
        if (forbidding_) return {"403 Forbidden", R"({"error": "network control is off"})"};
        if (method == "PUT" && path == "/api/device/identification") {
            ++identifies_;
            return {"200 OK", "{}"};
        }
        if (method != "GET") return {"405 Method Not Allowed", "{}"};
        if (path == "/api/device/identity")
            return {"200 OK", common::dump_json(Json{{"product", config_.model}, {"serial", config_.serial}})};
        int n = -1;
        char rest[64] = "";
        const SennChannelConfig* ch = nullptr;
        auto channel_of = [&](const char* format) {
            rest[0] = '\0';
            if (std::sscanf(path.c_str(), format, &n, rest) >= 1 && n >= 0 && static_cast<size_t>(n) < config_.channels.size()) {
                ch = &config_.channels[static_cast<size_t>(n)];
                return true;
            }
            return false;
        };
        if (channel_of("/api/channel/%d%63s")) {
            std::string r = rest;
            if (r.empty()) return {"200 OK", common::dump_json(Json{{"name", ch->name}, {"mute", ch->mute}})};
            if (r == "/level") return {"200 OK", common::dump_json(Json{{"value", ch->audio_dbfs}})};
            if (r == "/signalStrengthIndicator") return {"200 OK", common::dump_json(Json{{"value", ch->rf_dbm}})};
            if (r == "/signalQualityIndicator") return {"200 OK", common::dump_json(Json{{"value", ch->quality}})};
        } else if (channel_of("/api/transmitters/%d%63s") && std::string(rest) == "/battery") {
            return {"200 OK", common::dump_json(Json{{"gauge", ch->gauge}, {"lifetime", ch->lifetime}})};
        } else if (channel_of("/api/rf/channels/%d%63s") && std::string(rest).empty()) {
            return {"200 OK", common::dump_json(Json{{"frequency", ch->frequency_khz}})};
        }
        return {"404 Not Found", R"({"error": "not found"})"};
    }

    void _serve(common::Fd fd, std::stop_token stop) {
        common::set_io_timeouts(fd.get(), std::chrono::milliseconds{200});   // the handshake's reads retry on this
        SSL* ssl = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (ctx_) ssl = SSL_new(ctx_);
        }
        if (!ssl) return;
        SSL_set_fd(ssl, fd.get());
        int tries = 0;
        int rc = 0;
        while ((rc = SSL_accept(ssl)) != 1 && !stop.stop_requested() && ++tries < 25) {
            int e = SSL_get_error(ssl, rc);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && errno != EAGAIN) break;
        }
        const int generation = generation_;
        auto read = [ssl](char* buf, size_t n) -> long {
            int got = SSL_read(ssl, buf, static_cast<int>(n));
            if (got > 0) return got;
            int e = SSL_get_error(ssl, got);
            return e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN) ? 0 : -1;
        };
        auto going = [&] { return !stop.stop_requested() && generation == generation_; };
        HttpRequestReader requests(read, MAX_REQUEST_BYTES);
        while (rc == 1 && going()) {
            auto request = requests.next(going);
            if (!request) break;
            while (silent() && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto [status, body] = _answer(request->method, request->target, request->field("Authorization"));
            std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }

    mutable std::mutex mutex_;
    SSL_CTX* ctx_ = nullptr;   // guarded by mutex_
    std::string fingerprint_;
    std::atomic<int> refused_{0};
    std::atomic<bool> forbidding_{false};
    std::atomic<int> generation_{0};
    common::Fd listen_;
    std::jthread accept_;
    std::vector<std::jthread> conns_;   // guarded by mutex_
};

SennRig::SennRig(std::vector<SennUnitConfig> units) {
    for (auto& u : units) {
        if (u.protocol == "ssc2") units_.push_back(std::make_unique<Ssc2Unit>(std::move(u)));
        else units_.push_back(std::make_unique<Ssc1Unit>(std::move(u)));
    }
}

SennRig::~SennRig() { stop(); }

namespace {

// An mDNS answer naming the service the question asked about.
std::string mdns_answer_bytes(const std::string& query, const std::string& instance) {
    std::string name = query.substr(12, query.size() - 12 - 4);   // the question's name, zero byte included
    std::string a("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12);
    a += name;
    a += std::string("\x00\x0c\x00\x01\x00\x00\x00\x78", 8);
    std::string rdata = std::string(1, static_cast<char>(instance.size())) + instance + name;
    a.push_back(static_cast<char>(rdata.size() >> 8));
    a.push_back(static_cast<char>(rdata.size() & 0xff));
    return a + rdata;
}

}  // namespace

bool SennRig::start(std::string& error) {
    std::signal(SIGPIPE, SIG_IGN);   // TLS writes to a client that has gone
    for (auto& u : units_)
        if (!u->start(error)) return false;
    bool any_mdns = std::any_of(units_.begin(), units_.end(), [](const auto& u) { return u->config().mdns; });
    if (!any_mdns) return true;
    // Queries reach the responder only where the group is routed (lo with multicast on in a
    // test's namespace); a responder that cannot join leaves discovery to configured addresses.
    std::error_code ec;
    mdns_fd_ = common::open_udp("", 5353, {.reuse_address = true}, ec);
    if (!mdns_fd_ || common::join_group(mdns_fd_.get(), "224.0.0.251", "")) {
        common::log_line("[Sim]", "mDNS responder off: the group cannot be joined here");
        mdns_fd_.reset();
        return true;
    }
    mdns_thread_ = std::jthread([this](std::stop_token stop) { _mdns_loop(stop); });
    return true;
}

void SennRig::_mdns_loop(std::stop_token stop) {
    common::Datagram d;
    while (!stop.stop_requested()) {
        if (common::receive_datagram(mdns_fd_.get(), d, 4096, std::chrono::milliseconds(POLL_MS)) != common::Received::datagram)
            continue;
        auto from = common::ipv4_endpoint(d.from_ip, d.from_port);
        if (from && d.bytes.size() > 16) _mdns_answer(d.bytes, *from);
    }
}

void SennRig::_mdns_answer(const std::string& q, const sockaddr_in& from) {
    if (static_cast<unsigned char>(q[2]) & 0x80) return;   // an answer, not a question
    for (const auto& u : units_) {
        const auto& c = u->config();
        std::string service = c.protocol == "ssc2" ? "\x0a_ssc-https\x04_tcp" : "\x04_ssc\x04_udp";
        if (!c.mdns || q.find(service) == std::string::npos) continue;
        std::error_code ec;
        common::Fd out = common::open_udp(c.ip, 0, {}, ec);
        if (out) common::send_datagram(out.get(), from, mdns_answer_bytes(q, c.model));
    }
}

void SennRig::stop() {
    mdns_thread_.request_stop();
    if (mdns_thread_.joinable()) mdns_thread_.join();
    mdns_fd_.reset();
    for (auto& u : units_) u->stop();
}

SennUnit* SennRig::_unit(const std::string& ip) const {
    for (const auto& u : units_)
        if (u->config().ip == ip) return u.get();
    return nullptr;
}

int SennRig::identifies(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->identifies() : 0;
}

std::vector<std::string> SennRig::subscribed(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->subscribed() : std::vector<std::string>{};
}

int SennRig::ssc1_refusals(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->refusals() : 0;
}

int SennRig::ssc1_answers(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->answers() : 0;
}

int SennRig::refused(const std::string& ip) const {
    auto* u = dynamic_cast<Ssc2Unit*>(_unit(ip));
    return u ? u->refused() : 0;
}

void SennRig::forbid(const std::string& ip, bool on) {
    if (auto* u = dynamic_cast<Ssc2Unit*>(_unit(ip))) u->forbid(on);
}

bool SennRig::go_silent(const std::string& ip, double seconds) {
    SennUnit* u = _unit(ip);
    if (u) u->go_silent(seconds);
    return u != nullptr;
}

void SennRig::set_password(const std::string& ip, const std::string& password) {
    if (auto* u = dynamic_cast<Ssc2Unit*>(_unit(ip))) u->set_password(password);
}

void SennRig::reset_certificate(const std::string& ip) {
    if (auto* u = dynamic_cast<Ssc2Unit*>(_unit(ip))) u->reset_certificate();
}

std::string SennRig::fingerprint(const std::string& ip) const {
    auto* u = dynamic_cast<Ssc2Unit*>(_unit(ip));
    return u ? u->fingerprint() : "";
}

}  // namespace sim
