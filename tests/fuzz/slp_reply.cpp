// A datagram on the SLP port, read as a found unit and merged into the units; the cache file
// read back.
#include "backends/record_json.h"
#include "backends/shure_discovery.h"
#include "backends/shure_protocol.h"
#include "common/json.h"
#include "fuzz_support.h"

using namespace backends;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    ShureUnits units;
    if (auto record = slp_record(input, "10.0.0.9")) {
        FoundUnits found;
        add_slp_found(found, *record);
        merge_found(units, found);
        (void)common::dump_json(cache_json(units));
        for (const auto& unit : units) (void)common::dump_json(device_json(publish_device(unit)));
    }
    std::string error;
    ShureUnits cached;
    (void)load_cache(cached, input, error);
    (void)cache_json(cached);
    return 0;
}
