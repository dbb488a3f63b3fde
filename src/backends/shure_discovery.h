// Finding Shure units and remembering them: configured address entries, which addresses and
// models count, the sweep's quick probe and the SLP probe read as records, bay counts, the
// merge of a discovery round, and the device cache file. No sockets here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/channel.h"
#include "common/json.h"

namespace backends {

constexpr int SLP_PORT = 8427;
inline const char* const SLP_GROUP = "239.255.254.253";
// Expanding a network larger than this yields nothing: a /8 typed by mistake would otherwise
// mean sixteen million sweep targets.
constexpr int MIN_CIDR_PREFIX = 16;

inline const char* const CONFIGURED_MODEL = "Shure Receiver (Configured)";
inline const char* const CACHED_MODEL = "Shure Receiver (Cached)";
inline const char* const DEFAULT_DEVICE_ID = "Shure Receiver";
inline const char* const DEFAULT_MODEL = "Shure Receiver";
inline const char* const UNKNOWN_DEVICE = "Shure Device";

// Private, link-local and DHCP-fallback ranges; nothing else is ever swept, connected or kept.
bool allowed_address(std::string_view ip);

// ADTQ, ADTD, AD8C, SBC441 anywhere in the upper-cased model.
bool hidden_model(std::string_view model);

// Placeholders any real model replaces (also "ULXD4", the sweep's guess).
bool generic_model(std::string_view model);

// The found map keeps a record over another unless that one has a real model.
bool probe_generic_model(std::string_view model);

// Charger models: "SBC" or "SBRC", or "CHARGER" in any case.
bool charger_model(std::string_view model);

// Expands configured entries (single addresses, a.b.c.d1-d2, a.b.c1-c2.d1-d2, networks in
// prefix notation) into addresses, without duplicates, in first-seen order.
std::vector<std::string> parse_ip_ranges(const std::vector<std::string>& entries);

// True for a configured entry that names one address (no "-" and no "/").
bool single_address_entry(std::string_view entry);

// "10.10.16" from "10.10.16.7" when that subnet is allowed; the defaults when none is.
std::vector<std::string> usable_subnets(const std::vector<std::string>& host_addresses);
inline const std::vector<std::string> DEFAULT_SUBNETS = {"10.10.16", "192.168.40"};

// Bay counts of a charger: from the sweep's probe, from SLP (with the lock), and from
// protocol replies (does nothing while the count is locked).
int probe_bay_count(std::string_view model, std::string_view id);
struct BayCount {
    int bays = 8;
    bool locked = false;
};
BayCount slp_bay_count(std::string_view model, std::string_view id);
struct ShureUnit;
using ShureUnits = std::vector<ShureUnit>;
void recalculate_num_bays(ShureUnit& unit);

// What a discovery round learnt of one address, from the sweep's probe or from SLP.
struct FoundUnit {
    std::string ip;
    std::string model;
    std::string device_id;
    std::optional<std::string> cid;          // SLP only, empty when the answer named none
    std::optional<int> num_bays;
    std::optional<bool> num_bays_locked;     // SLP only
};
// A round's finds, one per address, in the order first found.
using FoundUnits = std::vector<FoundUnit>;
FoundUnit* find_found(FoundUnits& found, std::string_view ip);

// A unit's answer to GET DEVICE_ID, GET MODEL in the sweep (a DEVICE_NAME some firmware adds
// is read too), as the round's record {ip, device_id, model, num_bays}.
FoundUnit probe_record(const std::string& ip, std::string_view reply);

// One of the host's own addresses and the index of the network interface that carries it
// (0 when no interface is known to carry it).
struct LocalAddress {
    std::string ip;
    unsigned if_index = 0;
};

// The SLP group memberships to ask for: one per interface (under its first address), since a
// second join on the same interface is refused; an address of no known interface joins by
// itself.
std::vector<LocalAddress> slp_memberships(const std::vector<LocalAddress>& own);

// The two SLP v2 Service Requests, byte for byte ("service:shure", "service:directory-agent").
std::string slp_service_request(std::string_view service_type);

// A datagram from sender read as a found record {ip, model, device_id, cid, num_bays,
// num_bays_locked}; nullopt when it names no Shure unit or a hidden one.
std::optional<FoundUnit> slp_record(std::string_view datagram, const std::string& sender);

// Puts a record into the round's found map: a probe record unless the address is already
// found with a real model; an SLP record when new, found generic, or a charger, else only a
// missing cid.
void add_probe_found(FoundUnits& found, const FoundUnit& record);
void add_slp_found(FoundUnits& found, const FoundUnit& record);

// Merges the round's found map into the units (model upgrades only from a generic one,
// placeholder ids never overwrite, cid and bay counts copied); new addresses are appended.
void merge_found(ShureUnits& units, const FoundUnits& found);

// The cache file read into units (offline, no channels); returns the addresses loaded, and
// sets error when the text could not be read as a cache. Both forms: an object keyed by
// address, or an older plain array of addresses.
std::vector<std::string> load_cache(ShureUnits& units, std::string_view text, std::string& error);
// The object form of every known unit with an allowed address.
Json cache_json(const ShureUnits& units);

// Chargers lose every channel numbered above their bay count.
void prune_charger_bays(ShureUnit& unit);

// The published record of a unit: {ip, model, device_id, online, channels, cid}, with the
// channels' sample times (none for chargers, which are polled, not metered).
Device publish_device(const ShureUnit& unit);

// Marks a unit unreachable: device and channels offline, meters zeroed.
void mark_offline(ShureUnit& unit);

}  // namespace backends
