#include "rf/rf_profiles.h"

namespace rf {

static constexpr int64_t MHZ = 1'000'000;
static constexpr int64_t KHZ = 1'000;

const std::vector<Country>& countries() {
    static const std::vector<Country> table = {
        {"US", "United States", "open", "us", {{470 * MHZ, 608 * MHZ}}, {}},
        {"CA", "Canada", "open", nullptr, {{470 * MHZ, 608 * MHZ}}, {}},
        {"AU", "Australia", "open", nullptr, {{520 * MHZ, 694 * MHZ}, {1790 * MHZ, 1800 * MHZ}}, {}},
        {"GB", "United Kingdom", "licensed", nullptr, {{470 * MHZ, 694 * MHZ}},
         {{863 * MHZ, 865 * MHZ}, {173800 * KHZ, 175 * MHZ}}},
        {"EU", "Europe (general)", "licensed", nullptr, {{470 * MHZ, 694 * MHZ}}, {{863 * MHZ, 865 * MHZ}}},
        {"JP", "Japan", "licensed", nullptr, {{470 * MHZ, 714 * MHZ}}, {{806125 * KHZ, 809750 * KHZ}}},
    };
    return table;
}

const Country* find_country(const std::string& code) {
    for (const auto& c : countries())
        if (code == c.code) return &c;
    return nullptr;
}

}  // namespace rf
