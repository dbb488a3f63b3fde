/*
 * Turns the osc_* members of the remote record into ConsoleSettings and back, applies a query to
 * those settings, and builds the JSON reports shown to the page. A setting may stay unset (an
 * empty family or scene address, no offset), and it is stored that way. The values in use come
 * from resolved_family, scene_offset and scene_address when asked for, so an automatic choice
 * keeps following the mode. Reading a record replaces unusable members with defaults, while
 * apply_console_config cleans or clamps what the query holds.
 */
#include "console/console_config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json.h"
#include "common/numbers.h"
#include "common/text.h"
#include "console/tcp_families.h"

namespace console {
namespace {

// Limits in characters, not bytes: a 40-character name can take up to 160 bytes of UTF-8.
constexpr size_t ADDR_MAX = 64;
constexpr size_t CONSOLE_NAME_MAX = 40;
constexpr size_t SCENE_ADDR_MAX = 80;
constexpr size_t SUBSCRIBE_MAX = 24;

// Letters and digits of any script, "_" and the given characters; the first max characters.
std::string kept_chars(std::string_view raw, std::string_view extra, size_t max) {
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < raw.size() && count < max;) {
        size_t start = i;
        char32_t cp = common::next_code_point(raw, i);
        // The range test comes before the cast because a larger code point would lose its upper
        // bits: U+202D cut to one byte is "-" and would pass. A malformed byte decodes to U+FFFD,
        // which fails every test here and is dropped.
        bool keep = common::is_letter_or_digit(cp) || cp == '_' ||
                    (cp < 0x80 && extra.find(static_cast<char>(cp)) != std::string_view::npos);
        // Dropped characters do not use up the limit: with max 3, "a!b!c!d" gives "abc".
        if (!keep) continue;
        out.append(raw.substr(start, i - start));
        ++count;
    }
    return out;
}

// Only a JSON true or false counts; a 1 or the text "true" gives the fallback.
bool bool_or(const Json& remote, const char* key, bool fallback) {
    auto it = remote.find(key);
    return it != remote.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string text_or(const Json& remote, const char* key, std::string fallback) {
    auto it = remote.find(key);
    return it != remote.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A whole number as a settings file may hold it: an integer, a float (cut toward zero) or
// text that reads as one; kept within +-1e9 so sums with an index cannot overflow.
std::optional<int64_t> whole_number(const Json& v) {
    // Floats are clamped before the cast, since casting a double outside the int64_t range is
    // undefined: -2.9 becomes -2 and 1e300 becomes 1000000000.
    constexpr int64_t LIMIT = 1'000'000'000;
    std::optional<int64_t> n;
    if (v.is_number_integer()) n = v.get<int64_t>();
    else if (v.is_number_unsigned()) n = static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), LIMIT));
    else if (v.is_number_float() && std::isfinite(v.get<double>()))
        n = static_cast<int64_t>(std::clamp(std::trunc(v.get<double>()), -1e9, 1e9));
    else if (v.is_string()) n = common::parse_int(v.get<std::string>());
    // Null, booleans, arrays and objects match no branch above and end here, so an offset stored
    // as null reads back as not stored.
    if (!n) return std::nullopt;
    return std::clamp(*n, -LIMIT, LIMIT);
}

// The code when it is one of FAMILIES, else "".
std::string known_family(const std::string& code) {
    bool known = std::find(std::begin(FAMILIES), std::end(FAMILIES), code) != std::end(FAMILIES);
    return known ? code : std::string();
}

Json json_or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// A variant whose first alternative is "none" as JSON: null, or the value it holds.
template <typename... T>
Json variant_json(const std::variant<std::monostate, T...>& v) {
    return std::visit(
        [](const auto& x) {
            // The constexpr test keeps Json(x) from being compiled for monostate, which has no
            // JSON form. Both branches return Json because std::visit needs one return type for
            // all alternatives.
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) return Json();
            else return Json(x);
        },
        v);
}

Json seen_json(const SeenEntry& e) {
    Json j = Json::object();
    j["addr"] = e.addr;
    j["val"] = variant_json(e.val);
    j["ts"] = e.ts;
    return j;
}

}  // namespace

ConsoleSettings console_settings_from(const Json& remote) {
    ConsoleSettings s;
    if (!remote.is_object()) return s;
    s.osc = bool_or(remote, "osc", s.osc);
    // Compared as written, so a stored "X32" becomes ""; the query path lower-cases first.
    s.family = known_family(text_or(remote, "osc_family", s.family));
    s.mode = text_or(remote, "osc_mode", s.mode) == "listen" ? "listen" : "poll";
    s.addr = text_or(remote, "osc_addr", s.addr);
    s.name = text_or(remote, "osc_name", s.name);
    // A port out of range leaves the default here: 70000 gives 10023, whereas the same number in a
    // query is clamped to 65535.
    if (auto it = remote.find("osc_listen_port"); it != remote.end())
        if (auto p = whole_number(*it); p && *p >= 1 && *p <= 65535) s.listen_port = static_cast<int>(*p);
    s.scene_addr = text_or(remote, "osc_scene_addr", s.scene_addr);
    s.subscribe = text_or(remote, "osc_subscribe", s.subscribe);
    // Bounded by whole_number's limit, not by OFFSET_MIN and OFFSET_MAX: a stored 5000 stays 5000.
    if (auto it = remote.find("osc_offset"); it != remote.end()) s.offset = whole_number(*it);
    s.store = bool_or(remote, "osc_store", s.store);
    s.bank = bank_letter(text_or(remote, "osc_bank", "")).value_or(s.bank);
    return s;
}

void store_console_settings(const ConsoleSettings& s, Json& remote) {
    // Assigning by key to an array, text or number would throw, so a record that is no object is
    // replaced by an empty one.
    if (!remote.is_object()) remote = Json::object();
    remote["osc"] = s.osc;
    remote["osc_addr"] = s.addr;
    remote["osc_mode"] = s.mode;
    remote["osc_listen_port"] = s.listen_port;
    remote["osc_scene_addr"] = s.scene_addr;
    remote["osc_store"] = s.store;
    remote["osc_name"] = s.name;
    // The stored offset is written, not the one in use; writing scene_offset's result would fix
    // today's default even after a change of family.
    remote["osc_offset"] = json_or_null(s.offset);
    remote["osc_family"] = s.family;
    remote["osc_subscribe"] = s.subscribe;
    remote["osc_bank"] = std::string(1, s.bank);
}

std::string resolved_family(const ConsoleSettings& s) {
    if (!s.family.empty()) return s.family;
    return s.mode == "listen" ? "digico" : "x32";
}

// Every other code, "" included, means OSC, so callers pass the result of resolved_family.
Transport transport_of(std::string_view family) {
    if (family == "yamaha") return Transport::yamaha;
    if (family == "ah") return Transport::allen_heath;
    return Transport::osc;
}

int64_t scene_offset(const ConsoleSettings& s) {
    if (s.offset) return *s.offset;
    return transport_of(resolved_family(s)) == Transport::osc ? 1 : 0;
}

int64_t scene_number(int64_t index, int64_t offset) {
    int64_t n;
    if (!__builtin_add_overflow(index, offset, &n)) return n;
    // A sum can pass the upper end only with a positive offset and the lower end only with a
    // negative one, so the offset's sign picks the limit.
    return offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int default_port(Transport t) {
    switch (t) {
    case Transport::yamaha: return YAMAHA_PORT;
    case Transport::allen_heath: return ALLEN_HEATH_PORT;
    case Transport::osc: break;
    }
    return OSC_PORT;
}

std::string_view report_prefix(Transport t) {
    switch (t) {
    case Transport::yamaha: return "yamaha";
    case Transport::allen_heath: return "a&h";
    case Transport::osc: break;
    }
    return "";
}

std::string scene_address(const ConsoleSettings& s) {
    return s.scene_addr.empty() ? std::string(DEFAULT_SCENE_ADDR) : s.scene_addr;
}

HostPort split_console_address(std::string_view addr, int fallback) {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return {std::string(addr), fallback};
    // "mixer:70000" gives host "mixer" with the fallback port: the text after the colon is dropped
    // even when unusable.
    auto port = common::parse_int(addr.substr(colon + 1));
    bool usable = port && *port >= 1 && *port <= 65535;
    return {std::string(addr.substr(0, colon)), usable ? static_cast<int>(*port) : fallback};
}

bool follower_wanted(const ConsoleSettings& s) {
    if (!s.osc) return false;
    // Tested before the mode, which means nothing to the TCP families: "yamaha" with mode "listen"
    // and no address is not followed, and a name does not help.
    if (transport_of(resolved_family(s)) != Transport::osc) return !s.addr.empty();
    if (s.mode == "listen") return true;
    return !s.addr.empty() || !s.name.empty();
}

std::string clean_console_addr(std::string_view raw) { return kept_chars(raw, ".-:", ADDR_MAX); }
std::string clean_console_name(std::string_view raw) { return kept_chars(raw, " .-", CONSOLE_NAME_MAX); }
std::string clean_scene_addr(std::string_view raw) { return kept_chars(raw, "./-", SCENE_ADDR_MAX); }
std::string clean_subscribe(std::string_view raw) {
    std::string s = kept_chars(raw, "./*-", SUBSCRIBE_MAX);
    // Text with nothing left after cleaning, such as "!!", becomes the default here, while an
    // empty scene address stays empty until scene_address resolves it.
    return s.empty() ? std::string(DEFAULT_SUBSCRIBE) : s;
}

ConfigOutcome apply_console_config(ConsoleSettings& s, const ConfigQuery& q) {
    ConfigOutcome out;
    // Null means the key is absent. A key with empty text is present, so an empty "addr" clears
    // the address. The pointer refers into q.
    auto value = [&](const char* key) -> const std::string* {
        auto it = q.find(key);
        return it == q.end() ? nullptr : &it->second;
    };
    // Marks a change even when the new value equals the old one.
    auto set = [&](auto& field, auto v) {
        field = std::move(v);
        out.changed = true;
    };
    if (auto v = value("osc")) set(s.osc, *v == "1");
    if (auto v = value("addr")) set(s.addr, clean_console_addr(*v));
    if (auto v = value("name")) set(s.name, clean_console_name(*v));
    if (auto v = value("mode")) set(s.mode, std::string(*v == "listen" ? "listen" : "poll"));
    // A number out of range is clamped: "0" gives 1 and "70000" gives 65535.
    if (auto v = value("port"))
        if (auto p = common::parse_int(*v)) set(s.listen_port, static_cast<int>(std::clamp<int64_t>(*p, 1, 65535)));
    if (auto v = value("scene_addr")) set(s.scene_addr, clean_scene_addr(*v));
    if (auto v = value("store")) set(s.store, *v == "1");
    if (auto v = value("offset"))
        if (auto p = common::parse_int(*v)) set(s.offset, std::optional<int64_t>(std::clamp(*p, OFFSET_MIN, OFFSET_MAX)));
    // An unknown code is stored as "", which returns the family to the automatic choice and counts
    // as a change.
    if (auto v = value("family")) set(s.family, known_family(common::to_lower_ascii(*v)));
    if (auto v = value("subscribe")) set(s.subscribe, clean_subscribe(*v));
    if (auto v = value("bank"))
        if (auto b = bank_letter(common::trim(*v))) set(s.bank, *b);
    // Presence is enough; the value is not looked at, so "0" also asks to forget.
    if (value("forget")) out.forget = true;
    return out;
}

Json follower_report_json(const FollowerReport& r) {
    Json j = Json::object();
    j["idx"] = json_or_null(r.idx);
    j["n"] = json_or_null(r.n);
    j["result"] = variant_json(r.result);
    j["stored"] = json_or_null(r.stored);
    j["ts"] = r.ts ? Json(*r.ts) : Json();
    j["heard"] = r.heard ? Json(*r.heard) : Json();
    j["target"] = r.target ? Json(*r.target) : Json();
    j["unresolved"] = r.unresolved;
    return j;
}

std::optional<double> heard_age(const FollowerReport& r, double now) {
    if (!r.heard) return std::nullopt;
    // Heard at 1000.0 and asked at 1012.34, the age is 12.3.
    return std::round((now - *r.heard) * 10.0) / 10.0;
}

SeenEntry seen_from_osc(const OscMessage& msg, double ts) {
    SeenEntry e{msg.address, std::monostate{}, ts};
    if (!msg.args.empty()) {
        // std::get throws for anything but text, so a further type in OscArg needs a branch of its
        // own before it.
        const OscArg& a = msg.args[0];
        if (auto* i = std::get_if<int32_t>(&a)) e.val = static_cast<int64_t>(*i);
        else if (auto* f = std::get_if<float>(&a)) e.val = static_cast<double>(*f);
        else e.val = std::get<std::string>(a);
    }
    return e;
}

void SeenList::add(SeenEntry entry) {
    entries_.push_back(std::move(entry));
    while (entries_.size() > SEEN_MAX) entries_.pop_front();
}

std::vector<SeenEntry> SeenList::newest(size_t n) const {
    // The comparison keeps the unsigned subtraction from wrapping when n exceeds the size. With 40
    // entries and n 14, it starts at 26 and returns entries 26 to 39.
    size_t from = entries_.size() > n ? entries_.size() - n : 0;
    return {entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end()};
}

Json console_config_answer(const ConsoleSettings& s, const FollowerReport& report, const ConfigAnswerInputs& in) {
    Json j = Json::object();
    j["ok"] = 1;
    j["osc"] = s.osc;
    j["addr"] = s.addr;
    j["name"] = s.name;
    j["mode"] = s.mode;
    j["port"] = s.listen_port;
    j["scene_addr"] = s.scene_addr;
    j["store"] = s.store;
    j["offset"] = scene_offset(s);
    j["family"] = resolved_family(s);
    j["subscribe"] = s.subscribe;
    j["bank"] = std::string(1, s.bank);
    j["last"] = follower_report_json(report);
    j["allow_remote"] = in.allow_remote;
    auto age = heard_age(report, in.now);
    j["heard_age"] = age ? Json(*age) : Json();
    // Created as an array so that an empty list is answered as [] and not null; the same holds for
    // ips.
    Json seen = Json::array();
    for (const auto& e : in.seen) seen.push_back(seen_json(e));
    j["seen"] = std::move(seen);
    Json ips = Json::array();
    for (const auto& ip : in.ips) ips.push_back(ip);
    j["ips"] = std::move(ips);
    return j;
}

}  // namespace console
