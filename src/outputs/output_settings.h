// Where the host sends its cards beyond its own pages: an MQTT broker (address, port, TLS,
// login, the stage name its topics go under, the meter rate) and an OSC target (address and
// port). Kept in outputs.json in the data folder; the broker's password only in the
// credential store.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace outputs {

inline const char* const OUTPUTS_FILE = "outputs.json";
inline const char* const BROKER_CREDENTIAL_NAME = "mqtt-broker";
constexpr int MQTT_DEFAULT_PORT = 1883;
constexpr int METER_HZ_DEFAULT = 2;
constexpr int METER_HZ_MAX = 10;
constexpr size_t HOST_MAX = 253;
constexpr size_t STAGE_MAX = 32;
constexpr size_t USER_MAX = 128;
constexpr size_t PASS_MAX = 256;

struct BrokerSettings {
    std::string host;   // "" : no broker, nothing is opened
    int port = MQTT_DEFAULT_PORT;
    bool tls = false;
    std::string user;
    std::string password;   // never written to outputs.json
    std::string stage = "stage";
    int meter_hz = METER_HZ_DEFAULT;   // 0: no meter messages
    bool overview = false;   // also listen to every stage for the festival overview
    bool configured() const { return !host.empty(); }
    bool operator==(const BrokerSettings&) const = default;
};

struct OscTarget {
    std::string host;   // a dotted IPv4 address; "" : nothing is sent
    int port = 0;
    bool configured() const { return !host.empty() && port > 0; }
    bool operator==(const OscTarget&) const = default;
};

struct OutputSettings {
    BrokerSettings mqtt;
    OscTarget osc;
    bool operator==(const OutputSettings&) const = default;
};

// A stage name that is one topic level: letters, digits, '-', '_' and '.' kept, blanks become
// '-', everything else (the topic separators and wildcards among it) dropped; cut to
// STAGE_MAX; "stage" when nothing is left.
std::string clean_stage(std::string_view name);

// The settings a POST names over the saved ones: each member given replaces the saved one
// once checked; a password of "" keeps the saved one, clear_pass removes it. Throws
// std::invalid_argument with words for the user when a value is refused.
OutputSettings settings_from_json(const Json& body, const OutputSettings& saved);
// What the settings page reads: never the password, only whether one is set.
Json settings_json(const OutputSettings& s);

// The file and the stored password; defaults where either is missing or damaged.
OutputSettings load_output_settings(const std::filesystem::path& data_folder);
// The password to the credential store, the rest to the file; false when the file could not
// be written.
bool save_output_settings(const std::filesystem::path& data_folder, const OutputSettings& s);

}  // namespace outputs
