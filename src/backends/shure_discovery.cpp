#include "backends/shure_discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <unordered_set>

#include "backends/record_json.h"
#include "backends/shure_protocol.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/text.h"

namespace backends {
namespace {

// Compiled once at start-up, before any sweep worker runs.
const std::regex RE_TWO_RANGES(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})-(\d{1,3})\.(\d{1,3})-(\d{1,3}))");
// Both range patterns are used with regex_match, so the whole entry has to fit, and three digits
// per group keep std::stoi within range.
const std::regex RE_ONE_RANGE(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})-(\d{1,3}))");
// Braced values may hold spaces, as in DEVICE_NAME {Lead Vox}; the word form below stops at a
// space or at the closing '>'.
const std::regex RE_NAME_BRACED(R"(DEVICE_NAME\s+\{([^}]*)\})");
const std::regex RE_NAME_WORD(R"(DEVICE_NAME\s+([^\s>]+))");
const std::regex RE_MODEL_BRACED(R"(MODEL\s+\{([^}]*)\})");
const std::regex RE_ID_BRACED(R"(DEVICE_ID\s+\{([^}]*)\})");
// Accepts cid= and acn-cid=, with or without an opening parenthesis; 36 characters are 32 hex
// digits and four hyphens.
const std::regex RE_CID_ATTR(R"(\(?(?:acn-)?cid=([0-9A-Fa-f-]{36}))");
const std::regex RE_UUID(R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})");

bool has(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// Takes the address in host byte order, highest octet first: 0x0A0A1007 gives 10.10.16.7.
std::string dotted(uint32_t host_order) {
    return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 0xFF) + "." +
           std::to_string((host_order >> 8) & 0xFF) + "." + std::to_string(host_order & 0xFF);
}

// Host addresses of a network in prefix notation (host bits allowed); error says why not.
bool expand_cidr(const std::string& entry, std::vector<std::string>& out, std::string& error) {
    size_t slash = entry.find('/');
    std::string addr = common::trim(entry.substr(0, slash));
    std::string bits_text = common::trim(entry.substr(slash + 1));
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) {
        error = "'" + addr + "' is not an IPv4 address";
        return false;
    }
    auto bits = common::parse_int(bits_text);
    // The digits-only test refuses signed text such as +24, whatever parse_int itself accepts.
    if (bits_text.empty() || !bits || *bits < 0 || *bits > 32 || bits_text.find_first_not_of("0123456789") != std::string::npos) {
        error = "'" + bits_text + "' is not a valid prefix length";
        return false;
    }
    if (*bits < MIN_CIDR_PREFIX) {
        error = "network larger than /" + std::to_string(MIN_CIDR_PREFIX);
        return false;
    }
    uint32_t mask = *bits == 0 ? 0 : 0xFFFFFFFFu << (32 - *bits);
    uint32_t net = ntohl(a.s_addr) & mask;
    uint32_t last = net | ~mask;
    if (*bits >= 31) {
        for (uint64_t v = net; v <= last; ++v) out.push_back(dotted(static_cast<uint32_t>(v)));
    } else {
        for (uint64_t v = uint64_t{net} + 1; v < last; ++v) out.push_back(dotted(static_cast<uint32_t>(v)));
    }
    return true;
}

// Swaps before capping, so 300-10 becomes 10-255. When both ends exceed 255, lo stays above hi and
// the caller's loop yields nothing.
void ordered_bounds(int& lo, int& hi) {
    if (lo > hi) std::swap(lo, hi);
    if (hi > 255) hi = 255;
}

// The value runs from just after name, which includes its '=', to the next ')' or ',' or the end
// of the text: "(acn-fctn=AD4D)" gives AD4D. A missing attribute and an empty one both return "",
// so slp_record tests for presence separately.
std::string attr(const std::string& text, const std::string& name) {
    size_t at = text.find(name);
    if (at == std::string::npos) return "";
    size_t start = at + name.size();
    size_t end = text.find_first_of("),", start);
    return common::trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// A missing key and a value of another type are treated alike, so get runs on strings alone and an
// edited cache file falls back instead of failing here.
std::string text_or(const Json& record, const char* key, const std::string& fallback) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Counts outside 1 to 8 and non-integers fall back to the default, since the cache is a file that
// may hold anything.
int cached_bays(const Json& record) {
    auto it = record.find("num_bays");
    if (it == record.end() || !it->is_number_integer()) return DEFAULT_NUM_BAYS;
    int64_t v = it->get<int64_t>();
    return v >= 1 && v <= 8 ? static_cast<int>(v) : DEFAULT_NUM_BAYS;
}

bool cached_bays_locked(const Json& record) {
    auto it = record.find("num_bays_locked");
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

ShureUnit stored_unit(const std::string& ip, const std::string& model, const std::string& id, int bays, bool locked) {
    ShureUnit u;
    u.rec.ip = ip;
    u.rec.model = model;
    u.rec.device_id = id;
    u.rec.online = false;
    u.num_bays = bays;
    u.num_bays_locked = locked;
    return u;
}

// Puts a unit in place of the one with its address, else appends it.
void put(ShureUnits& units, ShureUnit unit) {
    // Replaces the whole unit, including its channels and working state; nothing of the earlier
    // record is kept.
    if (ShureUnit* known = find_unit(units, unit.rec.ip)) *known = std::move(unit);
    else units.push_back(std::move(unit));
}

}  // namespace

bool allowed_address(std::string_view ip) {
    if (ip.starts_with("10.") || ip.starts_with("192.168.") || ip.starts_with("169.254.")) return true;
    for (int b = 16; b <= 31; ++b)
        if (ip.starts_with("172." + std::to_string(b) + ".")) return true;
    return false;
}

bool hidden_model(std::string_view model) {
    std::string up = common::ascii_upper(model);
    for (const char* h : {"ADTQ", "ADTD", "AD8C", "SBC441"})
        if (has(up, h)) return true;
    return false;
}

bool generic_model(std::string_view model) {
    for (const char* g : {"", "Shure Receiver", "Shure Receiver (Auto)", "Shure Receiver (Cached)", "Shure Device", "ULXD4"})
        if (model == g) return true;
    return false;
}

// A narrower list than generic_model: it holds the placeholders that a discovery record can carry
// within a round, not the cached one.
bool probe_generic_model(std::string_view model) {
    for (const char* g : {"ULXD4", "Shure Receiver", "Shure Device", "Shure Receiver (Auto)"})
        if (model == g) return true;
    return false;
}

bool charger_model(std::string_view model) {
    return has(model, "SBC") || has(model, "SBRC") || has(common::ascii_upper(model), "CHARGER");
}

std::vector<std::string> parse_ip_ranges(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // The set decides whether an address is new and the vector keeps the order, so overlapping
    // entries give an address once, at its first position.
    auto add = [&](const std::string& ip) {
        if (seen.insert(ip).second) out.push_back(ip);
    };
    for (const auto& raw : entries) {
        std::string entry = common::trim(raw);
        if (entry.empty()) continue;
        if (entry.find('/') != std::string::npos) {
            std::vector<std::string> hosts;
            std::string error;
            if (expand_cidr(entry, hosts, error)) {
                for (const auto& h : hosts) add(h);
                continue;
            }
            common::log_line("[IP Parse]", "CIDR parsing error for " + entry + ": " + error);
        }
        std::smatch m;
        if (std::regex_match(entry, m, RE_TWO_RANGES)) {
            // For 10.0.4-2.10-12 the third octet is reordered to 2..4 and the fourth runs 10..12,
            // which gives nine addresses.
            int c1 = std::stoi(m[3]), c2 = std::stoi(m[4]), d1 = std::stoi(m[5]), d2 = std::stoi(m[6]);
            ordered_bounds(c1, c2);
            ordered_bounds(d1, d2);
            // Going through integers drops leading zeros, so 010.000 becomes 10.0 and duplicates
            // written differently are still recognised.
            std::string ab = std::to_string(std::stoi(m[1])) + "." + std::to_string(std::stoi(m[2])) + ".";
            for (int c = c1; c <= c2; ++c)
                for (int d = d1; d <= d2; ++d) add(ab + std::to_string(c) + "." + std::to_string(d));
            continue;
        }
        if (std::regex_match(entry, m, RE_ONE_RANGE)) {
            int d1 = std::stoi(m[4]), d2 = std::stoi(m[5]);
            ordered_bounds(d1, d2);
            std::string abc = std::to_string(std::stoi(m[1])) + "." + std::to_string(std::stoi(m[2])) + "." +
                              std::to_string(std::stoi(m[3])) + ".";
            for (int d = d1; d <= d2; ++d) add(abc + std::to_string(d));
            continue;
        }
        add(entry);
    }
    return out;
}

bool single_address_entry(std::string_view entry) {
    return !has(entry, "-") && !has(entry, "/");
}

std::vector<std::string> usable_subnets(const std::vector<std::string>& host_addresses) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& ip : host_addresses) {
        // Loopback is skipped, then the last octet is cut off; host addresses that share their
        // first three octets give one subnet.
        if (ip.starts_with("127.")) continue;
        size_t last_dot = ip.rfind('.');
        if (last_dot == std::string::npos || last_dot == 0) continue;
        std::string prefix = ip.substr(0, last_dot);
        if (!allowed_address(prefix + ".")) continue;
        if (seen.insert(prefix).second) out.push_back(prefix);
    }
    if (out.empty()) return DEFAULT_SUBNETS;
    return out;
}

// The rack size is read from the id, in any letter case: an SBC220 whose id contains 3UP counts as
// 6 bays, and without such a marker as 2. Models not named here get 8.
int probe_bay_count(std::string_view model, std::string_view id) {
    std::string m = common::ascii_upper(model), i = common::ascii_upper(id);
    if (has(m, "SBC220") || has(m, "SBC250")) {
        if (has(i, "2UP")) return 4;
        if (has(i, "3UP")) return 6;
        if (has(i, "4UP")) return 8;
        return 2;
    }
    if (has(m, "SBC450")) return 4;
    return 8;
}

// A locked result means the model was recognised, and recalculate_num_bays will then leave the
// count alone. An unrecognised model gets 8 unlocked, so a later protocol reply can still correct
// it.
BayCount slp_bay_count(std::string_view model, std::string_view id) {
    std::string m = common::ascii_upper(model), i = common::ascii_upper(id);
    if (has(m, "SBC220") || has(m, "SBC250")) {
        if (has(i, "2UP")) return {4, true};
        if (has(i, "3UP")) return {6, true};
        if (has(i, "4UP")) return {8, true};
        return {2, true};
    }
    if (has(m, "SBC450")) return {4, true};
    if (has(m, "SBC840") || has(m, "SBC800") || has(m, "SBRC")) return {8, true};
    return {8, false};
}

// Reads both model and id, so callers must store the new value first. Since the two arrive in
// separate replies, it runs after either one and the last run sees both.
void recalculate_num_bays(ShureUnit& unit) {
    if (unit.num_bays_locked) return;
    std::string m = common::ascii_upper(unit.rec.model), i = common::ascii_upper(unit.rec.device_id);
    int bays = 8;
    if (has(m, "SBC220") || has(m, "SBC250")) {
        bays = 4;
        if (has(i, "3UP")) bays = 6;
        else if (has(i, "4UP")) bays = 8;
    } else if (has(m, "SBC450")) {
        bays = 4;
    }
    unit.num_bays = bays;
}

FoundUnit* find_found(FoundUnits& found, std::string_view ip) {
    for (auto& f : found)
        if (f.ip == ip) return &f;
    return nullptr;
}

FoundUnit probe_record(const std::string& ip, std::string_view reply_view) {
    const std::string reply(reply_view);
    std::smatch m;
    std::string name = UNKNOWN_DEVICE;
    if (std::regex_search(reply, m, RE_NAME_BRACED)) name = common::trim(m[1].str());
    else if (std::regex_search(reply, m, RE_NAME_WORD)) name = m[1].str();
    std::string model;
    if (std::regex_search(reply, m, RE_MODEL_BRACED)) model = common::trim(m[1].str());
    else if (has(name, "P10T") || has(name, "P10R") || has(name, "IEM")) model = "P10T";
    else model = "ULXD4";
    std::string id = std::regex_search(reply, m, RE_ID_BRACED) ? common::trim(m[1].str()) : name;
    return FoundUnit{ip, model, id, std::nullopt, probe_bay_count(model, id), std::nullopt};
}

std::vector<LocalAddress> slp_memberships(const std::vector<LocalAddress>& own) {
    std::vector<LocalAddress> out;
    for (const auto& a : own) {
        // Index 0 means the interface is unknown and is not treated as a duplicate. Addresses on
        // interfaces 2, 2, 3, 0, 0 therefore give four memberships, with the second address on
        // interface 2 left out.
        bool joined = a.if_index != 0 && std::any_of(out.begin(), out.end(), [&](const LocalAddress& m) {
            return m.if_index == a.if_index;
        });
        if (!joined) out.push_back(a);
    }
    return out;
}

// Integers go out in network byte order. The body is built first because the header carries the
// total length.
std::string slp_service_request(std::string_view service_type) {
    auto u16 = [](std::string& s, size_t v) {
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
        s.push_back(static_cast<char>(v & 0xFF));
    };
    std::string body;
    // The language tag "en", preceded by its length, opens the body, so the header below ends with
    // the transaction id.
    u16(body, 2);
    body += "en";
    u16(body, 0);   // previous-responder list
    u16(body, service_type.size());
    body += service_type;
    u16(body, 7);
    body += "DEFAULT";
    u16(body, 0);   // predicate
    u16(body, 0);   // SLP SPI
    // The 12 bytes are version, function, three of length, two of flags, three of extension offset
    // and two of transaction id. For "service:shure" the body takes 34 bytes, so the length field
    // holds 46.
    size_t length = 12 + body.size();
    std::string msg;
    msg.push_back(2);   // version
    msg.push_back(1);   // Service Request
    msg.push_back(static_cast<char>((length >> 16) & 0xFF));
    msg.push_back(static_cast<char>((length >> 8) & 0xFF));
    msg.push_back(static_cast<char>(length & 0xFF));
    u16(msg, 0x2000);   // request multicast
    msg.append(3, '\0');   // next extension offset
    u16(msg, 1);         // transaction id
    return msg + body;
}

std::optional<FoundUnit> slp_record(std::string_view datagram, const std::string& sender) {
    std::string ip;
    bool answer = false;
    if (datagram.size() == 8) {
        auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(datagram[i])); };
        ip = std::to_string(b(0)) + "." + std::to_string(b(1)) + "." + std::to_string(b(2)) + "." + std::to_string(b(3));
    } else if (datagram.size() >= 12 && datagram[0] == 2) {
        // Another controller's Service Request names "service:shure" too; it is no unit.
        if (datagram[1] == 1) return std::nullopt;
        ip = sender;
        answer = true;
    } else {
        return std::nullopt;
    }
    const std::string text = ascii_only(datagram);
    std::string model = attr(text, "acn-fctn=");
    std::string id = attr(text, "acn-uacn=");
    bool has_model = text.find("acn-fctn=") != std::string::npos;
    bool has_id = text.find("acn-uacn=") != std::string::npos;
    if (answer && !has_model && !has_id && !has(common::to_lower_ascii(text), "shure")) return std::nullopt;
    std::smatch m;
    std::string cid;
    if (std::regex_search(text, m, RE_CID_ATTR)) cid = common::ascii_upper(m[1].str());
    else if (std::regex_search(text, m, RE_UUID)) cid = common::ascii_upper(m[0].str());
    if (model.empty()) model = UNKNOWN_DEVICE;
    if (id.empty()) id = UNKNOWN_DEVICE;
    if (has(model, "PSM1000") || has(model, "P10T")) model = "P10T";
    else if (has(model, "AD4Q")) model = "AD4Q";
    else if (model.ends_with("_RX") || model.ends_with("_TX")) model.resize(model.size() - 3);
    if (hidden_model(model)) return std::nullopt;
    BayCount bays = slp_bay_count(model, id);
    return FoundUnit{ip, model, id, cid, bays.bays, bays.locked};
}

void add_probe_found(FoundUnits& found, const FoundUnit& record) {
    FoundUnit* it = find_found(found, record.ip);
    if (!it) found.push_back(record);
    else if (probe_generic_model(it->model)) *it = record;
}

void add_slp_found(FoundUnits& found, const FoundUnit& record) {
    FoundUnit* it = find_found(found, record.ip);
    if (!it) {
        found.push_back(record);
    } else if (probe_generic_model(it->model) || charger_model(record.model)) {
        *it = record;
    } else if (it->cid.value_or("").empty() && !record.cid.value_or("").empty()) {
        it->cid = record.cid;
    }
}

void merge_found(ShureUnits& units, const FoundUnits& found) {
    for (const FoundUnit& rec : found) {
        ShureUnit* known = find_unit(units, rec.ip);
        if (!known) {
            ShureUnit u;
            u.rec.ip = rec.ip;
            u.rec.model = rec.model;
            u.rec.device_id = rec.device_id;
            u.rec.cid = rec.cid;
            if (rec.num_bays) u.num_bays = std::clamp(*rec.num_bays, 0, 8);
            u.num_bays_locked = rec.num_bays_locked.value_or(false);
            units.push_back(std::move(u));
            continue;
        }
        Device& dev = known->rec;
        if (!generic_model(rec.model) || generic_model(dev.model)) dev.model = rec.model;
        const std::string& found_id = rec.device_id;
        if (found_id != "" && found_id != DEFAULT_DEVICE_ID && found_id != UNKNOWN_DEVICE) dev.device_id = found_id;
        if (!rec.cid.value_or("").empty()) dev.cid = rec.cid;
        if (rec.num_bays) known->num_bays = std::clamp(*rec.num_bays, 0, 8);
        if (rec.num_bays_locked) known->num_bays_locked = *rec.num_bays_locked;
    }
}

std::vector<std::string> load_cache(ShureUnits& units, std::string_view text, std::string& error) {
    std::vector<std::string> loaded;
    // An invalid text sets error and returns early. Single entries that cannot be used are skipped
    // without an error, so the rest still load.
    Json v = common::parse_json(std::string(text));
    if (v.is_discarded()) {
        error = "the file is not valid JSON";
        return loaded;
    }
    if (v.is_array()) {
        for (const auto& item : v) {
            if (!item.is_string()) continue;
            std::string ip = item.get<std::string>();
            if (!allowed_address(ip)) continue;
            put(units, stored_unit(ip, CACHED_MODEL, DEFAULT_DEVICE_ID, DEFAULT_NUM_BAYS, false));
            loaded.push_back(ip);
        }
        return loaded;
    }
    if (!v.is_object()) {
        error = "the file holds neither an object nor a list";
        return loaded;
    }
    const Json empty = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& ip = it.key();
        // An entry that is not an object is read as an empty one, so its address is still loaded
        // with the placeholder model, id and default bay count.
        const Json& entry = it.value().is_object() ? it.value() : empty;
        std::string model = text_or(entry, "model", CACHED_MODEL);
        if (!allowed_address(ip) || model == UNKNOWN_DEVICE || hidden_model(model)) continue;
        put(units, stored_unit(ip, model, text_or(entry, "device_id", DEFAULT_DEVICE_ID), cached_bays(entry), cached_bays_locked(entry)));
        loaded.push_back(ip);
    }
    return loaded;
}

Json cache_json(const ShureUnits& units) {
    Json out = Json::object();
    for (const auto& u : units) {
        if (!allowed_address(u.rec.ip)) continue;
        Json e = Json::object();
        e["model"] = u.rec.model;
        e["device_id"] = u.rec.device_id;
        // An unknown count or one outside 1 to 8 is written as the default, matching the range
        // cached_bays accepts on reading.
        e["num_bays"] = u.num_bays && *u.num_bays >= 1 && *u.num_bays <= 8 ? *u.num_bays : DEFAULT_NUM_BAYS;
        e["num_bays_locked"] = u.num_bays_locked;
        out[u.rec.ip] = std::move(e);
    }
    return out;
}

// With a count of 4, channels 5 to 8 go from both the records and the working state, so the two
// maps stay in step. An unknown count removes nothing.
void prune_charger_bays(ShureUnit& unit) {
    if (!charger_model(unit.rec.model) || !unit.num_bays) return;
    const int limit = *unit.num_bays;
    std::erase_if(unit.rec.channels, [limit](const auto& c) { return c.first > limit; });
    std::erase_if(unit.work, [limit](const auto& w) { return w.first > limit; });
}

// Works on a copy, so filling in an absent cid and the sample times leaves the working unit
// unchanged. A time of 0 stands for no sample.
Device publish_device(const ShureUnit& unit) {
    Device d = unit.rec;
    if (!d.cid) d.cid = "";
    const bool sampled = family_of(d.model) != ShureFamily::charger;
    for (auto& [n, ch] : d.channels) {
        auto w = unit.work.find(n);
        ch.sampled_at = sampled && w != unit.work.end() ? w->second.sampled_at : 0;
    }
    return d;
}

// Names, frequencies and battery readings stay as last heard; quality becomes not available rather
// than 0, which is a valid reading.
void mark_offline(ShureUnit& unit) {
    unit.rec.online = false;
    for (auto& [n, c] : unit.rec.channels) {
        c.set_flag(Key::online, false);
        c.set_number(Key::rf_level, 0);
        c.set_number(Key::audio_level, 0);
        c.set_reading(Key::q_level, Reading::na());
    }
}

}  // namespace backends
