// The wire forms of the Sennheiser SSC receivers, with no sockets: the SSC v1 messages and
// the folding of an SSC v1 answer tree into channels, the mDNS query and answer test, and the
// reading of SSC v2 resources into cards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/record.h"
#include "common/json.h"

namespace backends {

// Channels every SSC v1 receiver gets a card for (more once they answer), and the most any has.
constexpr int SSC1_CHANNELS = 2;
constexpr int SSC1_CHANNELS_MAX = 4;
constexpr int SSC2_CHANNELS = 4;

// What one SSC v1 address holds.
enum class Ssc1Value : uint8_t {
    name,
    frequency_khz,
    rf_dbm,
    rf_quality,     // percent
    af_peak_dbfs,
    rx_mute,        // boolean (or 0/1): the receiver's mute
    tx_mute,        // the transmitter's mute
    warnings,       // a list (or one text) of warnings
    bat_gauge,      // percent
    bat_bars,
    bat_type,
    bat_lifetime,   // minutes
    bat_state,      // asked, not shown
    antenna,        // the active antenna, 1 or 2
    rf_antennas,    // [RF antenna A dBm, RF antenna B dBm, link quality percent]
};

// One address a receiver may know, as its path of keys ("m", "rx1", "rssi").
struct Ssc1Address {
    std::vector<std::string> path;
    int channel = 1;
    Ssc1Value value = Ssc1Value::name;
    bool meter = false;   // changes all the time: subscribed as well as asked
    bool operator==(const Ssc1Address&) const = default;
};

// Every address of every tree the receivers are known to use, channel by channel: EW-DX (rx1..rx4,
// meters under m, the transmitter under mates), EW-D1 (rx1), Digital 6000 (rx1, rx2, battery
// under skx, meters under mm) and the older tree with everything under m and mates (rx1, rx2),
// still used by models whose forms are not documented. A connection starts by asking all of
// them and drops those the receiver answers as unknown.
const std::vector<Ssc1Address>& ssc1_known_addresses();

// SSC v1 messages, each ending in CR LF.
std::string ssc1_ping();
// Subscribes the meters among asked, inside the element beside the "#" options.
std::string ssc1_subscribe(const std::vector<Ssc1Address>& asked);
// Asks every address of asked with a null leaf.
std::string ssc1_poll(const std::vector<Ssc1Address>& asked);
std::string ssc1_identify(int channel);

// The paths an answer's osc/error tree marks unknown (leaves such as [404, {"desc": ..}]),
// each the address or a prefix of the addresses it covers; none for a tree without errors.
std::vector<std::vector<std::string>> ssc1_error_paths(const Json& tree);
// Drops from asked every address under one of the paths; answers whether any went.
bool ssc1_forget(std::vector<Ssc1Address>& asked, const std::vector<std::vector<std::string>>& unknown);

// The record a channel starts from: "Ch n", no frequency, no battery, offline.
Channel ssc1_blank_channel(int number);

// The messages of one read: its lines, trimmed, empty ones dropped.
std::vector<std::string> ssc1_lines(std::string_view text);

// SSC v1 over TCP: each message ends in a line feed, and a read may end inside one.
class Ssc1Framer {
public:
    // The messages completed by bytes (trimmed, empty ones dropped); a partial one waits for
    // the next read. A message longer than max_bytes is dropped whole and overflowed() is set.
    std::vector<std::string> feed(std::string_view bytes);
    bool overflowed() const { return overflowed_; }
    void clear() { pending_.clear(); }

    static constexpr size_t max_bytes = 65536;

private:
    std::string pending_;
    bool overflowed_ = false;
};

// Folds an answer tree into the channels of device. Channels 1 and 2 have a record while any
// of their addresses is asked, higher ones once they answered; a channel none of whose
// addresses is asked any more loses its record. last_audio holds each channel's time of its
// last audio update (for the peak hold). Folding never takes a channel offline; the device's
// online follows its channels.
void fold_ssc1_tree(Device& device, const Json& tree, const std::vector<Ssc1Address>& asked,
                    std::map<int, std::optional<double>>& last_audio, double now_mono);

// One mDNS PTR question for service ("_ssc._udp") in the local domain, asking for a unicast
// answer.
std::string mdns_query(std::string_view service);
// An mDNS response that mentions an SSC service.
bool is_ssc_mdns_answer(std::string_view datagram);

// The number a SSC v2 resource gives: a number itself, or the first numeric value, level,
// gauge or frequency of an object; nothing for booleans and anything else.
std::optional<double> v2num(const Json& value);

// The card an SSC v2 channel starts from.
Channel ssc2_blank_card();
// on_air from a channel resource's mute, which receivers give as a boolean or a text.
std::optional<bool> v2_on_air(const Json& channel_resource);
void apply_v2_channel(Channel& card, const Json& resource);
void apply_v2_meters(Channel& card, const Json& level, const Json& strength, const Json& quality);
void apply_v2_battery(Channel& card, const Json& resource);
void apply_v2_rf(Channel& card, const Json& resource);

// "512.345 MHz" from kHz.
std::string mhz_text(double khz);

}  // namespace backends
