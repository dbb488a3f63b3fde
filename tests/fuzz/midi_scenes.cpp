// An Allen & Heath console's raw MIDI, fed as a socket would deliver it; how the stream is cut
// must not change the scenes reported.
#include "console/tcp_families.h"
#include "fuzz_support.h"

using namespace console;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    MidiSceneParser split, whole;
    FeedResult split_all;
    for (auto read : fuzz::reads_of(input)) {
        auto got = split.feed(read);
        split_all.heard.insert(split_all.heard.end(), got.heard.begin(), got.heard.end());
        split_all.reports.insert(split_all.reports.end(), got.reports.begin(), got.reports.end());
    }
    auto all = whole.feed(input.substr(1));
    FUZZ_CHECK(all.reports == split_all.reports && all.heard == split_all.heard);
    for (const auto& r : all.reports) FUZZ_CHECK(r.index >= 1);
    return 0;
}
