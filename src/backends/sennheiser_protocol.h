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

constexpr int SSC1_CHANNELS = 2;
constexpr int SSC2_CHANNELS = 4;

// SSC v1 messages, each ending in CR LF.
std::string ssc1_ping();
std::string ssc1_subscribe();
std::string ssc1_poll(int channels);
std::string ssc1_identify(int channel);

// The record a channel starts from: "Ch n", no frequency, no battery, offline.
Channel ssc1_blank_channel(int number);

// The messages of one read: its lines, trimmed, empty ones dropped.
std::vector<std::string> ssc1_lines(std::string_view text);

// Folds an answer tree into channels 1..channels of device (creating them when missing).
// last_audio holds each channel's time of its last audio update (for the peak hold).
// Folding never takes a channel offline; the device's online follows its channels.
void fold_ssc1_tree(Device& device, const Json& tree, int channels, std::map<int, std::optional<double>>& last_audio,
                    double now_mono);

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
