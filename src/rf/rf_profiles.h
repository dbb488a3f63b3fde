// Compiled-in regulatory and equipment facts that frequency coordination rests on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rf {

using HzRange = std::pair<int64_t, int64_t>;   // [low, high], both tunable, high inclusive

struct Country {
    const char* code;
    const char* name;
    const char* model;      // "open" or "licensed"
    const char* tv;         // "us" or nullptr
    std::vector<HzRange> legal;
    std::vector<HzRange> exempt;
};

// The country table in its fixed order.
const std::vector<Country>& countries();
// The row of code, or nullptr when the code is not in the table.
const Country* find_country(const std::string& code);

}  // namespace rf
