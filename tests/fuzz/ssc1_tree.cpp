// What an SSC v1 receiver sends, cut into reads as a TCP socket would cut it: the reads framed
// into messages, each parsed as an answer tree, its errors taken as addresses the receiver does
// not know, and folded into the receiver's channels the way a connection does; the poll and
// the subscription that follow stay valid JSON. The input is also tried as an mDNS answer.
#include <algorithm>

#include "backends/record_json.h"
#include "backends/sennheiser_protocol.h"
#include "common/json.h"
#include "common/text.h"
#include "fuzz_support.h"

using namespace backends;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    (void)is_ssc_mdns_answer(input);
    Device d;
    d.ip = "10.0.0.9";
    std::map<int, std::optional<double>> last_audio;
    std::vector<Ssc1Address> asked = ssc1_known_addresses();
    Ssc1Framer framer;
    double now = 1.0;
    for (std::string_view read : fuzz::reads_of(input)) {
        for (const auto& line : framer.feed(common::to_valid_utf8(read, false))) {
            const Json tree = common::parse_json(line);
            if (tree.is_discarded()) continue;
            const size_t before = asked.size();
            ssc1_forget(asked, ssc1_error_paths(tree));
            FUZZ_CHECK(asked.size() <= before);
            fold_ssc1_tree(d, tree, asked, last_audio, now);
            now += 0.25;
        }
    }
    FUZZ_CHECK(d.channels.size() <= static_cast<size_t>(SSC1_CHANNELS_MAX));
    for (const auto& entry : d.channels) {
        const int number = entry.first;
        FUZZ_CHECK(number >= 1 && number <= SSC1_CHANNELS_MAX);
        FUZZ_CHECK(std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.channel == number; }));
    }
    FUZZ_CHECK(fuzz::valid_utf8(common::dump_json(device_json(d))));
    FUZZ_CHECK(!common::parse_json(ssc1_poll(asked)).is_discarded());
    FUZZ_CHECK(!common::parse_json(ssc1_subscribe(asked)).is_discarded());
    return 0;
}
