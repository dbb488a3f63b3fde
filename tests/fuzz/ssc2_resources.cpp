// The answers an SSC v2 receiver gives for one channel (channel, battery, rf, level, signal
// strength, signal quality; split at NUL bytes), read into its card the way the client does.
#include "backends/record_json.h"
#include "backends/sennheiser_protocol.h"
#include "common/json.h"
#include "common/text.h"
#include "fuzz_support.h"

using namespace backends;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    Json bodies[6];
    for (auto& body : bodies) {
        auto [first, rest] = fuzz::split_at(input, '\0');
        body = common::parse_json(common::to_valid_utf8(first, false));
        input = rest;
    }
    for (const auto& body : bodies) {
        (void)v2num(body);
        (void)v2_on_air(body);
    }
    if (bodies[0].is_discarded()) return 0;   // the client skips a channel that did not answer
    Channel card = ssc2_blank_card();
    apply_v2_channel(card, bodies[0]);
    apply_v2_battery(card, bodies[1]);
    apply_v2_rf(card, bodies[2]);
    apply_v2_meters(card, bodies[3], bodies[4], bodies[5]);
    // A second round over the card as it is, as the fast polls do.
    apply_v2_meters(card, bodies[3], bodies[4], bodies[5]);
    FUZZ_CHECK(fuzz::valid_utf8(common::dump_json(channel_json(card))));
    return 0;
}
