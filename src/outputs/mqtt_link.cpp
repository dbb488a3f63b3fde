/*
 * Keeps one connection to an MQTT broker through libmosquitto. The constructor sets the options,
 * starts an asynchronous connect and then the library's network thread, which runs the callbacks
 * and reconnects by itself. connected_, set and cleared in those callbacks, gates publish.
 * last_rc_ carries two kinds of code by sign: positive is the broker's refusal, negative a library
 * error; last_error turns either into text.
 */
#include "outputs/mqtt_link.h"

#include <mosquitto.h>

#include <mutex>
#include <random>

#include "common/log.h"

namespace outputs {

namespace {

constexpr int KEEPALIVE_S = 30;
constexpr unsigned RECONNECT_FIRST_S = 1, RECONNECT_MAX_S = 30;
const char* const SYSTEM_CA_PATH = "/etc/ssl/certs";

void lib_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Two hosts of one stage (a spare, a restarted one) must not take each other's session.
std::string client_id(const std::string& stage) {
    std::random_device rd;
    char tail[9];
    snprintf(tail, sizeof tail, "%08x", rd());
    return "cuelark-" + stage.substr(0, 32) + "-" + tail;
}

}  // namespace

MqttLink::MqttLink(const BrokerSettings& b, const LastWill& will, Listening listening)
    : will_topic_(will.topic), listening_(std::move(listening)) {
    lib_init();
    // true asks for a clean session, so the broker keeps no subscriptions and _on_connect makes
    // them anew; this comes back as self in the callbacks.
    mosq_ = mosquitto_new(client_id(b.stage).c_str(), true, this);
    if (!mosq_) {
        last_rc_ = -MOSQ_ERR_NOMEM;
        return;
    }
    mosquitto_connect_callback_set(mosq_, &MqttLink::_on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::_on_disconnect);
    mosquitto_log_callback_set(mosq_, &MqttLink::_on_log);
    // _on_message calls listening_.message unchecked, so it is registered only when there is one.
    if (listening_.message)
        mosquitto_message_callback_set(mosq_, [](mosquitto* m, void* self, const mosquitto_message* msg) {
            _on_message(m, self, msg);
        });
    if (!b.user.empty())
        mosquitto_username_pw_set(mosq_, b.user.c_str(), b.password.empty() ? nullptr : b.password.c_str());
    if (b.tls) {
        // The broker's certificate is checked against the system's authorities and its name.
        int rc = mosquitto_tls_set(mosq_, nullptr, SYSTEM_CA_PATH, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            last_rc_ = -rc;
            return;   // never falls back to a connection in the clear
        }
    }
    // The will travels in the connect packet, so it must be set before the connect; it is sent
    // with QoS 1 and retained.
    if (!will.topic.empty())
        mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(), 1, true);
    mosquitto_reconnect_delay_set(mosq_, RECONNECT_FIRST_S, RECONNECT_MAX_S, true);
    int rc = mosquitto_connect_async(mosq_, b.host.c_str(), b.port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        last_rc_ = -rc;
        common::log_line("[MQTT]", std::string("connect to ") + b.host + ": " + mosquitto_strerror(rc) + ", retrying");
    }
    // The loop retries a failed first connect with the same pauses as a lost one.
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) last_rc_ = -rc;
}

// A clean disconnect makes the broker discard the will, so the goodbye is published to its topic
// by hand. The disconnect must precede loop_stop, which without force waits for the thread to end,
// and destroy comes last, when that thread can no longer call back into this object.
MqttLink::~MqttLink() {
    if (!mosq_) return;
    if (connected_ && !will_topic_.empty() && !goodbye_.empty())
        mosquitto_publish(mosq_, nullptr, will_topic_.c_str(), static_cast<int>(goodbye_.size()), goodbye_.data(), 1, true);
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

// true means the library accepted the message, not that the broker has it; while disconnected the
// message is dropped, not queued.
bool MqttLink::publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
    if (!mosq_ || !connected_) return false;
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                             retain) == MOSQ_ERR_SUCCESS;
}

// The logged text wins over the code. Otherwise the sign picks the table: 5 is read as a broker
// refusal, while -MOSQ_ERR_CONN_LOST is negated back for mosquitto_strerror.
std::string MqttLink::last_error() const {
    {
        std::lock_guard lock(error_mutex_);
        if (!log_error_.empty()) return log_error_;
    }
    int rc = last_rc_;
    if (rc > 0) return mosquitto_connack_string(rc);
    if (rc < 0) return mosquitto_strerror(-rc);
    return "";
}

// Keeps only the latest error line, cut to 200 bytes; a successful connect clears it.
void MqttLink::_on_log(mosquitto*, void* self, int level, const char* text) {
    if (!(level & MOSQ_LOG_ERR) || !text) return;
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard lock(link->error_mutex_);
    link->log_error_ = std::string(text).substr(0, 200);
}

void MqttLink::_on_connect(mosquitto* mosq, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    link->last_rc_ = rc;
    if (rc == 0) {
        std::lock_guard lock(link->error_mutex_);
        link->log_error_.clear();
    }
    if (rc != 0) return;
    if (link->listening_.connected) link->listening_.connected();
    for (const auto& pattern : link->listening_.patterns) mosquitto_subscribe(mosq, nullptr, pattern.c_str(), 1);
    link->connections_.fetch_add(1);
    // Set last, so publish refuses until the subscriptions have been requested.
    link->connected_ = true;
}

// The view handed on points into the library's message and holds only during the call, so a
// listener must copy what it keeps.
void MqttLink::_on_message(mosquitto*, void* self, const void* m) {
    auto* link = static_cast<MqttLink*>(self);
    auto* msg = static_cast<const mosquitto_message*>(m);
    if (!msg->topic || msg->payloadlen < 0) return;
    // An exception must not unwind into the C library that called this.
    try {
        link->listening_.message(msg->topic,
                                 std::string_view(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)));
    } catch (const std::exception& e) {
        common::log_line("[MQTT]", e.what());
    }
}

void MqttLink::_on_disconnect(mosquitto*, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    link->connected_ = false;
    // An earlier reason is kept: after a refusal with 5, the closing connection leaves 5 in place.
    // rc 0 is a disconnect this side asked for.
    if (rc != 0 && link->last_rc_ == 0) link->last_rc_ = -MOSQ_ERR_CONN_LOST;
}

}  // namespace outputs
