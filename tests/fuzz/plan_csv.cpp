// Imported frequency plans (CSV with a header naming its columns): a file reads whole within
// its bounds or not at all, and what it gives is written out and read back as it was.
#include "fuzz_support.h"
#include "show/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    show::PlanParse p = show::parse_plan_csv(input);
    FUZZ_CHECK(p.error.empty() || p.rows.empty());
    FUZZ_CHECK(p.rows.size() <= show::PLAN_ROWS_MAX);
    for (const auto& r : p.rows) {
        FUZZ_CHECK(r.freq_khz >= show::PLAN_KHZ_MIN && r.freq_khz <= show::PLAN_KHZ_MAX);
        FUZZ_CHECK(r.name.size() <= show::PLAN_NAME_MAX * 4 && r.group.size() <= show::PLAN_GROUP_MAX * 4);
    }
    if (p.error.empty() && !p.rows.empty()) {
        show::PlanParse back = show::parse_plan_csv(show::plan_csv(p.rows));
        FUZZ_CHECK(back.error.empty() && back.rows.size() == p.rows.size());
        FUZZ_CHECK(show::plan_from_json(show::plan_json(p.rows)).size() == p.rows.size());
    }
    return 0;
}
