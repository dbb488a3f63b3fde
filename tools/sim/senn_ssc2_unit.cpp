// The simulated SSC v2 unit: HTTPS with Basic authentication, a self-signed certificate and the
// device paths the client reads.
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

// EVP_DecodeBlock returns a multiple of three and counts padding as zero bytes, so the '=' signs
// are taken off the length. "YXBpOg==" decodes to 6 bytes, less 2 gives the 4 of "api:". Malformed
// input gives "", which cannot match a login because that always holds a colon.
std::string b64decode(const std::string& in) {
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return "";
    size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// SSC v2: HTTPS with Basic authentication, one thread per connection, keep-alive.
class Ssc2Unit : public SennUnit {
public:
    using SennUnit::SennUnit;
    // The threads call methods of this class through this, so they must be joined before its
    // members are destroyed.
    ~Ssc2Unit() override { stop(); }

    // The context comes before the socket, so a client that connects at once finds a certificate.
    // The accept thread starts last, when both exist.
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

    // The accept thread is joined first, so nothing is added to conns_ afterwards. The connection
    // threads are moved out and joined without mutex_, because _serve and _answer take it and a
    // join under the lock would deadlock. The context goes last. A second call finds nothing left
    // to do.
    void stop() override {
        accept_.request_stop();
        if (accept_.joinable()) accept_.join();
        std::vector<std::jthread> conns;
        {
            std::lock_guard lock(mutex_);
            conns = std::move(conns_);
        }
        // All are asked to stop before clear() joins them one by one, so they wind down together.
        for (auto& t : conns) t.request_stop();
        conns.clear();
        listen_.reset();
        std::lock_guard lock(mutex_);
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }

    // Network control switched off in the unit's own menu: a right login, every request 403.
    void forbid(bool on) override { forbidding_ = on; }

    // _answer reads the password afresh for each request, so open connections meet the change at
    // their next one.
    void set_password(const std::string& p) override {
        std::lock_guard lock(mutex_);
        config_.password = p;
    }
    int refused() const override { return refused_; }
    // A new key, and the open connections dropped, as the reboot after a factory reset does.
    void reset_certificate() override {
        std::string error;
        // The new context is in place before generation_ moves, so a client dropped by the change
        // reconnects to the new key.
        _make_context(error);
        ++generation_;
    }
    std::string fingerprint() const override {
        std::lock_guard lock(mutex_);
        return fingerprint_;
    }

private:
    // Builds key, certificate, context and fingerprint without the lock and swaps them in at the
    // end. On failure the previous context and fingerprint stay as they were.
    bool _make_context(std::string& error) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        bool ok = key && cert && ctx;
        if (ok) {
            ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
            // Valid from an hour ago, so a client whose clock runs a little behind still accepts
            // it, and for 365 days from now.
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
            X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
            X509_set_pubkey(cert, key);
            X509_NAME* name = X509_get_subject_name(cert);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(config_.ip.c_str()), -1, -1, 0);
            // Issuer equal to subject makes the certificate self-signed. Both names must be set
            // before X509_sign, whose signature covers them.
            X509_set_issuer_name(cert, name);
            ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                 SSL_CTX_use_PrivateKey(ctx, key) == 1;
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        }
        std::string fp;
        if (ok) {
            unsigned char* der = nullptr;
            // The hash covers the DER form of the public key, not the whole certificate, so it
            // follows the key alone. The null der makes OpenSSL allocate the buffer, hence the
            // OPENSSL_free.
            int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(der, static_cast<size_t>(len), digest);
            OPENSSL_free(der);
            char hex[4];
            for (unsigned char b : digest) {
                // Two digits a byte with colons between: 32 bytes make 95 characters.
                std::snprintf(hex, sizeof hex, "%02X", b);
                if (!fp.empty()) fp += ':';
                fp += hex;
            }
        }
        // The context holds its own references to key and certificate, so these are released on
        // success as well as on failure.
        if (key) EVP_PKEY_free(key);
        if (cert) X509_free(cert);
        if (!ok) {
            if (ctx) SSL_CTX_free(ctx);
            error = "cannot make a certificate for " + config_.ip;
            return false;
        }
        std::lock_guard lock(mutex_);
        // Each SSL object keeps a reference to the context it was made from, so connections
        // already open carry on after this free.
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = ctx;
        fingerprint_ = fp;
        return true;
    }

    void _accept(std::stop_token stop) {
        while (!stop.stop_requested()) {
            // The bounded wait lets the loop see a stop request within about SENN_POLL_MS even
            // when nobody connects.
            if (!common::wait_ready(listen_.get(), POLLIN, std::chrono::milliseconds(SENN_POLL_MS))) continue;
            common::Fd fd{::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
            if (!fd) continue;
            std::lock_guard lock(mutex_);
            // The lambda is mutable because it moves the socket on into _serve, which then owns
            // it. The thread object stays in conns_ until stop() joins it.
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
        // The login is checked before the 403 switch, so a wrong password gives 401 and counts in
        // refused_ even while control is off. The 6 is the length of "Basic ".
        if (!auth.starts_with("Basic ") || b64decode(auth.substr(6)) != expected) {
            ++refused_;
            return {"401 Unauthorized", R"({"error": "unauthorized"})"};
        }
        if (forbidding_) return {"403 Forbidden", R"({"error": "network control is off"})"};
        // The one PUT that is accepted, so it stands before the test that turns other methods
        // away.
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
        // "/api/channel/0/level" gives n = 0 and rest "/level"; "/api/channel/0" converts only the
        // number, so rest must be emptied beforehand. A negative or too large index counts as no
        // match. The 63 in the formats leaves room for the final zero in rest.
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
        // Also reached by a known channel with an unknown ending and by a channel number out of
        // range.
        return {"404 Not Found", R"({"error": "not found"})"};
    }

    void _serve(common::Fd fd, std::stop_token stop) {
        common::set_io_timeouts(fd.get(), std::chrono::milliseconds{200});   // the handshake's reads retry on this
        SSL* ssl = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Taken under the lock so that a certificate reset cannot free the context in between.
            // After stop() it is null and the connection ends here.
            if (ctx_) ssl = SSL_new(ctx_);
        }
        if (!ssl) return;
        SSL_set_fd(ssl, fd.get());
        int tries = 0;
        int rc = 0;
        // At most 25 attempts of about 200 ms, so a client that connects and says nothing holds
        // the thread for some 5 s.
        while ((rc = SSL_accept(ssl)) != 1 && !stop.stop_requested() && ++tries < 25) {
            int e = SSL_get_error(ssl, rc);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && errno != EAGAIN) break;
        }
        const int generation = generation_;
        // Tells a quiet line from a dead one: a timeout returns 0, a closed or failed connection
        // -1.
        auto read = [ssl](char* buf, size_t n) -> long {
            int got = SSL_read(ssl, buf, static_cast<int>(n));
            if (got > 0) return got;
            int e = SSL_get_error(ssl, got);
            return e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN) ? 0 : -1;
        };
        // Turns false on a stop and after reset_certificate(), which is how open connections get
        // dropped.
        auto going = [&] { return !stop.stop_requested() && generation == generation_; };
        HttpRequestReader requests(read, SENN_MAX_REQUEST_BYTES);
        while (rc == 1 && going()) {
            auto request = requests.next(going);
            if (!request) break;
            while (silent() && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Evaluated after the silence has passed, so a held request meets the password and the
            // 403 switch as they are by then.
            auto [status, body] = _answer(request->method, request->target, request->field("Authorization"));
            // The connection stays open after the answer, so the client needs Content-Length to
            // find the end of the body.
            std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }

    // Also guards fingerprint_ and the password in config_. Mutable so that the const
    // fingerprint() can lock it.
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

}  // namespace

std::unique_ptr<SennUnit> make_ssc2_unit(SennUnitConfig config) { return std::make_unique<Ssc2Unit>(std::move(config)); }

}  // namespace sim
