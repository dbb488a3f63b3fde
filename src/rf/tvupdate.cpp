/*
 * Downloads station lists over HTTPS, one jurisdiction at a time, and installs the merged result
 * as the station file that TvLookup reads. refresh feeds each answer through parse_fcc_line into
 * FccRows, and writes to disk only once every jurisdiction has been fetched and the row count
 * reaches the minimum. TvUpdater runs refresh on a single worker thread, copies its progress into
 * record_ under a mutex and resets the lookup's caches after a success. A stop request travels by
 * stop token into the waits and the running transfer.
 */
#include "rf/tvupdate.h"

#include <curl/curl.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "common/clock.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "rf/tvlookup.h"

namespace rf {
namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "[TvUpdate]";
constexpr size_t MAX_BODY_BYTES = 16 * 1024 * 1024;   // one jurisdiction's list is far smaller
// parse_fcc_line reads up to index 26, the seconds of the longitude, so no shorter line may pass.
constexpr size_t MIN_FIELDS = 27;

const std::set<std::string> KEPT_STATUSES = {"LIC", "STA"};

// Empty fields are kept, because the parser finds its fields by position: "a||b" gives three. The
// result always has at least one element, and its views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

std::string upper(std::string s) {
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return s;
}

// Six decimals of a degree are about 0.1 m. The rounded values are also the ones compared when
// duplicates are dropped.
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// Hemisphere letter, degrees, minutes, seconds; negative for S and W.
std::optional<double> dms(const std::vector<std::string_view>& f, size_t first) {
    // Reads four fields from first on; the caller has already checked that they exist.
    auto deg = common::parse_number(common::trim(f[first + 1]));
    auto min = common::parse_number(common::trim(f[first + 2]));
    auto sec = common::parse_number(common::trim(f[first + 3]));
    if (!deg || !min || !sec) return std::nullopt;
    // N 40 30 36 gives 40 + 0.5 + 0.01 = 40.51, and W 74 0 36 gives -74.01. Any letter other than
    // S or W counts as positive.
    double v = *deg + *min / 60.0 + *sec / 3600.0;
    std::string hemi = upper(common::trim(f[first]));
    return (hemi == "S" || hemi == "W") ? -v : v;
}

// Writes the quoting that parse_csv undoes: a field holding a comma, quote or line break is
// wrapped in quotes, and A"B becomes "A""B".
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"') out.push_back('"');
        out.push_back(ch);
    }
    return out + "\"";
}

std::string number_text(double v) { return common::dump_json(Json(v)); }

void write_gzip(const fs::path& file, const std::string& data) {
    gzFile gz = gzopen(file.c_str(), "wb");
    if (!gz) throw std::runtime_error("cannot write " + file.string());
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        // gzwrite takes an unsigned length and returns an int, so the data goes out in pieces of
        // at most 1 MiB.
        unsigned n = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1 << 20));
        ok = gzwrite(gz, data.data() + done, n) == static_cast<int>(n);
        done += n;
    }
    // gzclose comes first in the test so that the file is closed even after a failed write. It
    // also flushes buffered data, so a full disk may only show here.
    if (gzclose(gz) != Z_OK || !ok) throw std::runtime_error("cannot write " + file.string());
}

// Waits, in short steps so a stop is seen; false when stopped.
bool wait_or_stop(std::chrono::milliseconds how_long, const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (!stop.stop_requested()) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds{50}));
    }
    return false;
}

// State shared with the libcurl callbacks through their user pointer; it lives in fcc_get for as
// long as the transfer runs.
struct Transfer {
    std::string body;
    bool too_big = false;
    std::stop_token stop;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Tested before appending, so the body never grows past the limit. Returning less than was
    // offered makes libcurl abort, and too_big tells that abort from other write errors.
    if (t->body.size() + n > MAX_BODY_BYTES) {
        t->too_big = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// A nonzero result makes libcurl abort, so a stop takes effect during a transfer instead of
// waiting for its timeout.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// The shape that status() returns. "finished" holds the metadata of the last successful run;
// neither a new start nor a failure clears it.
Json idle_record() {
    return Json{{"running", false}, {"done", 0}, {"total", 0}, {"state", ""}, {"error", nullptr}, {"finished", nullptr}};
}

}  // namespace

std::optional<TvRow> parse_fcc_line(std::string_view line) {
    auto f = split(line, '|');
    if (f.size() < MIN_FIELDS) return std::nullopt;
    TvRow row;
    // Fields are taken by position: 1 callsign, 3 service, 4 channel, 9 status, 14 power, 19 to 22
    // latitude and 23 to 26 longitude.
    row.service = upper(common::trim(f[3]));
    // Every code that marks a station on its channel, the older ones too.
    if (service_class(row.service) == ServiceClass::none || !KEPT_STATUSES.count(upper(common::trim(f[9])))) return std::nullopt;
    auto channel = common::parse_int(common::trim(f[4]));
    if (!channel || *channel < TV_FIRST_CH || *channel > TV_LAST_CH) return std::nullopt;
    row.channel = static_cast<int>(*channel);
    auto lat = dms(f, 19), lon = dms(f, 23);
    if (!lat || !lon) return std::nullopt;
    row.lat = round6(*lat);
    row.lon = round6(*lon);
    row.callsign = common::trim(f[1]);
    std::string power = common::trim(f[14]);
    // The text is cut at the first space, so "15.5 kW" reads as 15.5; without a space the whole
    // text is used. An unreadable power becomes 0 and does not cost the row, as the lookup never
    // reads that column.
    auto erp = common::parse_number(power.substr(0, power.find(' ')));
    row.erp_kw = erp && std::isfinite(*erp) ? *erp : 0.0;
    return row;
}

void FccRows::add_response(std::string_view text) {
    for (auto line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto row = parse_fcc_line(line);
        if (!row) continue;
        // The key leaves out the power, so of two rows that differ only there the first one stays.
        // seen_ lasts across responses, which also removes stations listed under two
        // jurisdictions.
        if (!seen_.emplace(row->callsign, row->service, row->channel, row->lat, row->lon).second) continue;
        rows_.push_back(std::move(*row));
    }
}

std::string stations_csv(const std::vector<TvRow>& rows) {
    // parse_stations_csv finds service, rf_chan, lat and lon by these names; renaming one here
    // would leave the lookup without usable stations.
    std::string out = "callsign,service,rf_chan,lat,lon,erp_kw\r\n";
    for (const auto& r : rows) {
        out += csv_field(r.callsign) + "," + csv_field(r.service) + "," + std::to_string(r.channel) + "," +
               number_text(r.lat) + "," + number_text(r.lon) + "," + number_text(r.erp_kw) + "\r\n";
    }
    return out;
}

// A variable that is set but empty counts as unset. Trailing slashes are removed because fcc_get
// simply joins base and path.
FccSource fcc_source_from_env() {
    FccSource s;
    if (const char* base = std::getenv("CUELARK_FCC_BASE"); base && *base) {
        s.base_url = common::trim(base);
        while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
    }
    if (const char* ca = std::getenv("CUELARK_FCC_CA"); ca && *ca) s.extra_ca_file = ca;
    return s;
}

std::string fcc_get(const FccSource& source, const std::string& path_and_query, std::chrono::milliseconds timeout,
                    std::stop_token stop) {
    static std::once_flag init;
    // libcurl's global setup must run once before other use and is not thread-safe in every build,
    // hence the once flag.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("no HTTP client");
    // libcurl keeps a pointer to this list instead of copying it, so it has to live until the
    // transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Accept: */*"),
                                                                         curl_slist_free_all);
    Transfer t;
    t.stop = stop;
    char error[CURL_ERROR_SIZE] = {0};
    const std::string url = source.base_url + path_and_query;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");   // never plain HTTP, never a redirect elsewhere
    curl_easy_setopt(c, CURLOPT_USERAGENT, "curl/8.4.0");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The extra authority sits beside the system's store (still read from its folder).
    if (!source.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, source.extra_ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Without this, libcurl never calls the progress function, and a stop would go unseen until
    // the transfer ended.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    // Checked before rc, because the abort for size also sets an error code, with a less useful
    // text.
    if (t.too_big) throw std::runtime_error("answer too large");
    if (rc != CURLE_OK) throw std::runtime_error(*error ? error : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 301 ends here as an error like any other status.
    if (status != 200) throw std::runtime_error("HTTP " + std::to_string(status));
    return common::to_valid_utf8(t.body, false);
}

Json refresh(const fs::path& folder, const RefreshProgress& progress, const RefreshOptions& options) {
    FccRows rows;
    const int total = static_cast<int>(options.jurisdictions.size());
    for (int i = 0; i < total; ++i) {
        const std::string& code = options.jurisdictions[static_cast<size_t>(i)];
        if (progress) progress(i, total, code);
        std::string last_error;
        bool fetched = false;
        for (int attempt = 1; attempt <= FCC_ATTEMPTS && !fetched; ++attempt) {
            try {
                rows.add_response(fcc_get(options.source, std::string(FCC_PATH) + "?state=" + code + "&list=4",
                                          options.timeout, options.stop));
                fetched = true;
            } catch (const std::exception& e) {
                last_error = e.what();
                // The wait grows with each failure: with a base of 2 s it is 2 s, then 4 s. A stop
                // during the wait leaves the retry loop.
                if (!wait_or_stop(options.retry_base * attempt, options.stop)) break;
            }
        }
        // Comes before the test of fetched, so a transfer aborted by a stop is reported as a stop
        // and not as a failed fetch.
        if (options.stop.stop_requested()) throw std::runtime_error("TV data update stopped");
        if (!fetched) throw std::runtime_error("FCC fetch failed for " + code + ": " + last_error);
        if (!wait_or_stop(options.pace, options.stop)) throw std::runtime_error("TV data update stopped");
    }
    const size_t count = rows.rows().size();
    // A short list more likely means a faulty answer than a real loss of stations, so the existing
    // file is left alone.
    if (count < MIN_STATIONS)
        throw std::runtime_error("FCC returned only " + std::to_string(count) + " stations - refusing to overwrite");

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("cannot make " + folder.string() + ": " + ec.message());
    const fs::path file = folder / STATIONS_FILE;
    // In the same folder, so the rename stays within one file system and swaps the file in one
    // step. If writing fails, the old station file is untouched.
    const fs::path tmp = folder / (std::string(STATIONS_FILE) + ".tmp");
    write_gzip(tmp, stations_csv(rows.rows()));
    fs::rename(tmp, file, ec);
    if (ec) throw std::runtime_error("cannot replace " + file.string() + ": " + ec.message());
    Json meta{{"build_date", common::local_time_text(common::now_epoch(), "%Y-%m-%d")},
              {"source", TV_UPDATE_SOURCE},
              {"rows", count}};
    // Written after the rename, so new metadata never appears ahead of the list it describes.
    if (!common::write_settings(folder / META_FILE, meta))
        throw std::runtime_error("cannot write " + (folder / META_FILE).string());
    return meta;
}

TvUpdater::TvUpdater(fs::path data_dir, TvLookup& lookup, RefreshOptions options)
    : data_dir_(std::move(data_dir)), lookup_(lookup), options_(std::move(options)), record_(idle_record()) {}

TvUpdater::~TvUpdater() {
    // The worker uses the mutex, the record and the lookup, so it has to end before they go away.
    // The lookup passed in must therefore outlive this object.
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
}

bool TvUpdater::start() {
    std::lock_guard lock(mutex_);
    if (record_["running"] == true) return false;
    // A finished worker has released the lock for the last time; joining it is immediate.
    if (worker_.joinable()) worker_.join();
    // Set under the lock before the thread exists, so a second call to start right afterwards is
    // refused.
    record_["running"] = true;
    record_["done"] = 0;
    record_["total"] = options_.jurisdictions.size();
    record_["state"] = "starting";
    record_["error"] = nullptr;
    worker_ = std::jthread([this](std::stop_token stop) { _run(stop); });
    return true;
}

Json TvUpdater::status() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void TvUpdater::_run(std::stop_token stop) {
    // Works on a copy, so the stop token of this run does not end up in the stored options.
    RefreshOptions options = options_;
    options.stop = stop;
    auto progress = [this](int index, int total, const std::string& code) {
        std::lock_guard lock(mutex_);
        // The callback comes before each fetch, so the index equals the number of jurisdictions
        // already finished.
        record_["done"] = index;
        record_["total"] = total;
        record_["state"] = code;
    };
    try {
        Json meta = refresh(data_dir_ / TVDATA_DIR, progress, options);
        // Done before the record says "done", so whoever sees that state already gets the new
        // stations. It also runs without this object's mutex held, so the two locks are never
        // nested here.
        lookup_.reset_cache();   // the new station file, and every channel list made from the old one
        common::log_line(TAG, "station data updated: " + std::to_string(meta.value("rows", 0)) + " stations");
        std::lock_guard lock(mutex_);
        record_["running"] = false;
        record_["done"] = record_["total"];
        record_["state"] = "done";
        record_["finished"] = std::move(meta);
    } catch (const std::exception& e) {
        common::log_line(TAG, e.what());
        std::lock_guard lock(mutex_);
        // A stopped run ends here as well, with the stop message as its error. "done" keeps the
        // count reached, which shows how far the run got.
        record_["running"] = false;
        record_["state"] = "error";
        record_["error"] = e.what();
    }
}

}  // namespace rf
