// A unit's TCP stream: framing (braced values holding "<" and ">" included), folding every
// message into the unit's record, the sweep's probe reply, and what is published of the
// record afterwards.
#include "backends/record_json.h"
#include "backends/shure_discovery.h"
#include "backends/shure_protocol.h"
#include "common/json.h"
#include "fuzz_support.h"

using namespace backends;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    ShureUnit unit;
    unit.rec.ip = "10.0.0.2";
    unit.rec.model = "ULXD4Q";
    unit.rec.device_id = UNKNOWN_DEVICE;
    unit.rec.online = true;

    std::string buffer;
    std::vector<std::string> messages;
    double now = 100.0;
    for (auto read : fuzz::reads_of(input)) {
        append_capped(buffer, ascii_only(read));
        FUZZ_CHECK(buffer.size() <= BUFFER_MAX_CHARS);
        for (const auto& message : cut_messages(buffer)) {
            apply_message(unit, message, now);
            messages.push_back(message);
        }
        now += 0.25;
    }
    // Where the reads end never changes where a message ends, braces or not.
    if (!input.empty() && input.size() < BUFFER_KEEP_CHARS) {
        std::string whole = ascii_only(input.substr(1));
        FUZZ_CHECK(cut_messages(whole) == messages);
        FUZZ_CHECK(whole == buffer);
    }

    // A name of any brackets and spaces in its braces comes out whole, the next message too.
    std::string name;
    for (char c : ascii_only(input))
        if (c != '{' && c != '}' && name.size() + 1 < BRACE_MAX_CHARS) name.push_back(c);
    std::string stream = "< REP 1 CHAN_NAME {" + name + "} >< REP 1 QUAL 3 >";
    const auto named = cut_messages(stream);
    FUZZ_CHECK(named.size() == 2 && named[1] == "REP 1 QUAL 3");
    ShureUnit label;
    label.rec.model = "AD4Q";
    apply_message(label, named[0], now);
    FUZZ_CHECK(label.rec.channel(1) && channel_name(*label.rec.channel(1)) == common::trim(name));
    for (auto& [number, channel] : unit.rec.channels) refresh_showlink(channel, unit.work[number]);

    prune_charger_bays(unit);
    (void)common::dump_json(device_json(publish_device(unit)));
    ShureUnits units;
    units.push_back(std::move(unit));
    (void)common::dump_json(cache_json(units));

    FoundUnit probe = probe_record("10.0.0.3", ascii_only(input));
    FUZZ_CHECK(probe.num_bays.has_value());
    return 0;
}
