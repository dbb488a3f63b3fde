// A Yamaha console's remote-control text, fed as a socket would deliver it; the same lines fed
// whole must give the same scene reports. Names are valid UTF-8 and never a state word, a bank
// is an upper-case letter, and a store line is never a report.
#include "console/tcp_families.h"
#include "fuzz_support.h"

using namespace console;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    YamahaParser split, whole;
    FeedResult split_all;
    for (auto read : fuzz::reads_of(input)) {
        auto got = split.feed(read);
        for (const auto& h : got.heard) FUZZ_CHECK(fuzz::valid_utf8(h.addr));
        split_all.heard.insert(split_all.heard.end(), got.heard.begin(), got.heard.end());
        split_all.reports.insert(split_all.reports.end(), got.reports.begin(), got.reports.end());
    }
    auto all = whole.feed(input.substr(1));
    // The buffer cap may empty a long unfinished line at different moments; below it, how the
    // stream was cut must not matter.
    if (input.size() < YAMAHA_BUFFER_MAX) FUZZ_CHECK(all.reports == split_all.reports && all.heard == split_all.heard);
    for (const auto& r : all.reports) {
        if (r.name) {
            FUZZ_CHECK(fuzz::valid_utf8(*r.name));
            auto lower = common::to_lower_ascii(*r.name);
            FUZZ_CHECK(lower != "modified" && lower != "unmodified");
        }
        if (r.bank) FUZZ_CHECK(*r.bank >= 'A' && *r.bank <= 'Z');
    }
    auto line = parse_yamaha_line(input);
    auto tokens = yamaha_tokens(input);
    if (tokens.size() > 1 && tokens[1].starts_with("ssupdate")) FUZZ_CHECK(!line);
    return 0;
}
