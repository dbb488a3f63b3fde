/*
 * Checks the steps that lead from a configured address range or a raw network answer to a known
 * unit, each by calling the rule on literal input. Ranges and subnets come first, then model names
 * and bay counts, then the two sources of found units: the quick probe and the SLP answer. Their
 * records meet in one found list, which is merged into the known units; those are then written to
 * and read from the cache text, and published. units_of and map_of translate between JSON and
 * ShureUnits, so that expectations can be written as JSON. The tests share nothing but helpers and
 * the constant CACHE_TEXT.
 */
#include "backends/shure_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "backends/record_json.h"
#include "backends/shure_protocol.h"

namespace backends {
namespace {

// Units from a map written as JSON (missing names read as the placeholders), and back with
// their bay counts beside the records.
ShureUnits units_of(const Json& map) {
    ShureUnits out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const Json& d = it.value();
        ShureUnit u;
        u.rec = device_from_json(it.key(), d);
        // A missing key is told apart from an empty one: a device_id given as "" stays empty,
        // which the SBC450 row of the bay count cases relies on.
        if (!d.contains("model")) u.rec.model = DEFAULT_MODEL;
        if (!d.contains("device_id")) u.rec.device_id = DEFAULT_DEVICE_ID;
        // Without the key the count stays unset, so recalculate_num_bays starts from a unit that
        // has none.
        if (d.contains("num_bays")) u.num_bays = d["num_bays"].get<int>();
        u.num_bays_locked = d.value("num_bays_locked", false);
        out.push_back(std::move(u));
    }
    return out;
}

// The records are keyed by ip, so two units with one address would collapse into the later. An
// unset bay count leaves its key out, while the lock is written even when false.
Json map_of(const ShureUnits& units) {
    Json out = Json::object();
    for (const auto& u : units) {
        Json d = device_json(u.rec);
        if (u.num_bays) d["num_bays"] = *u.num_bays;
        d["num_bays_locked"] = u.num_bays_locked;
        out[u.rec.ip] = std::move(d);
    }
    return out;
}

// Lets the cases compare addresses whatever order they come in. Repeats collapse as well, so the
// counts at the end of the range test are taken from the list itself.
std::set<std::string> as_set(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
}

TEST(ParseIpRanges, ExpandsEveryEntryForm) {
    struct Case {
        std::vector<std::string> entries;
        std::set<std::string> want;
    };
    const Case cases[] = {
        {{"192.168.1.10-12"}, {"192.168.1.10", "192.168.1.11", "192.168.1.12"}},
        {{"10.10.16-17.1-2"}, {"10.10.16.1", "10.10.16.2", "10.10.17.1", "10.10.17.2"}},
        {{"10.0.0.5/32"}, {"10.0.0.5"}},
        {{"10.0.0.0/30"}, {"10.0.0.1", "10.0.0.2"}},
        {{"10.0.0.6/31"}, {"10.0.0.6", "10.0.0.7"}},
        {{"10.0.0.7/30"}, {"10.0.0.5", "10.0.0.6"}},   // host bits allowed
        {{"192.168.1.254-300"}, {"192.168.1.254", "192.168.1.255"}},
        {{" 10.0.0.9 ", "", "  "}, {"10.0.0.9"}},
        {{"10.0.0.1", "10.0.0.1-2"}, {"10.0.0.1", "10.0.0.2"}},   // no duplicates
        {{"not-an-address"}, {"not-an-address"}},                 // kept unchanged
        {{"10.0.0.300/30"}, {"10.0.0.300/30"}},                   // bad network: logged, taken as it is
        {{"10.0.0.0/8"}, {"10.0.0.0/8"}},                         // far too large a network: not expanded
    };
    for (const auto& c : cases) EXPECT_EQ(as_set(parse_ip_ranges(c.entries)), c.want) << c.entries[0];

    // A range written backwards is read as 10 to 20, both ends included: 11 addresses.
    auto reversed = parse_ip_ranges({"192.168.1.20-10"});
    EXPECT_EQ(reversed.size(), 11u);
    EXPECT_EQ(as_set(reversed).count("192.168.1.15"), 1u);
    // A /16 has 65536 addresses and loses its first and last, which leaves 65534. The dash form
    // below covers the same block as 256 times 256 and loses none.
    EXPECT_EQ(parse_ip_ranges({"10.1.0.0/16"}).size(), 65534u);
    EXPECT_EQ(parse_ip_ranges({"10.1.0-255.0-255"}).size(), 65536u);
}

TEST(AddressRules, AllowedPrefixesAndSubnets) {
    for (const char* ok : {"10.0.0.1", "172.16.0.1", "172.31.255.1", "192.168.0.1", "169.254.1.1"})
        EXPECT_TRUE(allowed_address(ok)) << ok;
    for (const char* no : {"172.15.0.1", "172.32.0.1", "203.0.113.5", "127.0.0.1", "8.8.8.8", "100.64.0.1", "1.10.0.1"})
        EXPECT_FALSE(allowed_address(no)) << no;
    EXPECT_TRUE(single_address_entry("10.0.0.5"));
    EXPECT_FALSE(single_address_entry("10.0.0.5-6"));
    EXPECT_FALSE(single_address_entry("10.0.0.0/24"));

    EXPECT_EQ(usable_subnets({"127.0.0.1", "10.1.2.3", "10.1.2.9", "203.0.113.5", "192.168.7.20"}),
              (std::vector<std::string>{"10.1.2", "192.168.7"}));
    // When no address is usable the result is the default list and not an empty one.
    EXPECT_EQ(usable_subnets({"127.0.0.1", "8.8.4.4"}), DEFAULT_SUBNETS);
}

TEST(ModelRules, HiddenGenericAndCharger) {
    // The match ignores case and accepts a longer name, as "adtq" and "AD8C-X" show; AD4Q must
    // stay visible although it looks much like ADTQ.
    EXPECT_TRUE(hidden_model("adtq"));
    EXPECT_TRUE(hidden_model("AD8C-X"));
    EXPECT_TRUE(hidden_model("SBC441"));
    EXPECT_FALSE(hidden_model("AD4Q"));
    EXPECT_TRUE(generic_model("ULXD4"));
    // The two placeholders differ: the cached one gives way to a found model as a generic name
    // does, the configured one does not count as generic.
    EXPECT_TRUE(generic_model("Shure Receiver (Cached)"));
    EXPECT_FALSE(generic_model("Shure Receiver (Configured)"));
    EXPECT_FALSE(generic_model("ULXD4Q"));
    // The probe has its own, narrower test: the cached placeholder is generic for merging but not
    // here.
    EXPECT_FALSE(probe_generic_model("Shure Receiver (Cached)"));
    EXPECT_TRUE(charger_model("SBRC"));
    EXPECT_TRUE(charger_model("Networked charger"));
}

// Three routes count a charger's bays, and they disagree where the id holds no "UP" size. An
// SBC220 named "Rack" has 2 bays by the probe and by SLP, but 4 once its own replies are used.
TEST(BayCounts, ProbeSlpAndRepliesDiffer) {
    struct Case {
        const char* model;
        const char* id;
        int probe, slp;
        bool locked;
        int replies;
    };
    // The columns after the id are the probe's count, SLP's count, SLP's lock and the count from
    // replies. A size in the id is doubled, in either case of letters: "rack 3up" gives 6. AD4D is
    // no charger, so its "3UP" is ignored and the count stays 8, unlocked.
    const Case cases[] = {
        {"SBC220", "Rack", 2, 2, true, 4},   {"SBC250", "Rack 2UP", 4, 4, true, 4},
        {"SBC220", "rack 3up", 6, 6, true, 6}, {"sbc220", "Rack 4UP", 8, 8, true, 8},
        {"SBC450", "", 4, 4, true, 4},        {"SBC840", "", 8, 8, true, 8},
        {"SBRC", "", 8, 8, true, 8},          {"AD4D", "3UP", 8, 8, false, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_bay_count(c.model, c.id), c.probe) << c.model << c.id;
        EXPECT_EQ(slp_bay_count(c.model, c.id).bays, c.slp) << c.model << c.id;
        EXPECT_EQ(slp_bay_count(c.model, c.id).locked, c.locked) << c.model << c.id;
        ShureUnits d = units_of({{"10.0.0.5", {{"model", c.model}, {"device_id", c.id}}}});
        recalculate_num_bays(d[0]);
        EXPECT_EQ(map_of(d)["10.0.0.5"]["num_bays"], c.replies) << c.model << c.id;
    }
    // The id "4UP" would give 8, but a locked count is left as it is.
    ShureUnits locked = units_of({{"10.0.0.5", {{"model", "SBC220"}, {"device_id", "4UP"}, {"num_bays", 6}, {"num_bays_locked", true}}}});
    recalculate_num_bays(locked[0]);
    EXPECT_EQ(map_of(locked)["10.0.0.5"]["num_bays"], 6);
}

TEST(QuickProbe, ReadsNameModelAndId) {
    struct Case {
        std::string reply;
        std::string name_id, model;
        int bays;
    };
    // The id comes from DEVICE_ID, then from DEVICE_NAME, then from the placeholder. Without a
    // MODEL reply a name holding "IEM" or "P10T" gives P10T, and a reply that names nothing gives
    // ULXD4. The padding inside the braces is trimmed.
    const Case cases[] = {
        {"< REP DEVICE_NAME {Stage L     } >< REP DEVICE_ID {Rack A   } >< REP MODEL {AD4D      } >", "Rack A", "AD4D", 8},
        {"< REP DEVICE_NAME {Stage L} >< REP MODEL {ULXD4Q} >", "Stage L", "ULXD4Q", 8},   // id falls back to the name
        {"< REP DEVICE_NAME IEM_Rack>", "IEM_Rack", "P10T", 8},
        {"< REP DEVICE_NAME MyP10T >", "MyP10T", "P10T", 8},
        {"< REP ERR >", "Shure Device", "ULXD4", 8},
        {"< REP DEVICE_ID {Charger 3UP} >< REP MODEL {SBC220} >", "Charger 3UP", "SBC220", 6},
        {"< REP DEVICE_ID {Charger} >< REP MODEL {SBC220} >", "Charger", "SBC220", 2},
    };
    for (const auto& c : cases) {
        FoundUnit r = probe_record("10.0.0.2", c.reply);
        EXPECT_EQ(r.device_id, c.name_id) << c.reply;
        EXPECT_EQ(r.model, c.model) << c.reply;
        // The fallback of -1 matches no row, so an unset count fails the check and is not read
        // from an empty optional.
        EXPECT_EQ(r.num_bays.value_or(-1), c.bays) << c.reply;
        EXPECT_EQ(r.ip, "10.0.0.2");
        EXPECT_FALSE(r.cid || r.num_bays_locked) << "the probe learns neither";
    }
}

TEST(SlpProbe, ServiceRequestsByteForByte) {
    const std::string shure = slp_service_request("service:shure");
    // The length 20 is passed because the literal holds zero bytes, at which a plain C string
    // would end. The literal is split before "en" because "e" is a hex digit and would be read as
    // part of the escape. The byte 2e is 46, the size of the whole request, and 0d is 13, the
    // length of "service:shure".
    const std::string head = std::string("\x02\x01\x00\x00\x2e\x20\x00\x00\x00\x00\x00\x01\x00\x02" "en\x00\x00\x00\x0d", 20);
    EXPECT_EQ(shure, head + "service:shure" + std::string("\x00\x07", 2) + "DEFAULT" + std::string(4, '\0'));
    EXPECT_EQ(shure.size(), 46u);
    const std::string da = slp_service_request("service:directory-agent");
    EXPECT_EQ(da.size(), 56u);
    // The longer service name, 23 characters against 13, moves the size from 46 to 56, and the
    // size byte must follow.
    EXPECT_EQ(static_cast<unsigned char>(da[4]), 56u);
    EXPECT_EQ(da.substr(18, 25), std::string("\x00\x17", 2) + "service:directory-agent");
}

TEST(SlpProbe, JoinsOncePerInterface) {
    const std::vector<LocalAddress> own = {
        {"10.10.16.5", 2}, {"192.168.40.5", 2},   // two addresses on one card
        {"10.20.0.5", 3},
        {"10.30.0.5", 0}, {"10.31.0.5", 0},       // no interface known: each joins by address
        {"10.20.0.6", 3},
    };
    std::vector<std::string> joined;
    for (const auto& m : slp_memberships(own)) joined.push_back(m.ip);
    EXPECT_EQ(joined, (std::vector<std::string>{"10.10.16.5", "10.20.0.5", "10.30.0.5", "10.31.0.5"}));
    EXPECT_TRUE(slp_memberships({}).empty());
}

// Puts twelve fixed bytes before the text; the explicit length keeps the zero bytes among them.
std::string slp_reply(const std::string& text) {
    return std::string("\x02\x02\x00\x00\x40\x00\x00\x00\x00\x00\x00\x01", 12) + text;
}

TEST(SlpProbe, ReadsAnswers) {
    const std::string cid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    struct Case {
        std::string datagram;
        std::optional<std::vector<std::string>> want;   // ip, model, id, cid
    };
    // Model names are brought to the short form used elsewhere: PSM1000_TX becomes P10T, AD4QUS
    // becomes AD4Q and ULXD4_RX becomes ULXD4. A cid is found with or without its key and is put
    // in upper case. The short binary answer carries its own address, 0a 00 00 07, which wins over
    // the sender's 10.0.0.9.
    const Case cases[] = {
        {slp_reply("(acn-fctn=ULXD4Q),(acn-uacn=Stage Left),(cid=" + cid + ")"),
         {{"10.0.0.9", "ULXD4Q", "Stage Left", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}}},
        {slp_reply("(acn-fctn=PSM1000_TX)"), {{"10.0.0.9", "P10T", "Shure Device", ""}}},
        {slp_reply("acn-fctn=AD4QUS,acn-uacn=X"), {{"10.0.0.9", "AD4Q", "X", ""}}},
        {slp_reply("(acn-fctn=ULXD4_RX)"), {{"10.0.0.9", "ULXD4", "Shure Device", ""}}},
        {slp_reply("service:shure junk " + cid), {{"10.0.0.9", "Shure Device", "Shure Device", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}}},
        {slp_reply("(acn-cid=" + cid + ")(acn-fctn=AD4D)"), {{"10.0.0.9", "AD4D", "Shure Device", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}}},
        {slp_reply("nothing of interest"), std::nullopt},
        {slp_reply("(acn-fctn=ADTQ)"), std::nullopt},   // hidden
        {std::string("\x0a\x00\x00\x07\x00\x00\x00\x00", 8), {{"10.0.0.7", "Shure Device", "Shure Device", ""}}},
        {std::string("\x01\x02\x00\x00\x40\x00\x00\x00\x00\x00\x00\x01shure", 17), std::nullopt},   // not version 2
        {std::string("\x02\x02shure", 7), std::nullopt},                                           // too short
        {slp_service_request("service:shure"), std::nullopt},   // another controller asking, not a unit
    };
    for (const auto& c : cases) {
        auto r = slp_record(c.datagram, "10.0.0.9");
        // Stops the test on a mismatch, since the lines below read the record.
        ASSERT_EQ(r.has_value(), c.want.has_value()) << c.datagram;
        if (!r) continue;
        const auto& w = *c.want;
        EXPECT_EQ(r->ip, w[0]) << c.datagram;
        EXPECT_EQ(r->model, w[1]) << c.datagram;
        EXPECT_EQ(r->device_id, w[2]) << c.datagram;
        // A row with "" asks for a cid that is present but empty; an absent one reads as "(none)"
        // and fails.
        EXPECT_EQ(r->cid.value_or("(none)"), w[3]) << c.datagram;
    }
    // With SLP the 3UP in the name gives 6 bays and locks them, so later replies from the unit
    // cannot change the count.
    auto charger = slp_record(slp_reply("(acn-fctn=SBC220),(acn-uacn=Bay 3UP)"), "10.0.0.9");
    ASSERT_TRUE(charger);
    EXPECT_EQ(charger->num_bays.value_or(-1), 6);
    EXPECT_EQ(charger->num_bays_locked.value_or(false), true);
}

FoundUnit found_record(const std::string& ip, const std::string& model, const std::string& id = "X", const std::string& cid = "") {
    FoundUnit r{ip, model, id, std::nullopt, std::nullopt, std::nullopt};
    // An empty argument leaves the cid unset, which is not the same as a cid set to "".
    if (!cid.empty()) r.cid = cid;
    return r;
}

TEST(FoundMap, ProbeAndSlpPrecedence) {
    FoundUnits found;
    // Looks the address up again at each call and returns a copy, so nothing points into the list
    // while records are added. The address must already be in it.
    auto at = [&](const char* ip) { return *find_found(found, ip); };
    add_probe_found(found, found_record("10.0.0.1", "ULXD4"));
    add_slp_found(found, found_record("10.0.0.1", "ULXD4Q", "Slp"));   // replaces a generic probe record
    EXPECT_EQ(at("10.0.0.1").model, "ULXD4Q");
    add_probe_found(found, found_record("10.0.0.1", "ULXD4"));         // a real model stays
    EXPECT_EQ(at("10.0.0.1").model, "ULXD4Q");

    // A specific probe record keeps its model although SLP names another; SLP just fills the gap.
    add_probe_found(found, found_record("10.0.0.2", "AD4D", "Probe"));
    add_slp_found(found, found_record("10.0.0.2", "AD4DE", "Slp", "CID-2"));   // only the missing cid
    EXPECT_EQ(at("10.0.0.2").model, "AD4D");
    EXPECT_EQ(at("10.0.0.2").cid.value_or(""), "CID-2");

    add_probe_found(found, found_record("10.0.0.3", "SBC220", "Probe"));
    add_slp_found(found, found_record("10.0.0.3", "SBC220", "Slp 3UP"));       // chargers: SLP always wins
    EXPECT_EQ(at("10.0.0.3").device_id, "Slp 3UP");
    // Seven additions for three addresses: a second record for an address never adds an entry.
    EXPECT_EQ(found.size(), 3u);
}

TEST(MergeFound, UpgradesOnlyFromGenericModels) {
    struct Case {
        std::string known_model, known_id, found_model, found_id;
        std::string want_model, want_id;
    };
    // A specific found model replaces the known one even when that is specific too: AD4Q becomes
    // ULXD4Q. A generic one, such as ULXD4, replaces only a generic model, so the configured
    // placeholder keeps its name. Ids are judged separately: an empty or placeholder id never
    // overwrites, which is why the last row takes the model but keeps "Shure Device".
    const Case cases[] = {
        {"Shure Receiver (Cached)", "Shure Receiver", "AD4Q", "Rack", "AD4Q", "Rack"},
        {"AD4Q", "Rack", "ULXD4", "Shure Device", "AD4Q", "Rack"},
        {"AD4Q", "Rack", "ULXD4Q", "", "ULXD4Q", "Rack"},
        {"Shure Receiver (Configured)", "Shure Receiver", "ULXD4", "Stage", "Shure Receiver (Configured)", "Stage"},
        {"Shure Device", "Shure Device", "ULXD4", "Shure Receiver", "ULXD4", "Shure Device"},
    };
    for (const auto& c : cases) {
        ShureUnits devices = units_of({{"10.0.0.5", {{"ip", "10.0.0.5"}, {"model", c.known_model}, {"device_id", c.known_id},
                                           {"online", true}, {"channels", {{"1", {{"name", "Vox"}}}}}}}});
        FoundUnits found = {found_record("10.0.0.5", c.found_model, c.found_id)};
        merge_found(devices, found);
        EXPECT_EQ(map_of(devices)["10.0.0.5"]["model"], c.want_model) << c.known_model << " + " << c.found_model;
        EXPECT_EQ(map_of(devices)["10.0.0.5"]["device_id"], c.want_id) << c.known_model << " + " << c.found_model;
        EXPECT_EQ(map_of(devices)["10.0.0.5"]["channels"]["1"]["name"], "Vox");   // what the session learned stays
    }

    ShureUnits devices = units_of({{"10.0.0.5", {{"ip", "10.0.0.5"}, {"model", "SBC220"}, {"cid", "OLD"}}}});
    FoundUnits found = {{"10.0.0.5", "SBC220", "B", std::string(), 6, true}, found_record("10.0.0.6", "AD4D")};
    merge_found(devices, found);
    EXPECT_EQ(map_of(devices)["10.0.0.5"]["cid"], "OLD");   // an empty found cid copies nothing
    EXPECT_EQ(map_of(devices)["10.0.0.5"]["num_bays"], 6);
    EXPECT_EQ(map_of(devices)["10.0.0.5"]["num_bays_locked"], true);
    // An address not known before is appended as a new unit, offline until a session reaches it.
    EXPECT_EQ(map_of(devices)["10.0.0.6"]["model"], "AD4D");
    EXPECT_EQ(map_of(devices)["10.0.0.6"]["online"], false);
}

const char* const CACHE_TEXT =
    R"({"10.0.0.5": {"model": "AD4D", "device_id": "Stage L", "num_bays": 8, "num_bays_locked": false}, )"
    R"("10.0.0.6": {"model": "SBC220", "device_id": "Ch 3UP", "num_bays": 6, "num_bays_locked": true}, )"
    R"("10.0.0.7": {"model": "adtq-x"}, "203.0.113.5": {"model": "AD4D"}, "10.0.0.8": {"model": "Shure Device"}, )"
    R"("10.0.0.9": {}})";

TEST(DeviceCache, ReadsBothFormsAndSkipsWhatDoesNotCount) {
    ShureUnits devices;
    std::string error;
    auto loaded = load_cache(devices, CACHE_TEXT, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(loaded, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.9"}));
    EXPECT_EQ(map_of(devices)["10.0.0.6"]["num_bays"], 6);
    EXPECT_EQ(map_of(devices)["10.0.0.6"]["num_bays_locked"], true);
    EXPECT_EQ(map_of(devices)["10.0.0.6"]["online"], false);
    EXPECT_EQ(map_of(devices)["10.0.0.9"]["model"], "Shure Receiver (Cached)");
    EXPECT_EQ(map_of(devices)["10.0.0.9"]["device_id"], "Shure Receiver");
    EXPECT_EQ(map_of(devices)["10.0.0.9"]["num_bays"], 8);

    ShureUnits old_form;
    // The older form is a bare list of addresses. The public address and the number 5 are passed
    // over without losing the entries around them.
    EXPECT_EQ(load_cache(old_form, R"(["10.0.0.1", "8.8.8.8", 5, "192.168.1.4"])", error),
              (std::vector<std::string>{"10.0.0.1", "192.168.1.4"}));
    EXPECT_EQ(map_of(old_form)["10.0.0.1"]["model"], "Shure Receiver (Cached)");

    // Written back: every allowed device in the object form, which reads back the same.
    Json written = cache_json(devices);
    EXPECT_EQ(written["10.0.0.6"], Json({{"model", "SBC220"}, {"device_id", "Ch 3UP"}, {"num_bays", 6}, {"num_bays_locked", true}}));
    ShureUnits again;
    load_cache(again, common::dump_json(written), error);
    // Comparing whole maps covers the bay counts and locks as well as the records.
    EXPECT_EQ(map_of(again), map_of(devices));
}

TEST(DeviceCache, EveryTruncationLoadsWithoutACrash) {
    const std::string text = CACHE_TEXT;
    for (size_t n = 0; n <= text.size(); ++n) {
        ShureUnits devices;
        std::string error;
        auto loaded = load_cache(devices, text.substr(0, n), error);
        // A text cut short lacks its closing brace, so even the entries that are complete before
        // the cut must not load. The full length is run too, but is left out of these checks.
        if (n < text.size()) {
            EXPECT_NE(error, "") << n;
            EXPECT_TRUE(loaded.empty()) << n;
        }
    }
    for (const char* odd : {"", "null", "42", "\"x\"", R"({"10.0.0.5": {"model": 5, "num_bays": 900000}})"}) {
        ShureUnits devices;
        std::string error;
        load_cache(devices, odd, error);
        // Of these texts only the last holds an address; its model is a number and falls back to
        // the placeholder.
        if (find_unit(devices, "10.0.0.5")) {
            EXPECT_EQ(map_of(devices)["10.0.0.5"]["model"], "Shure Receiver (Cached)");
            EXPECT_EQ(map_of(devices)["10.0.0.5"]["num_bays"], 8);   // a wild bay count reads as the default
        }
    }
}

TEST(Publishing, PrunesChargerBaysAndStripsPrivateFields) {
    ShureUnits devices = units_of({
        {"10.0.0.6", {{"model", "SBC220"}, {"num_bays", 4}, {"online", true},
                      {"channels", {{"1", {{"name", "Bay 1"}}}, {"4", {{"name", "Bay 4"}}}, {"5", {{"name", "Bay 5"}}}}}}},
        {"10.0.0.5", {{"ip", "10.0.0.5"}, {"model", "AD4D"}, {"num_bays", 1},
                      {"channels", {{"1", {{"name", "Vox"}, {"_af_ts", 1.5}, {"_slot_state", {{"1", "X"}}}}},
                                    {"2", {{"name", "Vox 2"}}}}}}},
    });
    // Pruning changes the unit itself and comes before publishing, so the published record has no
    // bay beyond the count. With 4 bays, channels 1 and 4 stay.
    for (auto& u : devices) prune_charger_bays(u);
    EXPECT_EQ(map_of(devices)["10.0.0.6"]["channels"].size(), 2u);   // bay 5 is gone from the working map
    // The receiver's count of 1 does not cut its second channel, as the count limits chargers
    // alone.
    EXPECT_EQ(map_of(devices)["10.0.0.5"]["channels"].size(), 2u);   // not a charger
    Json out = Json::object();
    for (const auto& u : devices) out[u.rec.ip] = device_json(publish_device(u));
    // Comparing the text and not the parsed value also fixes the order of the keys, and shows that
    // the bay count is not published.
    EXPECT_EQ(common::dump_json(out["10.0.0.6"]),
              R"({"ip": "10.0.0.6", "model": "SBC220", "device_id": "Shure Receiver", "online": true, )"
              R"("channels": {"1": {"name": "Bay 1"}, "4": {"name": "Bay 4"}}, "cid": ""})");
    EXPECT_EQ(out["10.0.0.5"]["channels"]["1"], Json({{"name", "Vox"}}));
    EXPECT_EQ(out["10.0.0.5"]["online"], false);
}

}  // namespace
}  // namespace backends
