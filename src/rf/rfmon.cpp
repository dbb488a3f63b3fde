/*
 * Runs the spectrum monitor on a thread of its own: it looks for an analyzer and, while one is
 * attached, makes passes of one wide overview sweep and one narrow sweep around some of the
 * targets. Setters leave the targets, the band and the HD flag under mutex_, and each pass works
 * on a snapshot of them. Results are published as shared constant objects that are replaced whole,
 * so a reader holds the lock just long enough to take a pointer and does not wait for a sweep.
 * rf_status_step hands in the inputs and fetches the latest reading, and RFMonitors chooses
 * between the real and the simulated monitor.
 */
#include "rf/rfmon.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "common/clock.h"
#include "common/log.h"
#include "rf/backups.h"
#include "rf/location.h"
#include "rf/serial_analyzer.h"
#include "rf/sim_analyzer.h"
#include "rf/usband.h"

namespace rf {
namespace {

constexpr const char* TAG = "[RFMonitor]";

// "system_error" for a std::system_error: the error's kind without its namespace.
std::string error_kind(const std::exception& e) {
    std::string name = typeid(e).name();
#if __has_include(<cxxabi.h>)
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
    std::free(demangled);
#endif
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name.empty() ? "error" : name;
}

std::vector<int64_t> distinct_positive(std::vector<int64_t> v) {
    std::erase_if(v, [](int64_t f) { return f <= 0; });
    // std::unique drops only neighbouring duplicates, so the sort has to come first; the binary
    // searches over the carriers rely on the order too.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::shared_ptr<const Overview> make_overview(HzRange band, const Trace& trace) {
    auto ov = std::make_shared<Overview>();
    ov->band = band;
    ov->pts.reserve(trace.size());
    for (const auto& p : trace) ov->pts.push_back({p.hz, round_tenth(p.dbm)});
    // The trace must not be empty, since both iterators are dereferenced below; _sweep_overview
    // returns before the call when it is.
    auto [lo, hi] = std::minmax_element(trace.begin(), trace.end(),
                                        [](const TracePoint& a, const TracePoint& b) { return a.dbm < b.dbm; });
    ov->lo_db = round_tenth(lo->dbm);
    ov->hi_db = round_tenth(hi->dbm);
    return ov;
}

MonitorOptions with_defaults(MonitorOptions o) {
    if (!o.clock) o.clock = common::now_monotonic;
    return o;
}

}  // namespace

Json overview_json(const Overview& ov) {
    Json pts = Json::array();
    for (const auto& p : ov.pts) pts.push_back(Json::array({p.hz, p.dbm}));
    Json out = Json::object();
    out["band"] = Json::array({ov.band.first, ov.band.second});
    out["lo"] = ov.lo_db;
    out["hi"] = ov.hi_db;
    out["pts"] = std::move(pts);
    return out;
}

Json rf_scan_answer(const std::optional<Json>& scan, const std::vector<int>& occupied, bool tv_available,
                    const Json& location) {
    Json out = scan && scan->is_object() ? *scan : Json{{"present", false}, {"windows", Json::array()}};
    out["band"] = Json::array({CORE_LO_HZ, CORE_HI_HZ});
    Json tv = Json::array();
    for (int ch : occupied) {
        auto [lo, hi] = uhf_channel_edges_hz(ch);
        tv.push_back(Json{{"ch", ch}, {"lo", lo}, {"hi", hi}});
    }
    out["tv"] = std::move(tv);
    out["tv_available"] = tv_available;
    bool located = false;
    if (location.is_object()) {
        auto lat = location.find("lat");
        auto zip = location.find("zip");
        // Only a null or absent lat counts as unset, so a latitude of 0 is a location; a non-empty
        // zip is enough without one.
        located = (lat != location.end() && !lat->is_null()) ||
                  (zip != location.end() && zip->is_string() && !zip->get_ref<const std::string&>().empty());
    }
    out["location_set"] = located;
    return out;
}

RFMonitor::RFMonitor(bool simulate, MonitorOptions options)
    : simulate_(simulate),
      options_(with_defaults(std::move(options))),
      channels_(std::make_shared<const Json>(Json::object())) {}

RFMonitor::~RFMonitor() { stop(); }

void RFMonitor::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
}

void RFMonitor::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    std::shared_ptr<Analyzer> driver;
    {
        std::lock_guard lock(mutex_);
        // The pointer is copied under the lock and the driver closed outside it, so a slow close
        // does not hold up readers or the monitor thread, which takes mutex_ while it finishes its
        // pass.
        driver = driver_;
    }
    if (driver) {
        try {
            driver->close();
        } catch (const std::exception&) {
            // the port is going away either way
        }
    }
    // A thread cannot join itself, so a call from the monitor thread skips this. mutex_ must be
    // free here, or the thread could not finish.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lock(mutex_);
    driver_.reset();
    present_ = false;
}

void RFMonitor::set_targets(const std::vector<int64_t>& channels_hz, const std::vector<int64_t>& backups_hz) {
    std::vector<int64_t> carriers = distinct_positive(channels_hz);
    std::vector<int64_t> t = carriers;
    t.insert(t.end(), backups_hz.begin(), backups_hz.end());
    t = distinct_positive(std::move(t));
    std::lock_guard lock(mutex_);
    // The victim is the lowest carrier. Channels at 510 and 507.15 MHz with backups at 507.15 and
    // 520 give carriers 507.15 and 510, targets 507.15, 510 and 520, and victim 507.15. All three
    // change under one lock, so a pass cannot mix old and new ones.
    victim_ = carriers.empty() ? std::nullopt : std::optional<int64_t>(carriers.front());
    targets_ = std::move(t);
    carriers_ = std::move(carriers);
}

void RFMonitor::set_hd(bool on) {
    std::lock_guard lock(mutex_);
    hd_ = on;
}

void RFMonitor::set_overview_band(int64_t low_hz, int64_t high_hz) {
    if (high_hz <= low_hz) return;
    std::lock_guard lock(mutex_);
    band_ = {low_hz, high_hz};
}

MonitorReading RFMonitor::get_rf() const {
    MonitorReading r;
    std::shared_ptr<const Json> channels;
    {
        std::lock_guard lock(mutex_);
        r.present = present_;
        r.info = info_;
        r.status = status_;
        r.backend = backend_;
        channels = channels_;
    }
    r.channels = *channels;   // the deep copy happens outside the lock
    return r;
}

Json RFMonitor::get_scan() const {
    std::shared_ptr<const Overview> ov;
    Json out = Json::object();
    {
        std::lock_guard lock(mutex_);
        out["present"] = present_;
        out["backend"] = backend_;
        out["status"] = status_;
        ov = overview_;
    }
    // The overview is null until a sweep has brought points, and again after the driver was
    // dropped with its results.
    out["overview"] = ov ? overview_json(*ov) : Json(nullptr);
    return out;
}

std::optional<double> RFMonitor::level_at(int64_t hz) const {
    std::shared_ptr<const Overview> ov;
    {
        std::lock_guard lock(mutex_);
        ov = overview_;
    }
    if (!ov || ov->pts.empty()) return std::nullopt;
    const TracePoint* best = nullptr;
    // A tie keeps the earlier point: midway between 470.0 and 470.6 MHz the level at 470.0 is
    // returned. A frequency far outside the swept band still gets the level of the nearest end, so
    // the caller has to check the range if it matters.
    for (const auto& p : ov->pts)
        if (!best || std::llabs(p.hz - hz) < std::llabs(best->hz - hz)) best = &p;
    return best->dbm;
}

bool RFMonitor::present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

std::vector<int64_t> RFMonitor::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::vector<int64_t> RFMonitor::carriers() const {
    std::lock_guard lock(mutex_);
    return carriers_;
}

HzRange RFMonitor::overview_band() const {
    std::lock_guard lock(mutex_);
    return band_;
}

void RFMonitor::_set_status(std::string status) {
    {
        std::lock_guard lock(mutex_);
        // An unchanged status returns before the log call, so a search repeated every few moments
        // does not log the same line each time.
        if (status_ == status) return;
        status_ = status;
    }
    common::log_line(TAG, status);
}

void RFMonitor::_wait(const std::stop_token& stop, std::chrono::milliseconds how_long) {
    common::MutexLock lock(wake_mutex_);
    // Ends on a stop request, on look_now_ or when the time is up. The flag stays set until a wait
    // consumes it, so a look_again() that comes while the thread is busy probing makes the next
    // wait return at once.
    wake_.wait_for(lock, stop, how_long, [this]() REQUIRES(wake_mutex_) { return look_now_; });
    look_now_ = false;
}

void RFMonitor::look_again() {
    if (present()) return;   // the pause between passes stays as it is
    {
        std::lock_guard lock(wake_mutex_);
        look_now_ = true;
    }
    wake_.notify_all();
}

bool RFMonitor::_open() {
    if (simulate_) {
        auto sim = std::make_shared<SimAnalyzer>();
        std::string info = sim->detect(attempts_).value_or(SIM_INFO);
        {
            std::lock_guard lock(mutex_);
            driver_ = std::move(sim);
            info_ = info;
            backend_ = SIM_NAME;
            present_ = true;
        }
        _set_status(STATUS_SIMULATED);
        return true;
    }
    // Ports that have gone lose their entry in attempts_, so a device that returns under the same
    // name starts without its old record. When no list can be had, the entries stay.
    if (options_.ports) {
        if (auto ports = options_.ports()) {
            std::erase_if(attempts_, [&](const auto& item) {
                return std::find(ports->begin(), ports->end(), item.first) == ports->end();
            });
        }
    }
    std::vector<std::unique_ptr<Analyzer>> drivers;
    if (options_.drivers) drivers = options_.drivers();
    std::string notes;
    for (auto& d : drivers) {
        if (!d) continue;
        std::optional<std::string> info;
        std::string note;
        try {
            info = d->detect(attempts_);
            note = d->note();
        } catch (const std::exception& e) {
            // One driver's exception becomes its note and the loop goes on, so it does not keep
            // the others from being tried.
            note = d->name() + ": " + error_kind(e);
        }
        if (info) {
            std::string backend = d->name();
            {
                std::lock_guard lock(mutex_);
                driver_ = std::shared_ptr<Analyzer>(std::move(d));
                info_ = *info;
                backend_ = backend;
                present_ = true;
            }
            _set_status(STATUS_CONNECTED + *info);
            return true;
        }
        // Different notes are joined as "A; B"; one already contained in the text is not repeated.
        if (!note.empty() && notes.find(note) == std::string::npos) notes += (notes.empty() ? "" : "; ") + note;
    }
    _set_status(notes.empty() ? std::string(STATUS_NOT_FOUND) : notes);
    return false;
}

void RFMonitor::_drop_driver(bool clear_results, std::optional<std::string> status) {
    std::shared_ptr<Analyzer> driver;
    {
        std::lock_guard lock(mutex_);
        // Moving the pointer out under the lock detaches the driver at once for readers, and the
        // close then runs without the lock. attempts_ below needs no lock, because the functions
        // here that use it run on the monitor thread.
        driver = std::move(driver_);
        present_ = false;
        if (clear_results) {
            channels_ = std::make_shared<const Json>(Json::object());
            overview_.reset();
        }
    }
    if (driver) {
        try {
            driver->close();
        } catch (const std::exception&) {
            // already broken; it is being dropped
        }
    }
    if (status) _set_status(std::move(*status));
    attempts_.clear();
}

RFMonitor::PassInputs RFMonitor::_pass_inputs() const {
    std::lock_guard lock(mutex_);
    return PassInputs{targets_, carriers_, victim_, band_, hd_, channels_};
}

// Returns false only after dropping a driver that has gone silent, and true otherwise, even
// without data. An exception from a sweep passes through to _run, which counts it as a failed
// pass.
bool RFMonitor::_pass(const std::shared_ptr<Analyzer>& driver, const std::stop_token& stop, double& last_good) {
    const PassInputs in = _pass_inputs();
    bool got_points = _sweep_overview(*driver, in);
    if (stop.stop_requested()) return true;

    bool window_swept = false;
    Json map = Json::object();
    if (!in.targets.empty()) {
        // One window is swept per pass, so the map starts from the published records and the other
        // windows keep theirs. Without targets it stays empty, which clears the published
        // channels.
        map = *in.published;
        window_swept = true;
        if (_sweep_window(*driver, in, map)) got_points = true;
    }
    {
        std::lock_guard lock(mutex_);
        channels_ = std::make_shared<const Json>(std::move(map));
    }
    // Reached only when no sweep threw, so failures_ counts failed passes in a row.
    failures_ = 0;

    const double now = options_.clock();
    // Points from either sweep restart the silence timer. Silence leads to a drop only when a
    // window was swept as well, so an empty overview without targets is not held against the
    // driver.
    if (got_points || simulate_) {
        last_good = now;
    } else if (window_swept && now - last_good > WEDGE_SECONDS) {
        common::log_line(TAG, "no data for " + std::to_string(static_cast<int>(now - last_good)) + " s");
        _drop_driver(true, std::string(STATUS_HUNG));
        last_good = now;
        return false;
    }
    return true;
}

bool RFMonitor::_sweep_overview(Analyzer& driver, const PassInputs& in) {
    driver.set_scene(in.victim, in.carriers);
    Trace overview = driver.sweep(in.band.first, in.band.second, OVERVIEW_POINTS);
    // An empty sweep leaves the previous overview published.
    if (overview.empty()) return false;
    auto ov = make_overview(in.band, overview);
    std::lock_guard lock(mutex_);
    overview_ = std::move(ov);
    return true;
}

bool RFMonitor::_sweep_window(Analyzer& driver, const PassInputs& in, Json& map) {
    const auto& targets = in.targets;
    auto windows = cluster_windows(targets, WINDOW_KHZ * 1000);
    // The windows take turns, one per pass; the remainder keeps the index valid when their number
    // changes. targets must not be empty, or this would divide by zero. Targets at 507.15, 507.9
    // and 520 MHz make two windows, 506.75 to 508.3 and 519.6 to 520.4, as the first gap of 750
    // kHz is within 800.
    const SweepWindow& w = windows[window_index_ % windows.size()];
    ++window_index_;
    // Only products near this window's members can reach its analysis.
    std::vector<int64_t> products;
    // With HD on the list stays empty and the analysis has no predicted products to look for.
    if (!in.hd) products = window_products(targets, w);
    std::vector<int64_t> on_air;
    // Backups are watched but not transmitting, so the scene for this window holds just the
    // members that are carriers.
    for (int64_t f : w.members)
        if (std::binary_search(in.carriers.begin(), in.carriers.end(), f)) on_air.push_back(f);
    driver.set_scene(in.victim, on_air);
    Trace trace = driver.sweep(w.start_hz, w.stop_hz, POINTS);
    if (!trace.empty()) {
        std::vector<int> spark = downsample(trace, SPARKLINE_POINTS);
        // All targets are passed as the show's own neighbours, so that one lying just outside this
        // window is not taken for a foreign signal.
        for (auto& [f, a] : analyze_window(trace, w.members, products, &targets)) {
            std::string key = hz_key(f);
            // The hold advances once per sweep of this window that has points, not once per pass.
            // With three windows and a hold of two sweeps, a risk is reported three passes after
            // it first came out.
            a.risk = hold_.apply(key, a.risk);
            Json record = analysis_json(a);
            record["spectrum"] = spark;
            map[key] = std::move(record);
        }
    }
    // Frequencies no longer watched leave the map and the risk hold.
    std::vector<std::string> keys;
    keys.reserve(targets.size());
    for (int64_t f : targets) keys.push_back(hz_key(f));
    for (auto it = map.begin(); it != map.end();) {
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) it = map.erase(it);
        else ++it;
    }
    hold_.keep_only(keys);
    return !trace.empty();
}

void RFMonitor::_run(std::stop_token stop) {
    std::optional<double> last_clear;
    double last_good = options_.clock();
    while (!stop.stop_requested()) {
        std::shared_ptr<Analyzer> driver;
        bool present = false;
        {
            std::lock_guard lock(mutex_);
            // The local copy keeps the driver alive through the pass even if stop() resets driver_
            // meanwhile.
            driver = driver_;
            present = present_;
        }
        if (!present || !driver) {
            const double now = options_.clock();
            // attempts_ is forgotten on the first search and then each time PROBE_CLEAR_SECONDS
            // have gone by, so an old record does not last for good.
            if (!last_clear || now - *last_clear > PROBE_CLEAR_SECONDS) {
                attempts_.clear();
                last_clear = now;
            }
            bool opened = false;
            try {
                opened = _open();
            } catch (const std::exception& e) {
                common::log_line(TAG, std::string("looking for an analyzer: ") + e.what());
            } catch (...) {
                common::log_line(TAG, "looking for an analyzer: unknown error");
            }
            if (!opened) {
                _wait(stop, options_.retry);
                continue;
            }
            failures_ = 0;
            // Time spent searching must not count as silence of the driver just found.
            last_good = options_.clock();
            continue;
        }

        std::optional<std::string> error;
        try {
            if (!_pass(driver, stop, last_good)) continue;   // hung: straight back to probing
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        // stop() closes the driver under a running sweep, so an error after a stop request belongs
        // to the shutdown and is neither logged nor counted.
        if (error && !stop.stop_requested()) {
            ++failures_;
            common::log_line(TAG, "sweep failed: " + *error);
            // Fewer failures than the limit keep the driver for another try after the pause. The
            // simulated one is kept however often it fails.
            if (failures_ >= MAX_FAILED_PASSES && !simulate_) {
                _drop_driver(true, std::nullopt);
                failures_ = 0;
            }
        }
        _wait(stop, options_.pause);
    }
}

MonitorReading rf_status_step(RFMonitor* monitor, const backends::DeviceMap& devices, const std::vector<int64_t>& backups_hz,
                              const Json& location) {
    if (!monitor) return {};
    try {
        // The inputs take effect with a later pass, so the reading returned below can still lack
        // records for targets set here. If a step throws, the caller gets the default reading, the
        // same as without a monitor.
        monitor->set_targets(channel_freqs_hz(devices), backups_hz);
        monitor->set_hd(location.is_object() && location.value("hd", Json(false)) == Json(true));
        auto [low, high] = scan_band(location_country(location));
        monitor->set_overview_band(low, high);
        return monitor->get_rf();
    } catch (const std::exception& e) {
        common::log_line(TAG, std::string("status step: ") + e.what());
        return {};
    }
}

std::shared_ptr<RFMonitor> make_rf_monitor(bool simulate, std::shared_ptr<const NamedPorts> named) {
    try {
        SerialAccess access;
        if (named) access.named = [named] { return named->ports(); };
        MonitorOptions options;
        options.drivers = serial_drivers(access);
        // Both callbacks hold access by value, and through it a share of named, because they
        // outlive this function on the monitor thread.
        options.ports = [access] { return port_names_to_look_at(access); };
        auto monitor = std::make_shared<RFMonitor>(simulate, std::move(options));
        monitor->start();
        return monitor;
    } catch (const std::exception& e) {
        common::log_line(TAG, std::string("could not start: ") + e.what());
        return nullptr;
    }
}

RFMonitors::RFMonitors(Maker make) : make_(std::move(make)) {}

void RFMonitors::look_again() {
    std::shared_ptr<RFMonitor> live;
    {
        std::lock_guard lock(mutex_);
        // Only a monitor already made by current() is woken; this call does not create one.
        live = live_;
    }
    if (live) live->look_again();
}

std::shared_ptr<RFMonitor> RFMonitors::current(bool demo) {
    std::shared_ptr<RFMonitor> live;
    {
        std::lock_guard lock(mutex_);
        if (!live_made_) {
            // A separate flag is needed because the maker may return null. It is set before the
            // call, so a failed start is not repeated on every request, and the lock keeps two
            // callers from making two monitors.
            live_made_ = true;
            live_ = make_ ? make_(false) : nullptr;
        }
        live = live_;
    }
    // A real analyzer wins even in demo mode. Without one, demo mode gets the simulated monitor,
    // made on first need, or the live one if that could not be made; otherwise the live monitor is
    // returned, which may be null.
    if (live && live->present()) return live;
    if (!demo) return live;
    std::lock_guard lock(mutex_);
    if (!sim_made_) {
        sim_made_ = true;
        sim_ = make_ ? make_(true) : nullptr;
    }
    return sim_ ? sim_ : live_;
}

}  // namespace rf
