// A datagram on the SLP port, read as a found unit and merged into the device map; the cache
// file read back.
#include "backends/shure_discovery.h"
#include "common/json.h"
#include "fuzz_support.h"

using namespace backends;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    DeviceMap devices;
    if (auto record = slp_record(input, "10.0.0.9")) {
        Json found = Json::object();
        add_slp_found(found, *record);
        merge_found(devices, found);
        (void)common::dump_json(cache_json(devices));
        (void)publish_devices(devices);
    }
    std::string error;
    DeviceMap cached;
    (void)load_cache(cached, input, error);
    (void)cache_json(cached);
    return 0;
}
