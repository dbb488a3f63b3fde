// What an evolution wireless G3 receiver sends, as datagrams (the first byte picks where they
// are cut): folded into its working record, published as a device record each time, and as
// the record of a receiver that went quiet at the end.
#include "backends/record_json.h"
#include "backends/sennheiser_g3_protocol.h"
#include "common/json.h"
#include "fuzz_support.h"

using namespace backends;

namespace {

void check_percent(const Json& channel, const char* key) {
    auto it = channel.find(key);
    if (it != channel.end() && it->is_number()) FUZZ_CHECK(it->get<double>() >= 0 && it->get<double>() <= 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    G3Raw raw;
    G3Calibration cal;
    Device last;
    double t = 1.0;
    for (std::string_view datagram : fuzz::reads_of(fuzz::text_of(data, size))) {
        (void)read_g3_datagram(raw, datagram);
        last = g3_device("10.0.0.9", raw, cal, t);
        t += 0.1;
        const Json j = device_json(last);
        FUZZ_CHECK(fuzz::valid_utf8(common::dump_json(j)));
        for (const auto& [number, ch] : last.channels) {
            const Json c = channel_json(ch);
            check_percent(c, "rf_level");
            check_percent(c, "audio_level");
        }
    }
    FUZZ_CHECK(fuzz::valid_utf8(common::dump_json(device_json(g3_offline(last)))));
    return 0;
}
