// A unit's TCP stream: framing, folding every message into the device record, the sweep's
// probe reply, and what is published of the record afterwards.
#include "backends/shure_discovery.h"
#include "backends/shure_protocol.h"
#include "common/json.h"
#include "fuzz_support.h"

using namespace backends;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    Json device = Json::object();
    device["ip"] = "10.0.0.2";
    device["model"] = "ULXD4Q";
    device["device_id"] = UNKNOWN_DEVICE;
    device["online"] = true;
    device["channels"] = Json::object();

    std::string buffer;
    double now = 100.0;
    for (auto read : fuzz::reads_of(input)) {
        append_capped(buffer, ascii_only(read));
        FUZZ_CHECK(buffer.size() <= BUFFER_MAX_CHARS);
        for (const auto& message : cut_messages(buffer)) apply_message(device, message, now);
        now += 0.25;
    }
    for (auto& [key, channel] : device["channels"].items()) refresh_showlink(channel);

    DeviceMap devices;
    devices["10.0.0.2"] = device;
    prune_charger_bays(devices);
    (void)common::dump_json(publish_devices(devices));
    (void)common::dump_json(cache_json(devices));

    Json probe = probe_record("10.0.0.3", ascii_only(input));
    FUZZ_CHECK(probe["num_bays"].is_number_integer());
    (void)common::dump_json(probe);
    return 0;
}
