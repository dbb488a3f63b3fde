// What an SSC v1 receiver sends, cut into reads as a TCP socket would cut it: each read's
// lines parsed as answer trees and folded into the receiver's channels the way the client
// does; the datagram also tried as an mDNS answer.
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
    double now = 1.0;
    for (std::string_view read : fuzz::reads_of(input)) {
        std::string text = common::trim(common::to_valid_utf8(read, false));
        std::vector<Json> trees;
        for (const auto& line : ssc1_lines(text.empty() ? "{}" : text)) trees.push_back(common::parse_json(line));
        if (trees.empty() || std::any_of(trees.begin(), trees.end(), [](const Json& t) { return t.is_discarded(); })) continue;
        for (const auto& tree : trees) fold_ssc1_tree(d, tree, SSC1_CHANNELS, last_audio, now);
        now += 0.25;
    }
    FUZZ_CHECK(d.channels.size() <= static_cast<size_t>(SSC1_CHANNELS));
    for (const auto& [number, ch] : d.channels) FUZZ_CHECK(number >= 1 && number <= SSC1_CHANNELS);
    FUZZ_CHECK(fuzz::valid_utf8(common::dump_json(device_json(d))));
    return 0;
}
