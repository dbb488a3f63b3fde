// Fake Sennheiser receivers: SSC v1 units answering JSON trees on UDP and TCP (port 45), SSC v2 units
// serving the REST resources over HTTPS with Basic authentication and a self-signed
// certificate made at start, and an mDNS responder answering the SSC service queries.
//
// An SSC v1 unit answers the address tree of its model: "EW-DX EM 2" / "EW-DX EM 4" (rx1..rx4,
// meters under m, the transmitter under mates), "EW-D1" (rx1), "EM 6000" (rx1, rx2, battery
// under skx, meters in mm); a model with "9000" in it, one starting "EM 90" or "SL ", or "form": "legacy"
// answers the older tree with everything under m and mates.
//
// Rig file entries under "sennheiser":
//   {"ip": "10.77.0.21", "protocol": "ssc1", "port": 45, "model": "EM 6000", "mdns": true,
//    "channels": [{"name": "Lead Vox", "frequency_khz": 512345, "rf_dbm": -60, "quality": 92,
//                  "audio_dbfs": -12, "mute": false, "gauge": 80, "lifetime": 240,
//                  "bat_type": "BA 61", "antenna": 1, "tx_mute": false}]}
//   {"ip": "10.77.0.22", "protocol": "ssc2", "port": 443, "user": "api", "password": "...",
//    "model": "EW-DX EM 4", "serial": "1234567890", "channels": [...]}
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/net.h"
#include "sim/console_peers.h"

namespace sim {

struct SennChannelConfig {
    std::string name = "Ch";
    double frequency_khz = 0;
    double rf_dbm = -65;
    double quality = 90;
    double audio_dbfs = -20;
    bool mute = false;
    double gauge = 80;
    double lifetime = 240;
    std::string bat_type = "BA 70";
    int antenna = 1;        // the active antenna, 1 or 2
    bool tx_mute = false;   // the transmitter's own mute
};

struct SennUnitConfig {
    std::string ip;
    std::string protocol = "ssc1";   // "ssc1" or "ssc2"
    int port = 0;                    // 0: 45 for ssc1, 443 for ssc2
    std::string user = "api", password;
    std::string model = "EW-DX EM 4", serial = "0000000001";
    bool mdns = true;
    bool legacy = false;   // SSC v1: the older tree whatever the model
    std::vector<SennChannelConfig> channels;
};

SennUnitConfig senn_unit_from_json(const Json& j);

class SennUnit;

// Threads: one per unit (two and more for an SSC v2 unit with several connections) and the
// mDNS responder's; public calls from any thread.
class SennRig {
public:
    explicit SennRig(std::vector<SennUnitConfig> units);
    ~SennRig();
    bool start(std::string& error);
    void stop();

    // Times the unit was asked to identify itself.
    int identifies(const std::string& ip) const;
    // SSC v1: the addresses the unit's last subscription named ("m/rx1/rssi"), the requests
    // it refused for naming an address it lacks, and those it answered.
    std::vector<std::string> subscribed(const std::string& ip) const;
    int ssc1_refusals(const std::string& ip) const;
    int ssc1_answers(const std::string& ip) const;
    // Requests an SSC v2 unit answered with 401.
    int refused(const std::string& ip) const;
    // The unit at ip falls silent for seconds with its sockets open; false when none is there.
    bool go_silent(const std::string& ip, double seconds);
    // The SSC v2 unit answers every request with a right login 403 (network control off).
    void forbid(const std::string& ip, bool on);
    // The SSC v2 unit's login changes.
    void set_password(const std::string& ip, const std::string& password);
    // A new key and certificate, as after a factory reset.
    void reset_certificate(const std::string& ip);
    // The fingerprint of the SSC v2 unit's public key ("AB:CD:...").
    std::string fingerprint(const std::string& ip) const;

private:
    SennUnit* _unit(const std::string& ip) const;

    void _mdns_loop(std::stop_token stop);
    void _mdns_answer(const std::string& query, const sockaddr_in& from);

    std::vector<std::unique_ptr<SennUnit>> units_;
    common::Fd mdns_fd_;   // 5353, shared with other listeners, joined to the mDNS group
    std::jthread mdns_thread_;
};

}  // namespace sim
