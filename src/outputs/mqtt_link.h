// One connection to an MQTT broker (libmosquitto): connects in the background, reconnects
// with a growing pause (1 s doubling to 30 s) after the broker goes, and leaves a retained
// last-will message for when this host drops off without saying goodbye.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "outputs/output_settings.h"

struct mosquitto;

namespace outputs {

struct LastWill {
    std::string topic, payload;   // retained, QoS 1
};

// What the link listens to: the patterns subscribed on every connection, the handler of each
// message (run on libmosquitto's thread) and of each new connection (before the retained
// messages come again).
struct Listening {
    std::vector<std::string> patterns;
    std::function<void(std::string_view topic, std::string_view payload)> message;
    std::function<void()> connected;
};

// Threads: publish and the readers from any thread; libmosquitto's own thread runs the
// connection and sets the counters. Never waits for the broker: a publish is queued or, while
// no connection is up, refused (false).
class MqttLink {
public:
    MqttLink(const BrokerSettings& broker, const LastWill& will, Listening listening = {});
    ~MqttLink();   // a retained goodbye (the will's topic) when given, then disconnects
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Sends on the connection that is up now; false while none is.
    bool publish(const std::string& topic, const std::string& payload, bool retain, int qos);
    // The goodbye the destructor publishes before it disconnects.
    void set_goodbye(std::string payload) { goodbye_ = std::move(payload); }

    bool connected() const { return connected_; }
    // Moves with every connection the broker accepted: a new one means the broker may have
    // forgotten what was retained, so everything retained is sent again.
    uint64_t connections() const { return connections_; }
    // The broker's last refusal or the client's error, for the settings page ("" when none).
    std::string last_error() const;

private:
    static void _on_connect(mosquitto*, void* self, int rc);
    static void _on_disconnect(mosquitto*, void* self, int rc);
    static void _on_message(mosquitto*, void* self, const void* message);
    static void _on_log(mosquitto*, void* self, int level, const char* text);

    mosquitto* mosq_ = nullptr;
    const std::string will_topic_;
    const Listening listening_;
    std::string goodbye_;
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> connections_{0};
    std::atomic<int> last_rc_{0};   // connack code (>0) or -error
    mutable common::Mutex error_mutex_;
    std::string log_error_ GUARDED_BY(error_mutex_);   // libmosquitto's last error line (a failed TLS handshake says why)
};

}  // namespace outputs
