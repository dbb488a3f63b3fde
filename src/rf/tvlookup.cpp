/*
 * Finds the TV channels in use around a place by scanning a station list for qualifying
 * transmitters within a radius. occupied_for checks a one-entry memo for the location record and
 * otherwise calls active_channels, which goes through zip_to_latlon when a coordinate is missing.
 * The gzip CSV files are parsed on first use under the mutex and then shared as constant data, so
 * scans run without the lock. Dropping the caches or clearing the memo advances memo_generation_,
 * which stops a lookup that began earlier from storing its outdated result.
 */
#include "rf/tvlookup.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <unordered_map>

#include "common/numbers.h"
#include "common/paths.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "rf/location.h"
#include "rf/usband.h"

namespace rf {
namespace fs = std::filesystem;

namespace {

// Records of CSV text: fields split at commas, quoted fields may hold commas, line breaks and
// doubled quotes; rows end at LF, CRLF or CR; blank lines are skipped.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;        // inside a quoted section
    bool row_started = false;   // something of this row has been read
    // row_started tells a blank line, which is skipped, from a row that holds a single empty
    // quoted field. The clears also bring the moved-from row and field back to a known empty state
    // for the next row.
    auto end_row = [&] {
        if (row_started) {
            row.push_back(std::move(field));
            rows.push_back(std::move(row));
        }
        row.clear();
        field.clear();
        row_started = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (quoted) {
            if (ch == '"') {
                // A doubled quote stands for one quote character and leaves the section open; a
                // single one closes it. The quoted text "a ""b"", c" becomes the one field a "b",
                // c.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field.push_back('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field.push_back(ch);
            }
            continue;
        }
        switch (ch) {
        case '"':
            // A quote opens a section anywhere in a field, not just at its start, so ab"c,d"e
            // reads as the one field abc,de.
            quoted = true;
            row_started = true;
            break;
        case ',':
            row.push_back(std::move(field));
            field.clear();
            row_started = true;
            break;
        case '\r':
            end_row();
            // CRLF is consumed as one line end.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            break;
        case '\n':
            end_row();
            break;
        default:
            field.push_back(ch);
            row_started = true;
        }
    }
    // Stores a last row that has no line break after it; does nothing when the text ended with
    // one.
    end_row();
    return rows;
}

// Column positions by header name; -1 where the header lacks the name.
struct Columns {
    // A reference, so the parsed rows that own the header must outlive this object.
    const std::vector<std::string>& header;
    int operator()(std::string_view name) const {
        auto it = std::find(header.begin(), header.end(), name);
        return it == header.end() ? -1 : static_cast<int>(it - header.begin());
    }
};

// Null covers both a column the header lacks and a row too short to reach it, so callers need a
// single test.
const std::string* field_at(const std::vector<std::string>& row, int col) {
    if (col < 0 || col >= static_cast<int>(row.size())) return nullptr;
    return &row[col];
}

std::string upper_ascii(std::string s) {
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return s;
}

// Both the table and the lookups build their keys here, so "501" and "00501" meet under one entry.
// Text longer than five characters is left as it is, apart from the trim.
std::string pad_zip(std::string_view zip) {
    std::string z = common::trim(zip);
    if (z.size() < 5) z.insert(0, 5 - z.size(), '0');
    return z;
}

using ZipMap = std::unordered_map<std::string, LatLon>;   // five-digit text -> centroid

// When one of the three columns is missing from the header, every row is skipped and the table
// comes out empty.
ZipMap parse_zips_csv(std::string_view text) {
    ZipMap table;
    auto rows = parse_csv(text);
    if (rows.empty()) return table;
    Columns col{rows.front()};
    const int c_zip = col("zip"), c_lat = col("lat"), c_lon = col("lon");
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto *zip = field_at(rows[i], c_zip), *lat = field_at(rows[i], c_lat), *lon = field_at(rows[i], c_lon);
        if (!zip || !lat || !lon) continue;
        auto la = common::parse_number(*lat), lo = common::parse_number(*lon);
        if (!la || !lo) continue;
        table[pad_zip(*zip)] = LatLon{*la, *lo};   // a later duplicate replaces an earlier one
    }
    return table;
}

bool service_counts(const std::string& service, bool low_power) {
    switch (service_class(service)) {
    case ServiceClass::full: return true;
    case ServiceClass::low_power: return low_power;
    case ServiceClass::none: return false;
    }
    return false;
}


std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return common::parse_number(v.get_ref<const std::string&>());
    return std::nullopt;
}

// The ZIP of a location record as text; the record is not type-checked, so a number counts.
std::string zip_text(const Json& v) {
    if (v.is_string()) return common::trim(v.get_ref<const std::string&>());
    // A ZIP saved as a number has lost its leading zeros, as 501 for "00501"; pad_zip puts them
    // back at the lookup.
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    return "";
}

// A missing key, an explicit null and a record that is not an object all give null, so
// occupied_for treats them alike.
Json member(const Json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

}  // namespace

struct TvLookup::ZipTable {
    ZipMap by_zip;
};

// The match is exact and in upper case; parse_stations_csv and parse_fcc_line convert the code
// before it gets here.
ServiceClass service_class(std::string_view code) {
    for (std::string_view full : {"DTV", "DT", "DTS", "DCA"})
        if (code == full) return ServiceClass::full;
    for (std::string_view low : {"LPD", "LPT", "DRT"})
        if (code == low) return ServiceClass::low_power;
    return ServiceClass::none;
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double RAD = std::numbers::pi / 180.0;
    double dlat = (lat2 - lat1) * RAD, dlon = (lon2 - lon1) * RAD;
    double s1 = std::sin(dlat / 2), s2 = std::sin(dlon / 2);
    double a = s1 * s1 + std::cos(lat1 * RAD) * std::cos(lat2 * RAD) * s2 * s2;
    // Rounding can lift the root slightly above 1 for points on opposite sides of the globe, and
    // asin would then return NaN. As a check on scale, one degree of latitude comes to about 111.2
    // km.
    return 2 * EARTH_RADIUS_KM * std::asin(std::min(1.0, std::sqrt(a)));
}

std::vector<Station> parse_stations_csv(std::string_view text) {
    std::vector<Station> stations;
    auto rows = parse_csv(text);
    if (rows.empty()) return stations;
    Columns col{rows.front()};
    const int c_service = col("service"), c_chan = col("rf_chan"), c_lat = col("lat"), c_lon = col("lon");
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto *chan = field_at(row, c_chan), *lat = field_at(row, c_lat), *lon = field_at(row, c_lon);
        if (!chan || !lat || !lon) continue;
        auto ch = common::parse_int(*chan);
        auto la = common::parse_number(*lat), lo = common::parse_number(*lon);
        if (!ch || !la || !lo) continue;
        if (*ch < INT32_MIN || *ch > INT32_MAX) continue;   // far outside 14-36 either way
        // The service is the one optional column: the row is kept with an empty code, which
        // service_class maps to none, so the station never marks its channel.
        const auto* service = field_at(row, c_service);
        stations.push_back({static_cast<int>(*ch), *la, *lo, upper_ascii(service ? *service : "")});
    }
    return stations;
}

std::optional<std::string> read_gzip_file(const fs::path& file) {
    gzFile gz = gzopen(file.c_str(), "rb");
    if (!gz) return std::nullopt;
    // zlib accepts a new buffer size only before the first read.
    gzbuffer(gz, 1 << 17);
    std::string out;
    char buf[1 << 16];
    int n = 0;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // gzclose reports a stream cut short (Z_BUF_ERROR) that the reads may have let pass.
    int closed = gzclose(gz);
    // A damaged stream yields nothing at all, even if part of it was decompressed, so a partial
    // station list is never taken for a complete one.
    if (n < 0 || closed != Z_OK) return std::nullopt;
    return out;
}

// No file is touched here; each one is read when a lookup first needs it.
TvLookup::TvLookup(fs::path resource_dir) : resource_dir_(std::move(resource_dir)), radius_km_(DEFAULT_RADIUS_KM) {}

void TvLookup::set_resource_dir(const fs::path& resource_dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = resource_dir;
    _drop_caches();
}

void TvLookup::set_override_dir(const std::optional<fs::path>& data_dir) {
    std::lock_guard lock(mutex_);
    if (data_dir) override_dir_ = *data_dir / TVDATA_DIR;
    else override_dir_.reset();
    _drop_caches();
}

void TvLookup::reset_cache() {
    std::lock_guard lock(mutex_);
    _drop_caches();
}

void TvLookup::_drop_caches() {
    // Releases only this object's references. A lookup that already copied a shared pointer
    // finishes on the old data, and the next one loads the files again.
    loaded_ = {};
    stations_ok_ = zips_ok_ = false;
    // The memo was computed from the dropped data.
    ++memo_generation_;
    memo_valid_ = false;
}

// The memo is not cleared here. Its key holds the radius and flag of the location record, not the
// values stored here, so the caller has to follow up with clear_memo or an unchanged record keeps
// its old answer.
void TvLookup::set_tv_prefs(const Json& radius_km, const Json& include_low_power) {
    std::lock_guard lock(mutex_);
    if (!radius_km.is_null()) {
        auto r = number_of(radius_km);
        // 0.2 becomes 1 and 900 becomes 500.
        if (r && std::isfinite(*r)) radius_km_ = std::clamp(*r, MIN_RADIUS_KM, MAX_RADIUS_KM);
    }
    if (!include_low_power.is_null()) low_power_ = common::json_truthy(include_low_power);
}

double TvLookup::radius_km() {
    std::lock_guard lock(mutex_);
    return radius_km_;
}

bool TvLookup::low_power() {
    std::lock_guard lock(mutex_);
    return low_power_;
}

fs::path TvLookup::_resolve(const char* name) const {
    // With an error code, a folder that cannot be examined counts as lacking the file instead of
    // throwing. The shipped path is returned without a check, so a missing file only shows when it
    // is read.
    std::error_code ec;
    if (override_dir_ && fs::exists(*override_dir_ / name, ec)) return *override_dir_ / name;
    return resource_dir_ / TVDATA_DIR / name;
}

void TvLookup::_load_stations() {
    // The pointer is set after a failed read too, with an empty list and stations_ok_ false. A
    // file that appears or is repaired later is therefore not noticed until the caches are
    // dropped.
    if (loaded_.stations) return;
    auto text = read_gzip_file(_resolve(STATIONS_FILE));
    stations_ok_ = text.has_value();
    loaded_.stations = std::make_shared<const std::vector<Station>>(text ? parse_stations_csv(*text)
                                                                         : std::vector<Station>{});
}

void TvLookup::_load_zips() {
    if (loaded_.zips) return;
    auto text = read_gzip_file(_resolve(ZIPS_FILE));
    // As with the stations, a failure is remembered until the caches are dropped.
    zips_ok_ = text.has_value();
    loaded_.zips = std::make_shared<const ZipTable>(ZipTable{text ? parse_zips_csv(*text) : ZipMap{}});
}

bool TvLookup::available() {
    // The files are looked for outside the lock: every full /status asks, from many threads.
    std::optional<fs::path> override_dir;
    fs::path shipped;
    {
        std::lock_guard lock(mutex_);
        override_dir = override_dir_;
        shipped = resource_dir_ / TVDATA_DIR;
    }
    auto present = [&](const char* name) {
        std::error_code ec;
        return (override_dir && fs::exists(*override_dir / name, ec)) || fs::exists(shipped / name, ec);
    };
    // Absent files are ruled out before anything is loaded. _resolve looks again under the lock,
    // since the folders may have changed in between.
    if (!present(STATIONS_FILE) || !present(ZIPS_FILE)) return false;
    std::lock_guard lock(mutex_);
    // A file that is there but cannot be decompressed would read as a band with no stations;
    // it counts as missing so callers refuse rather than call every channel clear.
    _load_stations();
    _load_zips();
    return stations_ok_ && zips_ok_;
}

// Only the path is worked out under the lock. The file is read afresh on each call, so new
// metadata shows without a cache reset.
Json TvLookup::data_meta() {
    fs::path file;
    {
        std::lock_guard lock(mutex_);
        file = _resolve(META_FILE);
    }
    auto text = common::read_file(file);
    if (!text) return Json::object();
    Json meta = common::parse_json(*text);
    return meta.is_object() ? meta : Json::object();
}

std::optional<LatLon> TvLookup::zip_to_latlon(std::string_view zip) {
    std::shared_ptr<const ZipTable> zips;
    {
        std::lock_guard lock(mutex_);
        _load_zips();
        // The copied pointer keeps the table alive during the search, even if another thread drops
        // the caches meanwhile.
        zips = loaded_.zips;
    }
    auto it = zips->by_zip.find(pad_zip(zip));
    if (it == zips->by_zip.end()) return std::nullopt;
    return it->second;
}

std::vector<int> TvLookup::active_channels(std::optional<double> lat, std::optional<double> lon,
                                           std::string_view zip) {
    // One missing coordinate is enough for the centroid to replace both, so a latitude is never
    // paired with a longitude from another place. An unknown ZIP leaves the gap, and the result is
    // empty.
    if ((!lat || !lon) && !zip.empty()) {
        if (auto centroid = zip_to_latlon(zip)) {
            lat = centroid->lat;
            lon = centroid->lon;
        }
    }
    if (!lat || !lon) return {};

    std::shared_ptr<const std::vector<Station>> stations;
    double radius = 0;
    bool low_power = false;
    {
        // Stations, radius and flag are taken under one lock, so the scan works with a matching
        // set even if preferences change while it runs.
        std::lock_guard lock(mutex_);
        _load_stations();
        stations = loaded_.stations;
        radius = radius_km_;
        low_power = low_power_;
    }
    // The set removes repeated channels and supplies the ascending order.
    std::set<int> channels;
    for (const auto& s : *stations) {
        // The range and service tests come first because they are far cheaper than the distance.
        if (s.channel < TV_FIRST_CH || s.channel > TV_LAST_CH) continue;
        if (!service_counts(s.service, low_power)) continue;
        if (haversine_km(*lat, *lon, s.lat, s.lon) <= radius) channels.insert(s.channel);
    }
    return {channels.begin(), channels.end()};
}

std::vector<int> TvLookup::occupied_for(const Json& location) {
    const Json lat = member(location, "lat"), lon = member(location, "lon");
    const std::string zip = zip_text(member(location, "zip"));
    if (lat.is_null() && zip.empty()) return {};

    // The key keeps the values as they stand in the record, before any conversion. Its radius and
    // flag only tell records apart; the scan itself uses the stored preferences.
    Json key = Json::array({lat, lon, zip, member(location, "radius_km"), member(location, "low_power")});
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (memo_valid_ && memo_key_ == key) return memo_channels_;
        // Noted before the lock is released for the computation, which may load files and must not
        // block other callers.
        generation = memo_generation_;
    }
    std::vector<int> channels;
    try {
        // A coordinate that is not a number counts as missing, so the ZIP centroid stands in.
        auto as_coord = [](const Json& v) -> std::optional<double> {
            if (v.is_number()) return v.get<double>();
            return std::nullopt;
        };
        channels = active_channels(as_coord(lat), as_coord(lon), zip);
    } catch (const std::exception&) {
        channels.clear();
    }
    std::lock_guard lock(mutex_);
    // If the generation was 4 at the start and a clear moved it to 5, the result still goes to
    // this caller but is not stored.
    if (generation == memo_generation_) {
        memo_key_ = std::move(key);
        memo_channels_ = channels;
        memo_valid_ = true;
    }
    return channels;
}

void TvLookup::clear_memo() {
    std::lock_guard lock(mutex_);
    // Resetting memo_valid_ alone would not be enough: a lookup already under way would store its
    // old result afterwards. The parsed files stay loaded, unlike in _drop_caches.
    ++memo_generation_;
    memo_valid_ = false;
}

TvLookup& tv_lookup() {
    // Built on the first call; the language makes that initialization happen once, even with
    // several threads calling.
    static TvLookup lookup(common::program_folder());
    return lookup;
}

std::optional<int> tv_channel_of(long long hz) { return channel_for_hz(hz); }

bool tv_available() { return tv_lookup().available(); }

std::vector<int> occupied_channels(const Json& location) { return tv_lookup().occupied_for(location); }

}  // namespace rf
