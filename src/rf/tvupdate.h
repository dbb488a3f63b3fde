// Fresh US TV station data from the FCC's TV Query service: one pipe-delimited list per
// jurisdiction, reduced to the digital stations on the air in UHF channels 14-36, written into
// the TV lookup's override folder. A partial or implausibly short list never replaces good
// data: it would wrongly free occupied channels.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"

namespace rf {

class TvLookup;

inline constexpr std::array<const char*, 56> JURISDICTIONS = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY", "LA", "ME",
    "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND", "OH", "OK", "OR", "PA",
    "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY", "DC", "PR", "VI", "GU", "AS", "MP"};
constexpr size_t MIN_STATIONS = 500;   // fewer than this is no real list
constexpr int FCC_ATTEMPTS = 3;
inline constexpr const char* FCC_DEFAULT_BASE = "https://transition.fcc.gov";
inline constexpr const char* FCC_PATH = "/fcc-bin/tvq";
inline constexpr const char* TV_UPDATE_SOURCE = "FCC TV Query (in-app update)";

struct TvRow {
    std::string callsign;
    std::string service;   // "DTV", "DTS", "DCA", "LPD", "DRT", or an older "DT", "LPT"
    int channel = 0;
    double lat = 0, lon = 0;   // rounded to 6 decimals, west and south negative
    double erp_kw = 0;
};

// One line of a TV Query list: the station when its service code marks a station on its
// channel (service_class, the older codes too), on the air (licensed or with a special
// temporary authority), on channels 14-36 and has a readable position; else nullopt.
std::optional<TvRow> parse_fcc_line(std::string_view line);

// Rows gathered across jurisdictions; a station listed twice (same call sign, service,
// channel and position) is kept once.
class FccRows {
public:
    void add_response(std::string_view text);
    const std::vector<TvRow>& rows() const { return rows_; }

private:
    std::vector<TvRow> rows_;
    std::set<std::tuple<std::string, std::string, int, double, double>> seen_;
};

// The station file's CSV text: header "callsign,service,rf_chan,lat,lon,erp_kw", CRLF rows,
// fields quoted only when needed.
std::string stations_csv(const std::vector<TvRow>& rows);

struct FccSource {
    std::string base_url = FCC_DEFAULT_BASE;   // scheme and host, no trailing path
    std::string extra_ca_file;                 // trusted besides the system's store; "" for none
};
// CUELARK_FCC_BASE (default the FCC's public service) and CUELARK_FCC_CA.
FccSource fcc_source_from_env();

// The body of an HTTPS GET with the certificate always checked; throws std::runtime_error with
// a short reason (transfer error, HTTP status). stop aborts the transfer.
std::string fcc_get(const FccSource& source, const std::string& path_and_query, std::chrono::milliseconds timeout,
                    std::stop_token stop = {});

struct RefreshOptions {
    FccSource source = fcc_source_from_env();
    std::chrono::milliseconds pace{600};       // after each jurisdiction
    std::chrono::milliseconds timeout{30'000}; // per request
    std::chrono::milliseconds retry_base{1500};// after failed attempt n: n times this
    std::vector<std::string> jurisdictions{JURISDICTIONS.begin(), JURISDICTIONS.end()};
    std::stop_token stop;                      // a stop ends the refresh with an error, nothing written
};

// (index of the jurisdiction about to be fetched, total, its code)
using RefreshProgress = std::function<void(int index, int total, const std::string& code)>;

// Fetches every jurisdiction, then writes tv_stations.csv.gz (through a temporary file) and
// meta.json into folder (made if missing). Returns the provenance record written
// {build_date, source, rows}; throws std::runtime_error with the reason on failure, before
// anything is written when the fetching fails or the list is too short.
Json refresh(const std::filesystem::path& folder, const RefreshProgress& progress = {},
             const RefreshOptions& options = {});

// Runs one refresh at a time on a background thread into <data folder>/tvdata and, when it
// succeeds, makes the TV lookup read the new files.
// Threads: start and status from any thread; the worker writes the record under its lock.
class TvUpdater {
public:
    TvUpdater(std::filesystem::path data_dir, TvLookup& lookup, RefreshOptions options = {});
    ~TvUpdater();   // a running refresh is stopped (nothing written) and waited for
    TvUpdater(const TvUpdater&) = delete;
    TvUpdater& operator=(const TvUpdater&) = delete;

    // Starts a refresh unless one is running; true when this call started it.
    bool start();
    // {running, done, total, state, error, finished}: state "" (idle), "starting", the code of
    // the jurisdiction being fetched, "done" or "error"; finished keeps the last success's
    // provenance record.
    Json status() const;

private:
    void _run(std::stop_token stop);

    const std::filesystem::path data_dir_;
    TvLookup& lookup_;
    const RefreshOptions options_;

    mutable common::Mutex mutex_;
    // Guarded by mutex_.
    Json record_ GUARDED_BY(mutex_);
    std::jthread worker_;
};

}  // namespace rf
