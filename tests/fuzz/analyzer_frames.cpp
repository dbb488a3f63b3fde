// What a serial analyzer sends: RF Explorer configuration lines and sweep packets arriving in
// reads of any size (the input up to its first line feed is read as the configuration first),
// and tinySA answers. A sweep once whole stays the same sweep however many bytes follow, and
// no level it gives lies outside what one sample byte can say.
#include <cmath>

#include "fuzz_support.h"
#include "rf/rf_explorer.h"
#include "rf/tinysa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    const rf::RfeConfig cfg = rf::parse_rfe_config(input);
    FUZZ_CHECK(cfg.steps >= 1 && cfg.steps <= 65'535);
    FUZZ_CHECK(std::isfinite(cfg.offset_db));
    if (auto found = rf::rfe_find_config(input, cfg.start_khz.value_or(0))) FUZZ_CHECK(found->at < found->after && found->after <= input.size());

    std::string collected;
    std::optional<std::vector<double>> first;
    for (auto read : fuzz::reads_of(input)) {
        collected.append(read);
        auto levels = rf::rfe_sweep_levels(collected, cfg);
        if (first) {
            FUZZ_CHECK(levels == first);
            continue;
        }
        if (!levels) continue;
        first = levels;
        FUZZ_CHECK(!levels->empty());
        if (cfg.steps_known) FUZZ_CHECK(levels->size() == static_cast<size_t>(cfg.steps));
        for (double dbm : *levels) FUZZ_CHECK(dbm >= -127.5 + cfg.offset_db && dbm <= cfg.offset_db);
        rf::Trace trace = rf::rfe_trace(*levels, cfg, 470'000'000, 608'000'000);
        FUZZ_CHECK(trace.size() == levels->size());
    }

    const std::string reply = rf::clean_tinysa_reply(input, "scan 470000000 608000000 290 3");
    rf::Trace scan = rf::parse_tinysa_scan(reply);
    for (size_t i = 1; i < scan.size(); ++i) FUZZ_CHECK(scan[i - 1].hz <= scan[i].hz);
    if (auto limit = rf::tinysa_points_refused(reply)) FUZZ_CHECK(*limit >= 1 && *limit <= 100'000);
    const int max_points = rf::tinysa_max_points(reply);
    FUZZ_CHECK(max_points == rf::TINYSA_BASIC_MAX_POINTS || max_points == rf::TINYSA_ULTRA_MAX_POINTS);
    return 0;
}
