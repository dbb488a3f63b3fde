// SSC v2: flat JSON resources over one kept-alive HTTPS connection with HTTP Basic
// authentication. Receivers present self-signed certificates, so the chain is not checked;
// instead the public key first seen at an address is pinned, and a receiver presenting
// another key gets no login.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "backends/sennheiser_client.h"
#include "backends/sennheiser_conns.h"
#include "backends/sennheiser_protocol.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"

namespace backends {
namespace {

using std::chrono::milliseconds;

// Asked one after another by sscv2_diag, each with a plain GET, so a probe changes nothing on the
// receiver. The paths cover wire channels 0 and 1, the first two in this zero-based numbering.
const char* const PROBE_PATHS[] = {
    "/api/device/identity", "/api/device/state", "/api/ssc/schema", "/api/channel/0", "/api/channel/0/level",
    "/api/channel/0/signalStrengthIndicator", "/api/channel/0/signalQualityIndicator", "/api/channel/0/warnings",
    "/api/channel/0/mute", "/api/transmitters/0", "/api/transmitters/0/battery", "/api/transmitters/0/mute",
    "/api/rf/channels/0", "/api/channel/1", "/api/channel/1/level", "/api/transmitters/1/battery", "/api/rf/channels/1",
};

// Held as a function-local static in the Session constructor: the language runs it once, even when
// several threads build their first Session together, and before the first curl_easy_init.
struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// "AB:CD:.." -> "sha256//<base64>" for curl's pinning.
std::string pin(const std::string& fingerprint) {
    std::string raw;
    // Each byte takes three characters, two hex digits and a colon, and the last has no colon.
    // "AB:CD" is read at i = 0 and i = 3, and i = 6 ends the loop. std::stoi throws on a pair that
    // is not hex.
    for (size_t i = 0; i + 1 < fingerprint.size(); i += 3) raw.push_back(static_cast<char>(std::stoi(fingerprint.substr(i, 2), nullptr, 16)));
    // Base64 needs four characters per started group of three bytes, and EVP_EncodeBlock also
    // writes a closing NUL. A 32-byte digest gives 4 * 11 + 1 = 45 characters.
    std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    // The returned length leaves out the NUL, so 45 characters shrink to 44; a NUL left inside the
    // string would end the pin early once passed as a C string.
    b64.resize(static_cast<size_t>(std::max(n, 0)));
    return "sha256//" + b64;
}

// curl may call this several times for one body, so it appends. Returning anything but the full
// byte count would make curl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One HTTPS session to a receiver with the key pinned; curl keeps the connection alive
// between requests. Threads: one user at a time.
class Session {
public:
    // code tells whether the exchange itself worked, status what the receiver answered. ok() is
    // therefore true for a 401 or 404 too, and callers have to look at status themselves.
    struct Result {
        CURLcode code = CURLE_OK;
        long status = 0;
        std::string body;
        bool ok() const { return code == CURLE_OK; }
    };

    // going may be null, and then a request runs until it ends or times out; otherwise the flag
    // must outlive the session. curl copies the string options set here, so user and pass need not
    // outlive the constructor.
    Session(const std::string& ip, int port, const std::string& user, const std::string& pass, const std::string& fingerprint,
            double timeout_s, const std::atomic<bool>* going)
        : base_("https://" + ip + ":" + std::to_string(port)), going_(going) {
        static CurlInit init;
        h_ = curl_easy_init();
        if (!h_) return;
        // Without this curl may use signals for its timeouts, which does not work in a program
        // with several threads.
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        // The star matches every host, so a proxy set in the environment is not used for
        // receivers.
        curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // Both checks would fail on a self-signed certificate. The pinned key below is still
        // compared during the handshake, and a mismatch ends the request before the Authorization
        // header is sent.
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
        pin_ = pin(fingerprint);
        curl_easy_setopt(h_, CURLOPT_PINNEDPUBLICKEY, pin_.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h_, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h_, CURLOPT_PASSWORD, pass.c_str());
        long ms = static_cast<long>(timeout_s * 1000);
        curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, ms);
        // The same span limits the connect and the request as a whole, connect included, so one
        // call cannot take longer than about timeout_s.
        curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, ms);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
        // curl calls the progress function only with NOPROGRESS off. A non-zero return aborts the
        // running transfer, so clearing the flag ends a request without waiting for its timeout.
        if (going_) {
            curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
            // The plus turns the lambda into a plain function pointer, which a variadic call such
            // as curl_easy_setopt needs.
            curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
                return static_cast<Session*>(self)->going_->load() ? 0 : 1;
            });
        }
        headers_ = curl_slist_append(headers_, "Accept: application/json");
        json_headers_ = curl_slist_append(json_headers_, "Accept: application/json");
        json_headers_ = curl_slist_append(json_headers_, "Content-Type: application/json");
    }
    ~Session() {
        // The handle goes first because curl keeps only pointers to the header lists. Freeing a
        // null list does nothing, so this also works when the constructor returned early.
        if (h_) curl_easy_cleanup(h_);
        curl_slist_free_all(headers_);
        curl_slist_free_all(json_headers_);
    }
    // The handle and lists have one owner, and curl holds this object's address for the progress
    // function, so a copy would free them twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Result get(const std::string& path) { return _perform(path, nullptr); }
    Result put(const std::string& path, const std::string& body) { return _perform(path, &body); }

private:
    // Runs one request on the shared handle, which is what keeps the connection open between
    // calls. Options stay set on the handle, so both branches set the method and headers anew each
    // time.
    Result _perform(const std::string& path, const std::string* body) {
        Result r;
        if (!h_) {
            r.code = CURLE_FAILED_INIT;
            return r;
        }
        std::string url = base_ + path;
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        if (body) {
            curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, "PUT");
            // curl does not copy these bytes; the caller's string has to live until
            // curl_easy_perform returns. POSTFIELDS alone would send a POST, and the custom
            // request name turns it into a PUT.
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
            curl_easy_setopt(h_, CURLOPT_HTTPHEADER, json_headers_);
        } else {
            // Drops the "PUT" name a previous call may have left; otherwise the next read would go
            // out as a PUT.
            curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
        }
        r.code = curl_easy_perform(h_);
        // Stays 0 when no answer arrived.
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        return r;
    }

    CURL* h_ = nullptr;
    std::string base_, pin_;
    const std::atomic<bool>* going_;
    curl_slist* headers_ = nullptr;
    curl_slist* json_headers_ = nullptr;
};

// The body of a 200 answer as JSON; a discarded value otherwise.
Json body_json(const Session::Result& r) {
    // A channel the receiver lacks ends up here through its non-200 answer; read_channels tests
    // for the discarded value to skip it.
    if (r.status != 200) return Json(Json::value_t::discarded);
    return common::parse_json(common::to_valid_utf8(r.body, false));
}

bool refused(long status) { return status == 401 || status == 403; }

// Thrown out of a cycle on a transport error.
struct Broken {
    std::string what;
};

// Thrown out of a cycle when the receiver refuses the login: every request of the cycle after
// a refusal would be one more failed login against a receiver that may lock the account.
struct Refused {
    long status;
};

// The transport error is tested first, since the status means nothing without an answer. Other
// statuses, such as 404, are returned for the caller to judge.
Session::Result checked_get(Session& s, const std::string& path) {
    auto r = s.get(path);
    if (!r.ok()) throw Broken{curl_easy_strerror(r.code)};
    if (refused(r.status)) throw Refused{r.status};
    return r;
}

// The product name and serial from the identity page, where it gives them.
void read_identity(Session& s, std::string& model, std::string& serial) {
    // If the page is not a JSON object, model and serial keep the values from an earlier read.
    Json identity = body_json(checked_get(s, "/api/device/identity"));
    if (!identity.is_object()) return;
    for (const char* k : {"product", "productName", "model"})
        if (auto i = identity.find(k); i != identity.end() && !i->is_null()) {
            model = i->is_string() ? i->get<std::string>() : common::dump_json(*i);
            break;
        }
    if (auto i = identity.find("serial"); i != identity.end() && !i->is_null())
        serial = i->is_string() ? i->get<std::string>() : common::dump_json(*i);
}

// The level, strength and quality of wire channel n into its card.
void read_channel_meters(Session& s, int n, Channel& card) {
    const std::string base = "/api/channel/" + std::to_string(n);
    Json level = body_json(checked_get(s, base + "/level"));
    Json strength = body_json(checked_get(s, base + "/signalStrengthIndicator"));
    Json quality = body_json(checked_get(s, base + "/signalQualityIndicator"));
    apply_v2_meters(card, level, strength, quality);
    // Stamped after the third answer, so a request that throws leaves the old time in place.
    card.sampled_at = common::now_monotonic();
}

// Every channel the receiver has, read whole into the cards (cards of channels it no longer
// has go); the wire channels it has.
std::set<int> read_channels(Session& s, std::map<int, Channel>& cards) {
    std::set<int> known;
    for (int n = 0; n < SSC2_CHANNELS; ++n) {
        Json ch = body_json(checked_get(s, "/api/channel/" + std::to_string(n)));
        if (ch.is_discarded()) continue;
        known.insert(n);
        // Cards are numbered from 1 and wire channels from 0, so wire channel 0 fills card 1. An
        // existing card is kept and updated; the blank one is used just for a new number.
        Channel& card = cards.try_emplace(n + 1, ssc2_blank_card()).first->second;
        apply_v2_channel(card, ch);
        apply_v2_battery(card, body_json(checked_get(s, "/api/transmitters/" + std::to_string(n) + "/battery")));
        apply_v2_rf(card, body_json(checked_get(s, "/api/rf/channels/" + std::to_string(n))));
        read_channel_meters(s, n, card);
        card.set_flag(Key::online, true);
    }
    // With known = {0} and cards 1 and 2, card 2 maps to wire channel 1 and is erased. erase
    // returns the next iterator, so the walk goes on. A throw above skips this step, so a broken
    // read removes no cards.
    for (auto it = cards.begin(); it != cards.end();) it = known.count(it->first - 1) ? std::next(it) : cards.erase(it);
    return known;
}

// The meters of the known channels only, between two whole reads.
void read_meters(Session& s, const std::set<int>& known, std::map<int, Channel>& cards) {
    for (int n : known)
        if (auto card = cards.find(n + 1); card != cards.end()) read_channel_meters(s, n, card->second);
}

}  // namespace

std::string tls_key_fingerprint(const std::string& ip, int port, double timeout_s) {
    std::string version;
    return tls_key_fingerprint(ip, port, timeout_s, version);
}

// Makes a connection of its own, completes a TLS handshake without sending a login, and hashes the
// key shown. Every failure returns an empty string; version is written only once the handshake is
// done.
std::string tls_key_fingerprint(const std::string& ip, int port, double timeout_s, std::string& version) {
    auto to = common::ipv4_endpoint(ip, static_cast<uint16_t>(port));
    if (!to) return "";
    std::error_code ec;
    auto ms = milliseconds(static_cast<long>(timeout_s * 1000));
    common::Fd fd = common::connect_within(*to, ms, ec);
    if (!fd) return "";
    common::set_io_timeouts(fd.get(), ms);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return "";
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_connect(ssl.get()) != 1) return "";
    version = SSL_get_version(ssl.get());
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
    if (!cert) return "";
    unsigned char* der = nullptr;
    // The hash covers the encoded public key, not the certificate, so a new certificate with the
    // same key keeps its fingerprint. This is also the form curl compares. With der null, OpenSSL
    // allocates the buffer, hence the OPENSSL_free below.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (len <= 0) return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    SSL_shutdown(ssl.get());
    std::string out;
    // Two hex digits and the NUL fit. Bytes AB and 05 become "AB:05", the layout pin() reads back.
    char hex[4];
    for (unsigned char b : digest) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        if (!out.empty()) out += ':';
        out += hex;
    }
    return out;
}

// Each pass checks the key if there is no session, reads, publishes and naps. Any refusal or
// transport error drops the session, so the next attempt compares the key again before a login
// goes out.
void Ssc2Conn::run() {
    const auto& o = owner_.options();
    std::unique_ptr<Session> s;
    long counter = 0;
    while (going()) {
        try {
            if (!s) {
                std::string presented = tls_key_fingerprint(ip_, o.v2_port, SSC2_TIMEOUT_S);
                if (presented.empty()) throw Broken{"no TLS handshake"};
                std::string trusted = owner_._trust_on_first_use(ip_, presented);
                if (trusted != presented) {
                    owner_._set_cert_changed(ip_, trusted, presented);
                    owner_._mark_offline(ip_);
                    owner_._nap(SSC2_BAD_PASS_RETRY_S, running_);
                    continue;
                }
                owner_._clear_cert_changed(ip_);
                s = std::make_unique<Session>(ip_, o.v2_port, user_, pass_, trusted, SSC2_TIMEOUT_S, &running_);
            }
            // With v2_slow_every at 5, passes 0, 5 and 10 read everything and the others just the
            // meters. Errors reset counter to 0, so a new session starts with a whole read, which
            // also refreshes known_.
            if (counter % o.v2_slow_every == 0) {
                read_identity(*s, model_, serial_);
                known_ = read_channels(*s, cards_);
            } else {
                read_meters(*s, known_, cards_);
            }
            // Reached only when the whole pass met no refusal, so both login flags can be cleared.
            owner_._set_bad_pass(ip_, false);
            owner_._set_refusing(ip_, false);
            _publish();
            ++counter;
            owner_._nap(o.v2_fast_s, running_);
        } catch (const Refused& r) {
            // 401: the login is wrong; 403: the login is right and the unit will not be
            // controlled over the network (its own menu switches that on).
            owner_._set_refusing(ip_, r.status == 403);
            owner_._set_bad_pass(ip_, r.status != 403);
            owner_._mark_offline(ip_);
            s.reset();
            counter = 0;
            owner_._nap(SSC2_BAD_PASS_RETRY_S, running_);
        } catch (const Broken&) {
            owner_._mark_offline(ip_);
            s.reset();
            counter = 0;
            owner_._nap(SENN_RETRY_S, running_);
        }
    }
}

// Rebuilds the channel list from cards_, so channels erased there vanish from the device too. An
// empty serial leaves the earlier one, and a device with no channels counts as offline.
void Ssc2Conn::_publish() {
    owner_._update(ip_, [&](Device& d, bool added) {
        if (added) {
            d.ip = ip_;
            d.device_id = "EW-DX";
            d.vendor = "Sennheiser";
        }
        d.model = model_;
        if (!serial_.empty()) d.serial = serial_;
        d.channels.clear();
        for (const auto& [number, card] : cards_) d.channels.emplace_back(number, card);
        d.online = std::any_of(d.channels.begin(), d.channels.end(), [](const auto& c) { return is_online(c.second); });
    });
}

// Uses a short-lived session of its own, because run() may be using its session and a Session
// takes one user at a time. Without a pinned key it sends nothing. The result says whether an
// answer came, whatever its status.
bool Ssc2Conn::identify() {
    const auto& o = owner_.options();
    std::string trusted = owner_._trusted(ip_);
    if (trusted.empty()) return false;
    Session s(ip_, o.v2_port, user_, pass_, trusted, SSC2_IDENTIFY_TIMEOUT_S, nullptr);
    auto r = s.put("/api/device/identification", common::dump_json(Json{{"visual", true}}));
    if (!r.ok()) common::log_line("[Sennheiser]", "identify " + ip_ + " failed: " + curl_easy_strerror(r.code));
    return r.ok();
}

Json sscv2_diag(const std::string& ip, const std::string& user, const std::string& password, int port, const std::string& trusted) {
    Json results = Json::array();
    try {
        std::string version;
        std::string presented = tls_key_fingerprint(ip, port, SSC2_DIAG_TIMEOUT_S, version);
        if (presented.empty()) return Json{{"ip", ip}, {"tls", nullptr}, {"error", "no TLS handshake"}, {"results", results}};
        // An empty trusted means there is nothing to compare with; the session then pins the key
        // just presented.
        if (!trusted.empty() && trusted != presented)
            return Json{{"ip", ip}, {"tls", nullptr}, {"error", "certificate changed: no login sent"}, {"results", results}};
        Json tls = nullptr;
        auto fresh = [&] {
            return std::make_unique<Session>(ip, port, user.empty() ? "api" : user, password, presented, SSC2_DIAG_TIMEOUT_S, nullptr);
        };
        auto s = fresh();
        for (const char* path : PROBE_PATHS) {
            auto r = s->get(path);
            if (!r.ok()) {
                results.push_back(Json{{"path", path}, {"error", common::cut_chars(curl_easy_strerror(r.code), 140)}});
                // A transport error costs one entry, not the whole probe: the next path starts on
                // a new connection.
                s = fresh();
                continue;
            }
            // Filled at the first answered request, so tls stays null when every path fails.
            if (tls.is_null() && !version.empty()) tls = version;   // the protocol this receiver speaks
            results.push_back(Json{{"path", path}, {"status", r.status}, {"body", common::cut_chars(common::to_valid_utf8(r.body, false), 600)}});
        }
        return Json{{"ip", ip}, {"tls", tls}, {"results", results}};
    } catch (const std::exception& e) {
        return Json{{"ip", ip}, {"error", common::cut_chars(e.what(), 200)}, {"results", results}};
    }
}

}  // namespace backends
