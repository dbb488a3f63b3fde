/*
 * Turns a receiver model, its current frequency and a country into a ranked list of clear
 * frequencies. The model text leads to a series and then a band, whose ranges are clipped to the
 * country's windows and cut by excluded ranges and occupied TV channels. suggest_frequencies steps
 * a grid through what is left, drops steps too close to a carrier or caught by intermodulation,
 * and ranks the rest. build_context sorts the carrier and product lists first, because the tests
 * on them are binary searches. Frequency 0 means none is set.
 */
#include "rf/usband.h"

#include <algorithm>
#include <cmath>

namespace rf {
namespace {

// The fallback is dereferenced unchecked, so the table must keep its "US" row. The code is looked
// up as given, without case folding.
const Country& country_for(const std::string& code) {
    const Country* c = find_country(code);
    return c ? *c : *find_country("US");
}

// Upper case without hyphens or spaces: "EW-DX EM 2" -> "EWDXEM2".
std::string normalise_model(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '-' || ch == ' ') continue;
        out.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    }
    return out;
}

bool overlaps(const HzRange& a, const HzRange& b) { return a.first < b.second && a.second > b.first; }

// One overlapping range is enough, so a usable band may still reach outside the legal ranges;
// tunable_range_hz clips that off.
bool band_usable(const Band& band, const Country& country) {
    for (const auto& r : band.ranges)
        for (const auto& legal : country.legal)
            if (overlaps(r, legal)) return true;
    return false;
}

// Each range clipped to each window in turn; only overlaps of positive width are kept.
std::vector<HzRange> intersect(const std::vector<HzRange>& ranges, const std::vector<HzRange>& windows) {
    std::vector<HzRange> out;
    for (const auto& r : ranges)
        for (const auto& w : windows) {
            int64_t lo = std::max(r.first, w.first), hi = std::min(r.second, w.second);
            if (hi > lo) out.emplace_back(lo, hi);
        }
    return out;
}

// Removes hole from every window it overlaps. An open hole (a, b) keeps both edges; a
// half-open hole [a, b) takes a with it, which legal_ranges_hz marks by leaving a as the high
// end of the part below, to be skipped when candidates are stepped.
std::vector<HzRange> subtract(const std::vector<HzRange>& windows, const HzRange& hole, bool half_open) {
    std::vector<HzRange> out;
    for (const auto& w : windows) {
        bool hit = (half_open ? hole.first <= w.second : hole.first < w.second) && hole.second > w.first;
        if (!hit) {
            out.push_back(w);
            continue;
        }
        // A hole inside a window leaves two parts: 470-608 MHz less 506-512 gives 470-506 and
        // 512-608. A hole covering the window leaves none.
        if (w.first < hole.first) out.emplace_back(w.first, hole.first);
        if (w.second > hole.second) out.emplace_back(hole.second, w.second);
    }
    return out;
}

// An "open" country allows its whole legal list. Elsewhere only exempt ranges that are also legal
// count, so an empty exempt list ends in no suggestions.
std::vector<HzRange> autonomous(const Country& country) {
    if (std::string_view(country.model) == "open") return country.legal;
    return intersect(country.exempt, country.legal);
}

bool tv_applies(const Country& country) { return country.tv && std::string_view(country.tv) == "us"; }

// Some value of the sorted list lies in [lo, hi].
bool any_within(const std::vector<int64_t>& sorted, int64_t lo, int64_t hi) {
    if (lo > hi) return false;
    auto it = std::lower_bound(sorted.begin(), sorted.end(), lo);
    return it != sorted.end() && *it <= hi;
}

bool near_any(const std::vector<int64_t>& sorted, int64_t x, int64_t guard) {
    return any_within(sorted, x - guard, x + guard);
}

// A two-transmitter order (k + 1)a - kb for k = 1 (third order) to 4 (ninth), with its guard.
struct TwoTxOrder {
    int64_t k;
    int64_t guard_hz;
};

// A guard of 0 or less switches its order off. Position, not k, indexes existing_2tx: with only
// the third and seventh order guards set, k = 1 and k = 3 sit at positions 0 and 1.
std::vector<TwoTxOrder> two_tx_orders(const Spacing& sp) {
    std::vector<TwoTxOrder> orders;
    const int64_t guards[] = {sp.sp_2t3o, sp.sp_2t5o, sp.sp_2t7o, sp.sp_2t9o};
    for (int64_t k = 1; k <= 4; ++k)
        if (guards[k - 1] > 0) orders.push_back({k, guards[k - 1]});
    return orders;
}

// Everything the per-candidate tests need, built once per call from the carriers in use.
struct IntermodContext {
    int64_t range_lo = 0, range_hi = 0;   // products outside are ignored
    std::vector<TwoTxOrder> orders;
    int64_t guard_3t3o = 0;
    std::vector<int64_t> others;               // in-use carriers other than the current one
    std::vector<int64_t> carriers_sorted;      // others plus the current frequency
    std::vector<std::vector<int64_t>> existing_2tx;   // per order, sorted
    std::vector<int64_t> existing_3tx;                // a + b - c over triples, sorted
    // For three-transmitter products with a candidate c: c + (o_i - o_j) over ordered pairs and
    // (o_i + o_j) - c over unordered pairs, so a candidate costs a search per carrier rather
    // than a pass over every pair.
    std::vector<int64_t> pair_diffs;
    std::vector<int64_t> pair_sums;

    bool in_range(int64_t p) const { return p >= range_lo && p <= range_hi; }
};

IntermodContext build_context(const Spacing& sp, std::vector<int64_t> others, std::vector<int64_t> carriers,
                               int64_t range_lo, int64_t range_hi, bool high_density) {
    IntermodContext ctx;
    ctx.range_lo = range_lo;
    ctx.range_hi = range_hi;
    ctx.others = std::move(others);
    ctx.carriers_sorted = std::move(carriers);
    std::sort(ctx.carriers_sorted.begin(), ctx.carriers_sorted.end());
    // Empty orders and a zero guard mean no intermodulation data, but the spacing test still needs
    // the sorted carriers.
    if (high_density) return ctx;

    ctx.orders = two_tx_orders(sp);
    ctx.guard_3t3o = sp.sp_3t3o;
    const auto& o = ctx.others;
    const size_t n = o.size();
    ctx.existing_2tx.resize(ctx.orders.size());
    for (size_t oi = 0; oi < ctx.orders.size(); ++oi) {
        const int64_t k = ctx.orders[oi].k;
        auto& list = ctx.existing_2tx[oi];
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                if (i == j) continue;
                // Both (i, j) and (j, i) are visited, so 500 and 501 MHz give 499 and 502 at k =
                // 1. At k = 4 the factor 5 takes 608 MHz past a 32-bit int, hence int64_t.
                int64_t p = (k + 1) * o[i] - k * o[j];
                if (ctx.in_range(p)) list.push_back(p);
            }
        std::sort(list.begin(), list.end());
    }
    if (ctx.guard_3t3o > 0) {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                ctx.pair_sums.push_back(o[i] + o[j]);
                ctx.pair_diffs.push_back(o[i] - o[j]);
                ctx.pair_diffs.push_back(o[j] - o[i]);
                for (size_t l = j + 1; l < n; ++l) {
                    // One product per subtracted carrier: 500, 501 and 503 MHz give 498, 502 and
                    // 504.
                    for (int64_t p : {o[i] + o[j] - o[l], o[i] + o[l] - o[j], o[j] + o[l] - o[i]})
                        if (ctx.in_range(p)) ctx.existing_3tx.push_back(p);
                }
            }
        std::sort(ctx.existing_3tx.begin(), ctx.existing_3tx.end());
        std::sort(ctx.pair_sums.begin(), ctx.pair_sums.end());
        std::sort(ctx.pair_diffs.begin(), ctx.pair_diffs.end());
    }
    return ctx;
}

// A carrier exactly spacing away is accepted: with 400 kHz and a carrier at 500 MHz, 500.4 passes
// and 500.375 fails. near_any differs, as a value exactly guard away counts as near.
bool spaced(const std::vector<int64_t>& sorted, int64_t c, int64_t spacing) {
    return !any_within(sorted, c - spacing + 1, c + spacing - 1);
}

// True when the candidate would sit on an existing product or create a product of its own
// that lands on a carrier.
bool intermod_hit(const IntermodContext& ctx, int64_t c) {
    for (size_t oi = 0; oi < ctx.orders.size(); ++oi)
        if (near_any(ctx.existing_2tx[oi], c, ctx.orders[oi].guard_hz)) return true;
    if (ctx.guard_3t3o > 0 && near_any(ctx.existing_3tx, c, ctx.guard_3t3o)) return true;

    for (int64_t o : ctx.others)
        for (const auto& order : ctx.orders) {
            const int64_t k = order.k;
            // The candidate can take either place in the formula. With another carrier at 500 MHz,
            // c = 501 gives 502 and 499 for k = 1, and either one rejects c if a carrier lies
            // within the guard.
            for (int64_t p : {(k + 1) * c - k * o, (k + 1) * o - k * c})
                if (ctx.in_range(p) && near_any(ctx.carriers_sorted, p, order.guard_hz)) return true;
        }

    if (ctx.guard_3t3o > 0) {
        const int64_t g = ctx.guard_3t3o;
        // Solving for the pair term turns each product test into one range search. With others at
        // 500 and 501 MHz and the current carrier x at 510, c = 509 fails because 509 + (501 -
        // 500) = 510. If clipping leaves nothing, lo exceeds hi and any_within returns false.
        for (int64_t x : ctx.carriers_sorted) {
            // c + d near x and inside the range.
            if (any_within(ctx.pair_diffs, std::max(x - g, ctx.range_lo) - c, std::min(x + g, ctx.range_hi) - c))
                return true;
            // s - c near x and inside the range.
            if (any_within(ctx.pair_sums, std::max(x - g, ctx.range_lo) + c, std::min(x + g, ctx.range_hi) + c))
                return true;
        }
    }
    return false;
}

}  // namespace

// Channel 14 gives 470-476 MHz and channel 36 gives 602-608. The number is not range-checked here.
HzRange uhf_channel_edges_hz(int channel) {
    int64_t lo = CORE_LO_HZ + static_cast<int64_t>(channel - 14) * TV_CHANNEL_HZ;
    return {lo, lo + TV_CHANNEL_HZ};
}

std::optional<int> channel_for_hz(int64_t hz) {
    // The lower check must precede the division, which truncates toward zero and would put 469 MHz
    // in channel 14. A shared edge belongs to the upper channel, so 476 MHz is channel 15.
    if (hz < CORE_LO_HZ || hz >= CORE_HI_HZ) return std::nullopt;
    return 14 + static_cast<int>((hz - CORE_LO_HZ) / TV_CHANNEL_HZ);
}

std::optional<std::string> series_key(std::string_view model) {
    std::string m = normalise_model(model);
    // The maker's name is cut from the requested text only, so table prefixes have to start with
    // the model itself.
    if (m.starts_with("SENNHEISER")) m.erase(0, 10);
    if (m.starts_with("SHURE")) m.erase(0, 5);
    const ModelPrefix* best = nullptr;
    size_t best_len = 0;
    for (const auto& row : model_map()) {
        std::string prefix = normalise_model(row.prefix);
        // The longest match wins whatever the table order; on equal length the earlier row stays.
        // An empty prefix cannot win, as its length must exceed 0.
        if (m.starts_with(prefix) && prefix.size() > best_len) {
            best = &row;
            best_len = prefix.size();
        }
    }
    if (!best) return std::nullopt;
    return std::string(best->series);
}

std::optional<std::string> family_of(std::string_view model) { return series_key(model); }

Json country_info(const std::string& code) {
    const Country& c = country_for(code);
    Json info = Json::object();
    info["country"] = c.code;
    info["name"] = c.name;
    info["model"] = c.model;
    info["coordinate"] = std::string_view(c.model) == "open";
    info["tv"] = c.tv ? Json(c.tv) : Json(nullptr);
    return info;
}

std::optional<std::string> supported_country(std::string_view requested) {
    std::string code(requested);
    for (char& ch : code)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!find_country(code)) return std::nullopt;
    return code;
}

std::string stored_country_code(std::string_view requested) { return supported_country(requested).value_or("US"); }

std::vector<std::string> country_codes() {
    std::vector<std::string> out;
    for (const auto& c : countries()) out.push_back(c.code);
    return out;
}

HzRange scan_band(const std::string& code) {
    constexpr int64_t ONE_GHZ = 1'000'000'000;
    std::optional<HzRange> span;
    // The span covers gaps between ranges: 470-608 and 614-616 MHz would give 470-616. Only the
    // low end is compared with 1 GHz, so a range starting below it is taken whole.
    for (const auto& [lo, hi] : country_for(code).legal) {
        if (lo >= ONE_GHZ) continue;
        if (!span) span = HzRange{lo, hi};
        else span = HzRange{std::min(span->first, lo), std::max(span->second, hi)};
    }
    return span.value_or(HzRange{CORE_LO_HZ, CORE_HI_HZ});
}

const Band* band_for(std::string_view model, int64_t hz, const std::string& code) {
    if (hz == 0) return nullptr;
    auto key = series_key(model);
    if (!key) return nullptr;
    const Series* series = find_series(*key);
    if (!series) return nullptr;
    const Country& country = country_for(code);
    const Band* best = nullptr;
    int64_t best_width = 0;
    for (const auto& band : series->bands) {
        if (!band_usable(band, country)) continue;
        bool contains = std::any_of(band.ranges.begin(), band.ranges.end(),
                                    [hz](const HzRange& r) { return r.first <= hz && hz <= r.second; });
        if (!contains) continue;
        // Width is the outer span, gaps included, and relies on ranges being in ascending order.
        // The contains test guarantees at least one range, so front and back are valid.
        int64_t width = band.ranges.back().second - band.ranges.front().first;
        if (!best || width < best_width) {
            best = &band;
            best_width = width;
        }
    }
    return best;
}

// A matching band decides first. Without one, a current frequency of 500 MHz gives 470-530 before
// clipping, and frequency 0 gives the whole legal list.
std::vector<HzRange> tunable_range_hz(std::string_view model, int64_t current_hz, const std::string& code) {
    const Country& country = country_for(code);
    if (const Band* band = band_for(model, current_hz, code)) return intersect(band->ranges, country.legal);
    if (current_hz != 0)
        return intersect({{current_hz - GENERIC_SPAN_HZ, current_hz + GENERIC_SPAN_HZ}}, country.legal);
    return country.legal;
}

std::vector<HzRange> legal_ranges_hz(std::string_view model, int64_t current_hz, const std::vector<int>& occupied,
                                     const std::string& code) {
    const Country& country = country_for(code);
    std::vector<HzRange> windows = intersect(tunable_range_hz(model, current_hz, code), autonomous(country));
    if (code == "US")
        for (const auto& hole : ILLEGAL_HZ) windows = subtract(windows, hole, false);
    // Channel numbers follow the US raster, so occupied has no effect where the country's tv entry
    // is not "us".
    if (tv_applies(country))
        for (int ch : occupied) windows = subtract(windows, uhf_channel_edges_hz(ch), true);
    return windows;
}

std::vector<Suggestion> suggest_frequencies(std::string_view model, int64_t current_hz,
                                            const std::vector<int64_t>& in_use_hz,
                                            const std::vector<int>& occupied, const ScanFn& scan, int n,
                                            const std::string& code, bool high_density) {
    n = std::max(1, n);
    Spacing sp{0, GENERIC_2T3O_HZ};
    int64_t spacing = DEFAULT_SPACING_HZ;
    int64_t step = STEP_HZ;
    if (const Band* band = band_for(model, current_hz, code)) {
        sp = band->sp;
        spacing = band->sp.ch_ch;
        step = band->step;
    }
    // Integer division turns 400 kHz into 133,333 Hz, so carriers on a 25 kHz grid end up at least
    // 150 kHz apart. The spacing cannot drop below one step.
    if (high_density) spacing = std::max(step, spacing / HD_SPACING_FACTOR);

    const std::vector<HzRange> windows = legal_ranges_hz(model, current_hz, occupied, code);
    if (windows.empty()) return {};
    int64_t range_lo = windows.front().first, range_hi = windows.front().second;
    // Products count only within this outer span. Gaps between windows stay inside it, so a
    // product falling in a gap can still hit a carrier there.
    for (const auto& [lo, hi] : windows) {
        range_lo = std::min(range_lo, lo);
        range_hi = std::max(range_hi, hi);
    }

    std::vector<int64_t> others;
    for (int64_t f : in_use_hz)
        if (f != 0 && f != current_hz) others.push_back(f);
    std::vector<int64_t> carriers = others;
    // The current frequency is a carrier to keep clear of, so steps within the spacing of it are
    // refused, but being absent from others it generates no products.
    if (current_hz != 0) carriers.push_back(current_hz);
    const IntermodContext ctx = build_context(sp, std::move(others), std::move(carriers), range_lo, range_hi,
                                               high_density);

    // The lower edge of an occupied channel belongs to that channel.
    std::vector<int64_t> occupied_lows;
    if (tv_applies(country_for(code)))
        for (int ch : occupied) occupied_lows.push_back(uhf_channel_edges_hz(ch).first);

    struct Ranked {
        int64_t hz;
        double level;
        int64_t distance;
    };
    std::vector<Ranked> survivors;
    for (const auto& [lo, hi] : windows) {
        // A window cannot mark its high end as excluded, so that end is recognised here by its
        // value. With channel 15 occupied, 476 MHz is skipped while its upper edge, 482 MHz, stays
        // eligible.
        bool skip_high = std::find(occupied_lows.begin(), occupied_lows.end(), hi) != occupied_lows.end();
        // Rounds up to a multiple of step counted from 0 Hz: 470,010,000 with step 25,000 starts
        // at 470,025,000. step must be positive.
        int64_t first = lo % step == 0 ? lo : (lo / step + 1) * step;
        for (int64_t c = first; c <= hi; c += step) {
            if (c == hi && skip_high) continue;
            if (!spaced(ctx.carriers_sorted, c, spacing)) continue;
            if (!high_density && intermod_hit(ctx, c)) continue;
            // Lower levels rank first, so a step without a reading comes ahead of one measured at
            // -95 dBm and behind one at -125.
            double level = UNMEASURED_DBM;
            if (scan)   // a NaN reading would break the ranking order, so it counts as none
                if (auto reading = scan(c); reading && !std::isnan(*reading)) level = *reading;
            survivors.push_back({c, level, current_hz == 0 ? 0 : std::abs(c - current_hz)});
        }
    }
    // Full ties keep the order in which the windows were stepped, which decides everything when
    // there is neither a scan nor a current frequency.
    std::stable_sort(survivors.begin(), survivors.end(), [](const Ranked& a, const Ranked& b) {
        if (a.level != b.level) return a.level < b.level;
        return a.distance < b.distance;
    });

    std::vector<Suggestion> taken;
    // Greedy pick from the best down, each keeping the spacing from those already taken.
    // Intermodulation between suggestions is not tested, so they are alternatives for one channel,
    // not a set to use together.
    for (const auto& s : survivors) {
        bool clear = std::all_of(taken.begin(), taken.end(),
                                 [&](const Suggestion& t) { return std::abs(s.hz - t.hz) >= spacing; });
        if (!clear) continue;
        // hz stays exact while mhz is rounded to the kilohertz: 500,012,500 Hz becomes 500.013.
        taken.push_back({s.hz, std::round(static_cast<double>(s.hz) / 1000.0) / 1000.0});
        if (static_cast<int>(taken.size()) >= n) break;
    }
    return taken;
}

// The order is kept, so the best suggestion stays first.
Json suggestions_json(const std::vector<Suggestion>& suggestions) {
    Json list = Json::array();
    for (const auto& s : suggestions) list.push_back(Json{{"hz", s.hz}, {"mhz", s.mhz}});
    return list;
}

}  // namespace rf
