#include "show/identity.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>

#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace show {
namespace fs = std::filesystem;

namespace {

const char* const TAG = "[Identity]";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A unit's network identity or serial: no two units share one.
bool is_strong(const std::string& identity) { return starts_with(identity, "cid:") || starts_with(identity, "sn:"); }

std::string prefix24(const std::string& ip) {
    if (std::count(ip.begin(), ip.end(), '.') != 3) return "";
    return ip.substr(0, ip.rfind('.'));
}

}  // namespace

const std::vector<std::string>& generic_ids() {
    static const std::vector<std::string> ids = {
        "", "Shure Receiver", "Shure Device", "Shure Receiver (Auto)", "Shure Receiver (Cached)", "Shure Receiver (Configured)",
    };
    return ids;
}

std::vector<std::string> host_subnets(const std::vector<std::string>& host_ips) {
    std::vector<std::string> out;
    for (const auto& ip : host_ips) {
        std::string p = prefix24(ip);
        if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    return out;
}

std::vector<std::string> identity_forms(const backends::Device& d, const std::optional<std::string>& mac) {
    std::vector<std::string> out;
    if (d.cid)
        if (std::string cid = common::trim(*d.cid); !cid.empty()) out.push_back("cid:" + common::ascii_upper(cid));
    if (d.serial)
        if (std::string sn = common::trim(*d.serial); !sn.empty()) out.push_back("sn:" + sn);
    if (mac && !mac->empty()) out.push_back("mac:" + *mac);
    std::string id = common::trim(d.device_id);
    const auto& generic = generic_ids();
    if (std::find(generic.begin(), generic.end(), id) == generic.end()) out.push_back("did:" + id);
    return out;
}

IdentityKeeper::IdentityKeeper(fs::path data_dir, PeopleStore& people, IdentityHooks hooks)
    : file_(std::move(data_dir) / IDENTITY_FILE), people_(people), hooks_(std::move(hooks)) {
    if (!hooks_.host_ips) hooks_.host_ips = [] { return common::host_addresses(); };
    if (!hooks_.neighbour_mac) hooks_.neighbour_mac = [](const std::string&) { return std::optional<std::string>(); };
    if (!hooks_.now) hooks_.now = [] { return common::now_monotonic(); };
}

void IdentityKeeper::_log_once(const std::string& kind, const std::string& message) {
    if (logged_.insert(kind).second) common::log_line(TAG, message);
}

void IdentityKeeper::_load_memory() {
    if (loaded_) return;
    loaded_ = true;
    std::error_code ec;
    const bool exists = fs::exists(file_, ec);
    Json j = common::read_settings(file_);
    if (j.is_object()) memory_ = std::move(j);
    else if (exists) _log_once("read", file_.string() + " is unreadable; units are remembered afresh");
}

bool IdentityKeeper::_on_host_subnet(const std::string& ip) {
    if (!subnets_) {
        try {
            subnets_ = host_subnets(hooks_.host_ips());
        } catch (const std::exception& e) {
            _log_once("subnets", std::string("the host's addresses are unknown: ") + e.what());
            subnets_.emplace();
        }
    }
    std::string p = prefix24(ip);
    return !p.empty() && std::find(subnets_->begin(), subnets_->end(), p) != subnets_->end();
}

std::optional<std::string> IdentityKeeper::_device_mac(const std::string& ip) {
    // Behind a router the table holds the router's MAC, shared by every unit beyond it.
    if (!_on_host_subnet(ip)) return std::nullopt;
    const double now = hooks_.now();
    if (auto it = mac_cache_.find(ip); it != mac_cache_.end() && now - it->second.at < MAC_CACHE_S) return it->second.mac;
    std::optional<std::string> mac;
    try {
        mac = hooks_.neighbour_mac(ip);
    } catch (const std::exception& e) {
        _log_once("mac", std::string("the neighbour table cannot be read: ") + e.what());
    }
    mac_cache_[ip] = CachedMac{mac, now};
    return mac;
}

std::optional<std::string> IdentityKeeper::device_uid(const backends::Device& d) {
    std::lock_guard lock(mutex_);
    subnets_.reset();
    auto forms = identity_forms(d, std::nullopt);
    if (!forms.empty() && is_strong(forms[0])) return forms[0];   // no lookup needed
    forms = identity_forms(d, _device_mac(d.ip));
    if (forms.empty()) return std::nullopt;
    return forms[0];
}

void IdentityKeeper::reconcile_identity(const backends::DeviceMap& map) {
    std::lock_guard lock(mutex_);
    try {
        _reconcile(map);
    } catch (const std::exception& e) {
        _log_once(std::string("failed: ") + e.what(), std::string("reconciling failed: ") + e.what());
    }
}

void IdentityKeeper::_reconcile(const backends::DeviceMap& map) {
    _load_memory();
    const Json before = memory_;
    subnets_.reset();   // the host's addresses as they are now
    bool remembered = false;
    const std::vector<SeenUnit> units = _seen_units(map);
    std::vector<Move> moves = _remember_units(units, remembered);
    _refuse_shared_sources(moves);
    const auto leaving = _hold_moves_onto_owned(moves, before);
    _apply_moves(moves, before, leaving, remembered);
    if (remembered || unsaved_) {
        unsaved_ = !common::write_settings(file_, memory_);
        if (unsaved_) _log_once("save", "cannot write " + file_.string());
    }
}

// The map's units with their identities. A MAC that several live units show is the bridge in
// front of them, not one of them.
std::vector<IdentityKeeper::SeenUnit> IdentityKeeper::_seen_units(const backends::DeviceMap& map) {
    auto mac_entry_at = [&](const std::string& ip) REQUIRES(mutex_) {
        for (auto it = memory_.begin(); it != memory_.end(); ++it)
            if (starts_with(it.key(), "mac:") && it->is_string() && it->get_ref<const std::string&>() == ip) return true;
        return false;
    };
    std::vector<SeenUnit> units;
    for (const auto& dp : map.devices) {
        if (!dp || dp->ip.empty()) continue;
        SeenUnit u{dp.get(), backends::device_online(*dp), std::nullopt, {}};
        // A unit with a network identity or serial needs its MAC only to retire a MAC it was
        // remembered by here; an offline record's table entry is stale or gone.
        const auto base = identity_forms(*dp, std::nullopt);
        const bool strong = !base.empty() && is_strong(base[0]);
        if (u.online && (!strong || mac_entry_at(dp->ip))) u.mac = _device_mac(dp->ip);
        units.push_back(std::move(u));
    }
    std::map<std::string, int> macs;
    for (const auto& u : units)
        if (u.mac) ++macs[*u.mac];
    for (auto& u : units) {
        if (u.mac && macs[*u.mac] > 1) u.mac.reset();
        u.forms = identity_forms(*u.d, u.mac);
    }
    return units;
}

// Remembers where each unambiguous live unit is, and the moves of those seen at a new address.
// One live unit per identity: an offline record sharing a network identity or serial with it
// is that unit at its old address; any other sharing makes the identity ambiguous.
std::vector<IdentityKeeper::Move> IdentityKeeper::_remember_units(const std::vector<SeenUnit>& units, bool& remembered) {
    std::map<std::string, std::pair<int, int>> counts;   // identity -> (online, offline) units
    for (const auto& u : units)
        if (!u.forms.empty()) ++(u.online ? counts[u.forms[0]].first : counts[u.forms[0]].second);
    auto unambiguous = [&](const std::string& id) {
        auto [online, offline] = counts[id];
        return online == 1 && (offline == 0 || is_strong(id));
    };
    std::vector<Move> moves;
    for (const auto& u : units) {
        if (!u.online || u.forms.empty() || !unambiguous(u.forms[0])) continue;
        // A unit that has answered who it is but not yet which channels it has would move no
        // cards, and its old address would look free: it is remembered once it lists them.
        if (u.d->channels.empty()) continue;
        const std::string& id = u.forms[0];
        const std::string& ip = u.d->ip;
        auto it = memory_.find(id);
        std::string old = it != memory_.end() && it->is_string() ? it->get<std::string>() : "";
        if (!old.empty() && old != ip) {
            // Moved here already in this run by a weaker identity of the same unit (first
            // known by its device id, then by the network identity SLP answered with).
            auto a = arrivals_.find(ip);
            bool already = a != arrivals_.end() && a->second.from == old &&
                           std::find(u.forms.begin() + 1, u.forms.end(), a->second.by) != u.forms.end();
            if (!already) moves.push_back({old, ip, id, u.d, &u.forms});
        }
        if (old != ip) {
            memory_[id] = ip;
            remembered = true;
        }
        // The unit is known by its strongest identity now: weaker ones remembered at this
        // address are the same unit and go, so it never counts as two.
        for (size_t i = 1; i < u.forms.size(); ++i)
            if (auto w = memory_.find(u.forms[i]); w != memory_.end() && w->is_string() && w->get_ref<const std::string&>() == ip) {
                memory_.erase(w);
                remembered = true;
            }
    }
    return moves;
}

// Two units that were last seen at the same address cannot both take its cards.
void IdentityKeeper::_refuse_shared_sources(std::vector<Move>& moves) {
    std::map<std::string, int> sources;
    for (const auto& m : moves) ++sources[m.from];
    for (auto& m : moves)
        if (sources[m.from] > 1) {
            m.go = false;
            _log_once("shared " + m.from, "two units were last seen at " + m.from + "; its cards stay where they are");
        }
}

// A move onto cards whose unit stays put (or waits itself) waits, until that unit has had its
// time to turn up elsewhere. The addresses the moves that go leave, with their count.
std::map<std::string, int> IdentityKeeper::_hold_moves_onto_owned(std::vector<Move>& moves, const Json& before) {
    const double now = hooks_.now();
    auto expired = [&](const std::string& address) REQUIRES(mutex_) {
        auto w = waiting_.find(address);
        return w != waiting_.end() && now - w->second >= OWNER_WAIT_S;
    };
    std::map<std::string, int> leaving;
    std::set<std::string> waited;
    for (bool changed = true; changed;) {
        changed = false;
        leaving.clear();
        for (const auto& m : moves)
            if (m.go) ++leaving[m.from];
        for (auto& m : moves) {
            if (!m.go || expired(m.to) || !_owner_holds(m.to, *m.forms, before, leaving, *m.d)) continue;
            m.go = false;
            changed = true;
            waited.insert(m.to);
            if (waiting_.try_emplace(m.to, now).second)
                common::log_line(TAG, "the cards of " + m.from + " wait for the unit last seen at " + m.to);
            // Tried again on every pass.
            if (before.contains(m.by)) memory_[m.by] = before[m.by];
            else memory_.erase(m.by);
        }
    }
    std::erase_if(waiting_, [&](const auto& w) REQUIRES(mutex_) { return !waited.contains(w.first) && !expired(w.first); });
    return leaving;
}

// Moves the card data of every move that goes, in one batch.
void IdentityKeeper::_apply_moves(const std::vector<Move>& moves, const Json& before,
                                  const std::map<std::string, int>& leaving, bool& remembered) {
    std::vector<CardMove> cards;
    std::vector<const Move*> applied;
    for (const auto& m : moves) {
        if (!m.go) continue;
        // That unit did not come back: its cards give way, and it is forgotten here, so it
        // never takes the newcomer's cards when it returns.
        if (_owner_holds(m.to, *m.forms, before, leaving, *m.d)) _forget_others_at(m.to, *m.forms, remembered);
        for (const auto& [n, ch] : m.d->channels)
            cards.push_back({backends::CardKey{m.from, n}.text(), backends::CardKey{m.to, n}.text()});
        applied.push_back(&m);
    }
    if (cards.empty()) return;
    people_.migrate_batch(cards);
    for (const Move* m : applied) arrivals_.erase(m->from);
    for (const Move* m : applied) {
        arrivals_[m->to] = Arrival{m->from, m->by};
        waiting_.erase(m->to);
        common::log_line(TAG, "the cards of " + m->from + " follow " + m->by + " to " + m->to);
    }
}

void IdentityKeeper::_forget_others_at(const std::string& address, const std::vector<std::string>& forms,
                                       bool& remembered) {
    for (auto it = memory_.begin(); it != memory_.end();)
        if (it->is_string() && it->get_ref<const std::string&>() == address &&
            std::find(forms.begin(), forms.end(), it.key()) == forms.end()) {
            it = memory_.erase(it);
            remembered = true;
        } else {
            ++it;
        }
}

bool IdentityKeeper::_owner_holds(const std::string& address, const std::vector<std::string>& forms, const Json& before,
                                  const std::map<std::string, int>& sources, const backends::Device& d) {
    if (sources.contains(address)) return false;   // its unit leaves in the same batch
    bool owner = false;
    for (auto it = before.begin(); it != before.end() && !owner; ++it)
        owner = it->is_string() && it->get_ref<const std::string&>() == address &&
                std::find(forms.begin(), forms.end(), it.key()) == forms.end();
    if (!owner) return false;
    for (const auto& [n, ch] : d.channels)
        if (people_.has_card_data(backends::CardKey{address, n}.text())) return true;
    return false;
}

}  // namespace show
