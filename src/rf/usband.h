// Channel arithmetic, band facts per country and receiver series, and the clear-frequency
// suggestion engine. Pure functions over the compiled-in profiles table: no state, callable
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "rf/rf_profiles.h"

namespace rf {

constexpr int64_t STEP_HZ = 25'000;              // tuning step of the generic plan
constexpr int64_t CORE_LO_HZ = 470'000'000;      // low edge of UHF channel 14
constexpr int64_t CORE_HI_HZ = 608'000'000;      // top of channel 36
constexpr int64_t TV_CHANNEL_HZ = 6'000'000;     // width of one US UHF TV channel
constexpr int64_t DEFAULT_SPACING_HZ = 400'000;  // carrier spacing of the generic plan
constexpr int64_t GENERIC_2T3O_HZ = 250'000;     // the generic plan's only intermod guard
constexpr int64_t GENERIC_SPAN_HZ = 30'000'000;  // tunable either side of a model without a band
constexpr int HD_SPACING_FACTOR = 3;             // High Density divides the spacing by this
constexpr double UNMEASURED_DBM = -120.0;        // level of a frequency the scan has no reading for

// US 600 MHz-band exclusions, removed as open intervals (their edges stay tunable); the
// pocket 653-663 MHz is not excluded.
inline const HzRange ILLEGAL_HZ[] = {
    {608'000'000, 614'000'000}, {614'000'000, 617'000'000}, {617'000'000, 652'000'000},
    {652'000'000, 653'000'000}, {663'000'000, 698'000'000},
};

struct Suggestion {
    int64_t hz = 0;
    double mhz = 0;   // hz in MHz rounded to three decimals
};

// Measured level in dBm at a frequency, or nullopt where nothing was measured.
using ScanFn = std::function<std::optional<double>(int64_t hz)>;

// [low, high) of a US UHF channel: low = 470 MHz + (channel - 14) x 6 MHz. Meant for 14-36.
HzRange uhf_channel_edges_hz(int channel);
// The channel holding hz; nullopt below 470 MHz and from 608 MHz up.
std::optional<int> channel_for_hz(int64_t hz);

// The series key of a model text ("ULXD4" -> "Shure/ULXD"), nullopt when no prefix matches.
std::optional<std::string> series_key(std::string_view model);
// The same value, used as the display label of "we have a profile".
std::optional<std::string> family_of(std::string_view model);

// {country, name, model, coordinate, tv} of code; an unknown code reads as "US".
Json country_info(const std::string& code);

// A requested country code in upper case when that is a key of the table ("gb" -> "GB");
// nullopt otherwise ("zz", "de").
std::optional<std::string> supported_country(std::string_view requested);
// The same, or "US" for a code not in the table ("zz" -> "US").
std::string stored_country_code(std::string_view requested);
// The table's codes in its order: "US", "CA", ...
std::vector<std::string> country_codes();

// The RF monitor's overview sweep: the span of the country's legal ranges below 1 GHz.
HzRange scan_band(const std::string& code);

// The narrowest band of the model's series that contains hz and is usable in the country;
// nullptr without a series, for hz 0, or when no band contains hz.
const Band* band_for(std::string_view model, int64_t hz, const std::string& code = "US");

// Windows (both ends included) the model can tune to in the country.
std::vector<HzRange> tunable_range_hz(std::string_view model, int64_t current_hz, const std::string& code);

// Windows the operator may choose from: tunable, autonomous in the country, and clear of the
// US exclusions and of every occupied TV channel. A window whose high end is the lower edge of
// an occupied channel does not include that end.
std::vector<HzRange> legal_ranges_hz(std::string_view model, int64_t current_hz, const std::vector<int>& occupied,
                                     const std::string& code);

// Up to n (at least 1) clear frequencies for the channel, best first: on the model's grid,
// spaced from every carrier in use, clear of third-order (and enabled higher-order)
// intermodulation with them unless high_density, ranked by measured level then distance from
// the current frequency.
std::vector<Suggestion> suggest_frequencies(std::string_view model, int64_t current_hz,
                                            const std::vector<int64_t>& in_use_hz,
                                            const std::vector<int>& occupied, const ScanFn& scan = nullptr,
                                            int n = 6, const std::string& code = "US", bool high_density = false);

// [{hz, mhz}, ...] as the suggest answer carries them.
Json suggestions_json(const std::vector<Suggestion>& suggestions);

}  // namespace rf
