// Compiled-in regulatory and equipment facts that frequency coordination rests on: where each
// country lets wireless microphones operate, the tuning bands, steps and Standard-profile
// spacings of each receiver series, and which model names belong to which series. Read-only
// after first use, so any thread may read it.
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
    std::vector<HzRange> exempt;   // licensed countries only
};

// Guards of a band's Standard compatibility profile, all in Hz; 0 turns an order off.
struct Spacing {
    int64_t ch_ch = 0;     // minimum carrier-to-carrier spacing
    int64_t sp_2t3o = 0;   // around two-transmitter third-order products ("2t3o")
    int64_t sp_2t5o = 0;   // fifth order ("2t5o")
    int64_t sp_2t7o = 0;   // seventh order ("2t7o")
    int64_t sp_2t9o = 0;   // ninth order ("2t9o")
    int64_t sp_3t3o = 0;   // three-transmitter third order ("3t3o")

    bool operator==(const Spacing&) const = default;
};

struct Band {
    std::string band;              // name as the maker prints it: "G53", "J50A", "U1/5"
    std::vector<HzRange> ranges;   // one to five, ascending, not overlapping
    int64_t step = 0;              // tuning step in Hz; tunable = multiples of it in the ranges
    bool us = false;               // some range overlaps 470-608 MHz (informational)
    Spacing sp;
};

struct Series {
    std::string key;           // "Shure/ULXD"
    std::string filter;        // "tracking", "fixed" or "switching" (informational)
    int64_t filt_off_hz = 0;   // front-end filter width (informational)
    std::vector<Band> bands;   // in table order
};

struct ModelPrefix {
    const char* prefix;   // "ULXD"
    const char* series;   // "Shure/ULXD"
};

// The country table in its fixed order.
const std::vector<Country>& countries();
// The row of code, or nullptr when the code is not in the table.
const Country* find_country(const std::string& code);

// The series table in its fixed order.
const std::vector<Series>& series_table();
const Series* find_series(const std::string& key);

// Model-name prefixes in their fixed order.
const std::vector<ModelPrefix>& model_map();

}  // namespace rf
