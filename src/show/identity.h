// Cards that follow their receiver: every live map is checked for units that came back at a
// new address (a DHCP lease after a switch reboot), and the names, tape colours, groups and
// photos of their channels are moved to the new card keys. A unit is known by an identity
// that does not depend on its address; identity.json remembers where each was last seen.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "backends/record.h"
#include "common/json.h"
#include "show/people.h"

namespace show {

inline const char* const IDENTITY_FILE = "identity.json";
constexpr double MAC_CACHE_S = 30;   // a lookup's result, a missing one included, is reused this long
// A unit that arrives on an address whose previous unit holds cards there and has not been seen
// since waits this long for that unit to turn up elsewhere (longer than a discovery round's
// interval), so two steps of one chain of moves never overwrite the cards of the second.
constexpr double OWNER_WAIT_S = 360;

// Device ids that name a model or a placeholder rather than one unit.
const std::vector<std::string>& generic_ids();

// The "a.b.c" prefixes of the host's IPv4 addresses (their /24 networks), once each, in order.
std::vector<std::string> host_subnets(const std::vector<std::string>& host_ips);

// Every identity a device can be known by, strongest first: "cid:" + the network identity
// upper-cased, "sn:" + the serial, "mac:" + mac (when given), "did:" + a device id that is not
// generic. Empty when it has none: such a unit is left alone.
std::vector<std::string> identity_forms(const backends::Device& d, const std::optional<std::string>& mac);

// Where the keeper looks outside: the host's addresses, the neighbour table, a clock.
struct IdentityHooks {
    std::function<std::vector<std::string>()> host_ips;                                // LAN addresses
    std::function<std::optional<std::string>(const std::string& ip)> neighbour_mac;   // usable MAC or none (none when unset)
    std::function<double()> now;                                                       // monotonic seconds
};

// Threads: reconcile_identity is safe from any thread; one runs at a time, under one lock with
// the identity memory and the MAC cache, and the card data moves under the people store's lock.
class IdentityKeeper {
public:
    // Hooks left empty use the host's own: its interface addresses, the neighbour table, the
    // monotonic clock.
    IdentityKeeper(std::filesystem::path data_dir, PeopleStore& people, IdentityHooks hooks = {});

    // One live device map: remembers where each unambiguous unit is and moves the card data of
    // a unit seen at a new address. Never throws; each kind of failure is logged once.
    void reconcile_identity(const backends::DeviceMap& map);

    // The unit identity used for d now: its strongest form, the MAC from the neighbour table
    // when the unit is on one of the host's /24 networks.
    std::optional<std::string> device_uid(const backends::Device& d);

private:
    struct CachedMac {
        std::optional<std::string> mac;
        double at = 0;
    };
    // A unit moved here in this run, and the identity it moved by.
    struct Arrival {
        std::string from;
        std::string by;
    };

    // One device of the map being reconciled, with its identities, strongest first.
    struct SeenUnit {
        const backends::Device* d;
        bool online;
        std::optional<std::string> mac;
        std::vector<std::string> forms;
    };
    // A unit seen at a new address: where it was last seen, where it is, the identity that says
    // so; go while nothing holds the move back.
    struct Move {
        std::string from, to, by;
        const backends::Device* d;
        const std::vector<std::string>* forms;
        bool go = true;
    };

    // The steps of one reconciliation, in order.
    void _reconcile(const backends::DeviceMap& map) REQUIRES(mutex_);
    std::vector<SeenUnit> _seen_units(const backends::DeviceMap& map) REQUIRES(mutex_);
    std::vector<Move> _remember_units(const std::vector<SeenUnit>& units, bool& remembered) REQUIRES(mutex_);
    void _refuse_shared_sources(std::vector<Move>& moves) REQUIRES(mutex_);
    std::map<std::string, int> _hold_moves_onto_owned(std::vector<Move>& moves, const Json& before) REQUIRES(mutex_);
    void _apply_moves(const std::vector<Move>& moves, const Json& before, const std::map<std::string, int>& leaving,
                      bool& remembered) REQUIRES(mutex_);
    // Forgets every identity remembered at address but forms.
    void _forget_others_at(const std::string& address, const std::vector<std::string>& forms, bool& remembered) REQUIRES(mutex_);
    void _load_memory() REQUIRES(mutex_);
    std::optional<std::string> _device_mac(const std::string& ip) REQUIRES(mutex_);
    bool _on_host_subnet(const std::string& ip) REQUIRES(mutex_);
    // Whether another unit, last seen at address and not leaving it now, holds cards there that
    // a move of the unit with forms (device d) would overwrite.
    bool _owner_holds(const std::string& address, const std::vector<std::string>& forms, const Json& before,
                      const std::map<std::string, int>& sources, const backends::Device& d) REQUIRES(mutex_);
    void _log_once(const std::string& kind, const std::string& message) REQUIRES(mutex_);

    const std::filesystem::path file_;
    PeopleStore& people_;
    IdentityHooks hooks_;

    common::Mutex mutex_;   // guards everything below, held for a whole reconciliation
    bool loaded_ GUARDED_BY(mutex_) = false;
    bool unsaved_ GUARDED_BY(mutex_) = false;   // the last write failed: the next pass writes again
    Json memory_ GUARDED_BY(mutex_) = Json::object();   // identity -> address last seen
    std::unordered_map<std::string, CachedMac> mac_cache_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, Arrival> arrivals_ GUARDED_BY(mutex_);   // by new address
    std::unordered_map<std::string, double> waiting_ GUARDED_BY(mutex_);     // address -> when a move there first waited
    std::optional<std::vector<std::string>> subnets_ GUARDED_BY(mutex_);   // for the pass that runs
    std::set<std::string> logged_ GUARDED_BY(mutex_);
};

}  // namespace show
