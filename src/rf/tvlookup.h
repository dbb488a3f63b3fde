// Occupied US UHF TV channels near the venue, answered offline from two gzip CSV files: the
// station list (tv_stations.csv.gz: callsign,service,rf_chan,lat,lon,erp_kw) and the ZIP
// centroids (zip_centroids.csv.gz: zip,lat,lon). A channel counts as occupied when a qualifying
// station on it transmits within the search radius; the radius errs on the side of flagging.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"

namespace rf {

constexpr int TV_FIRST_CH = 14;
constexpr int TV_LAST_CH = 36;
constexpr double EARTH_RADIUS_KM = 6371.0;
constexpr double MIN_RADIUS_KM = 1.0;
constexpr double MAX_RADIUS_KM = 500.0;

inline constexpr const char* TVDATA_DIR = "tvdata";
inline constexpr const char* STATIONS_FILE = "tv_stations.csv.gz";
inline constexpr const char* ZIPS_FILE = "zip_centroids.csv.gz";
inline constexpr const char* META_FILE = "meta.json";

struct LatLon {
    double lat = 0;   // decimal degrees, north positive
    double lon = 0;   // decimal degrees, east positive
};

struct Station {
    int channel = 0;        // physical RF channel
    double lat = 0, lon = 0;
    std::string service;    // FCC service code, upper case: "DTV", "LPD", ...
};

// How a station's FCC service code counts for its channel: full power (digital full service
// "DTV", its older code "DT", distributed transmission "DTS", digital Class A "DCA") always;
// low power (low-power digital "LPD", its older code "LPT", digital translator "DRT") only
// when low power is included; any other code never.
enum class ServiceClass { none, full, low_power };
ServiceClass service_class(std::string_view code);

// Great-circle distance in km on a sphere of EARTH_RADIUS_KM (haversine).
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// Station rows of CSV text with a header; rows without an integer rf_chan or numeric lat/lon
// are skipped, a missing service reads as "".
std::vector<Station> parse_stations_csv(std::string_view text);

// Whole decompressed contents of a gzip file; nullopt when it cannot be opened or is damaged
// (corrupt or cut short).
std::optional<std::string> read_gzip_file(const std::filesystem::path& file);

// Threads: any thread may call any member; one mutex guards the preferences, the folders, the
// parsed files and the memo. Parsed files never change once loaded, so lookups run on a shared
// copy outside the lock and a reset only swaps them out.
class TvLookup {
public:
    // resource_dir holds the shipped "tvdata" folder.
    explicit TvLookup(std::filesystem::path resource_dir);

    void set_resource_dir(const std::filesystem::path& resource_dir);   // resets the caches
    // Files in <data_dir>/tvdata win over the shipped ones, each file on its own; nullopt for
    // none. Resets the caches.
    void set_override_dir(const std::optional<std::filesystem::path>& data_dir);
    // Drops both parsed files and the occupied-channel memo.
    void reset_cache();

    // A radius (number or numeric text, km) is clamped to 1-500 km; one that is not a finite
    // number is ignored. A low-power flag is read for its truth. Null leaves a setting as it is.
    void set_tv_prefs(const Json& radius_km, const Json& include_low_power);
    double radius_km();
    bool low_power();

    // Both data files are present and readable.
    bool available();
    // The provenance object of meta.json; {} on any failure.
    Json data_meta();

    // The ZIP as text, trimmed and left-padded with zeros to five characters.
    std::optional<LatLon> zip_to_latlon(std::string_view zip);

    // Distinct occupied channels in ascending order. A missing coordinate falls back to the ZIP
    // centroid; with neither the list is empty.
    std::vector<int> active_channels(std::optional<double> lat, std::optional<double> lon, std::string_view zip);

    // active_channels for a saved location record ({zip, lat, lon, radius_km, low_power, ...}),
    // memoised under (lat, lon, zip, radius_km, low_power). Empty, and nothing cached, when the
    // record has neither a latitude nor a ZIP.
    std::vector<int> occupied_for(const Json& location);
    // Every change of location, preferences, country or data calls this.
    void clear_memo();

private:
    struct ZipTable;
    struct Loaded {
        std::shared_ptr<const std::vector<Station>> stations;
        std::shared_ptr<const ZipTable> zips;
    };

    std::filesystem::path _resolve(const char* name) const REQUIRES(mutex_);
    void _load_stations() REQUIRES(mutex_);
    void _load_zips() REQUIRES(mutex_);
    void _drop_caches() REQUIRES(mutex_);

    common::Mutex mutex_;
    // Guarded by mutex_.
    std::filesystem::path resource_dir_ GUARDED_BY(mutex_);
    std::optional<std::filesystem::path> override_dir_ GUARDED_BY(mutex_);   // already the "tvdata" subfolder
    double radius_km_ GUARDED_BY(mutex_);
    bool low_power_ GUARDED_BY(mutex_) = false;
    Loaded loaded_ GUARDED_BY(mutex_);
    bool stations_ok_ GUARDED_BY(mutex_) = false;   // the loaded station file opened and decompressed whole
    bool zips_ok_ GUARDED_BY(mutex_) = false;
    uint64_t memo_generation_ GUARDED_BY(mutex_) = 0;   // moved by every clear, so a lookup that raced one is not kept
    bool memo_valid_ GUARDED_BY(mutex_) = false;
    Json memo_key_ GUARDED_BY(mutex_);
    std::vector<int> memo_channels_ GUARDED_BY(mutex_);
};

// The lookup the server and the live status share. Its shipped data is looked for beside the
// program until set_resource_dir says otherwise.
TvLookup& tv_lookup();

// The US UHF TV channel that contains hz: 470 MHz up to (not including) 608 MHz, 6 MHz each.
std::optional<int> tv_channel_of(long long hz);

// Station data present (tv_lookup().available()).
bool tv_available();

// Occupied channels at the saved location, in ascending order; empty without a location or
// without station data (tv_lookup().occupied_for).
std::vector<int> occupied_channels(const Json& location);

}  // namespace rf
