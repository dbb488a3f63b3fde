// The Shure client's discovery: the periodic round (the configured or local subnets swept in
// batches, the SLP probe beside them) and the merge of what it found.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "backends/shure_client.h"
#include "backends/shure_discovery.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"

namespace backends {
namespace {

constexpr const char* TAG = "[ShureClient]";
constexpr size_t PROBE_READ_BYTES = 2048;
constexpr size_t SLP_READ_BYTES = 2048;

using common::seconds_to_ms;

// Milliseconds left until deadline (on the monotonic clock, in seconds); 0 once it passed.
std::chrono::milliseconds ms_left(double deadline) {
    double left = deadline - common::now_monotonic();
    // The added millisecond keeps a small positive remainder from becoming 0, which the listening
    // loop takes as the deadline having passed.
    return left <= 0 ? std::chrono::milliseconds{0} : seconds_to_ms(left) + std::chrono::milliseconds{1};
}

void add_unique(std::vector<std::string>& list, const std::string& ip) {
    if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

}  // namespace

// Runs until a stop is requested or polling_ goes false. The pause starts when a round ends, so a
// slow round pushes back the next one instead of overlapping it.
void ShureClient::_scan_loop(std::stop_token stop) {
    if (!common::sleep_or_stop(stop, FIRST_SCAN_AFTER_S)) return;
    while (!stop.stop_requested() && polling_) {
        try {
            // An exception costs this round only; without the catch it would leave the loop and
            // end periodic scanning.
            scan_subnet(stop);
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("Error in periodic scan: ") + e.what());
        }
        if (!common::sleep_or_stop(stop, SCAN_EVERY_S)) break;
    }
}

void ShureClient::merge_found_devices(const FoundUnits& found) {
    std::lock_guard lock(mutex_);
    _merge_locked(found);
}

// The caller must hold mutex_. It is separate from merge_found_devices so that scan_subnet can
// merge and read units_ under one lock.
void ShureClient::_merge_locked(const FoundUnits& found) {
    merge_found(units_, found);
    for (auto& u : units_) {
        prune_charger_bays(u);
        // The merge may have touched any unit, so each one's published snapshot is dropped before
        // publishing.
        u.published.reset();
    }
    _publish_locked();
}

// One discovery round: pick the targets, sweep them in batches while the SLP probe listens in its
// own thread, then merge what both put into found. It blocks its caller until both are done.
void ShureClient::scan_subnet(std::stop_token stop) {
    // The exchange sets the flag and reads its old value in one step, so of two callers arriving
    // together only one goes on.
    if (scanning_.exchange(true)) return;
    // Clears the flag when an exception leaves the function too; left set, it would turn away
    // later scans.
    struct ClearScanning {
        std::atomic<bool>& flag;
        ~ClearScanning() { flag = false; }
    } clear{scanning_};

    std::vector<std::string> targets;
    if (!options_.ips_configured.empty()) {
        for (const auto& ip : parse_ip_ranges(options_.ips_configured))
            if (allowed_address(ip)) targets.push_back(ip);
        {
            std::lock_guard lock(mutex_);
            // Single configured addresses get a placeholder unit before they have answered; ranges
            // do not, as that would list a unit for each address in them. Because find_unit also
            // sees units added earlier in this loop, an address entered twice is added once.
            for (const auto& raw : options_.ips_configured) {
                std::string entry = common::trim(raw);
                if (entry.empty() || !single_address_entry(entry) || !allowed_address(entry) || find_unit(units_, entry))
                    continue;
                ShureUnit u;
                u.rec.ip = entry;
                // This model makes poll_inputs report the unit as unidentified until it names its
                // own.
                u.rec.model = CONFIGURED_MODEL;
                u.rec.device_id = DEFAULT_DEVICE_ID;
                units_.push_back(std::move(u));
            }
            _publish_locked();
        }
        common::log_line(TAG, "Configured IPs to scan (" + std::to_string(targets.size()) + "): " + common::join(targets));
    } else {
        // Each subnet is a prefix to which the last number, 1 to 254, is added; 0 and 255 are left
        // out. Two subnets make 508 targets.
        auto subnets = usable_subnets(common::host_addresses());
        for (const auto& s : subnets)
            for (int i = 1; i <= 254; ++i) targets.push_back(s + "." + std::to_string(i));
        common::log_line(TAG, "Dynamic local subnets to scan (" + std::to_string(subnets.size()) + "): " + common::join(subnets));
    }
    common::log_line(TAG, "Starting scan on port 2202 and multicast SLP...");

    // Declared before the threads that refer to it, so it outlives them: a jthread joins when
    // destroyed, even if an exception unwinds this function.
    FoundUnits found;   // guarded by mutex_
    // The lambda takes no stop token of its own, so the probe ends by its deadline or by the
    // caller's stop. Exceptions are caught inside because one escaping a thread would terminate
    // the process.
    std::jthread slp([this, &found, stop] {
        try {
            _slp_probe(found, stop);
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("Multicast scan setup failed: ") + e.what());
        }
    });
    // Batches limit how many connections and threads exist at once to SWEEP_BATCH.
    for (size_t start = 0; start < targets.size(); start += SWEEP_BATCH) {
        if (!polling_ || stop.stop_requested()) break;
        std::vector<std::jthread> batch;
        size_t end = std::min(targets.size(), start + SWEEP_BATCH);
        for (size_t i = start; i < end; ++i)
            batch.emplace_back([this, ip = targets[i], &found, stop] {
                try {
                    _probe(ip, found, stop);
                } catch (const std::exception&) {
                    // A probe that fails records nothing; the next round tries again.
                }
            });
        batch.clear();   // joins the whole batch
        if (!common::sleep_or_stop(stop, SWEEP_PAUSE_S)) break;
    }
    // The SLP thread may still be adding to found, so the merge has to wait for it. After a stop,
    // what was found so far is still merged.
    slp.join();

    std::vector<std::string> active;
    {
        std::lock_guard lock(mutex_);
        _merge_locked(found);
        for (const auto& u : units_) active.push_back(u.rec.ip);
    }
    scanning_ = false;
    common::log_line(TAG, "Scan completed. Active devices: " + common::join(active));
    save_cache();
}

// Asks one address for its identity over a short connection of its own. Failures return quietly,
// since most swept addresses may have no unit behind them.
void ShureClient::_probe(const std::string& ip, FoundUnits& found, std::stop_token stop) {
    auto to = common::ipv4_endpoint(ip, SHURE_PORT);
    if (!to) return;
    {
        // A unit in session that has named its family tells the session all the probe would
        // learn, and a P10T has no identity keys to ask.
        std::lock_guard lock(mutex_);
        if (ShureUnit* u = find_unit(units_, ip); u && u->rec.online && poll_inputs(*u).identified) return;
    }
    // Connecting, writing and reading are each given this limit, so one probe can take about three
    // times as long.
    const auto timeout = seconds_to_ms(PROBE_TIMEOUT_S);
    std::error_code ec;
    common::Fd fd = common::connect_within(*to, timeout, ec, stop);
    if (!fd) return;
    if (!common::write_all(fd.get(), encode_commands({"GET DEVICE_ID", "GET MODEL"}), timeout)) return;
    std::string reply(PROBE_READ_BYTES, '\0');
    // There is one read only: what it brings is all that probe_record gets to see. A timeout, an
    // error or a closed connection records nothing.
    long n = common::read_within(fd.get(), reply.data(), reply.size(), timeout, stop);
    if (n <= 0) return;
    reply.resize(static_cast<size_t>(n));
    // Closes the connection before waiting for mutex_.
    fd.reset();
    FoundUnit record = probe_record(ip, ascii_only(reply));
    {
        std::lock_guard lock(mutex_);
        add_probe_found(found, record);
    }
    common::log_line(TAG, "Found Shure device at " + ip + " (" + record.model + " | " + record.device_id + ")");
}

std::vector<std::string> ShureClient::_own_addresses() const {
    std::vector<std::string> candidates;
    if (options_.own_addresses) {
        // A configured list replaces the host's addresses even when it is empty, in which case
        // _slp_probe gives up for want of a local address.
        candidates = *options_.own_addresses;
    } else {
        candidates = common::host_addresses();
    }
    std::vector<std::string> out;
    for (const auto& a : candidates)
        if (!a.starts_with("127.") && allowed_address(a)) add_unique(out, a);
    return out;
}

// Joins the multicast group, sends both service requests from each own address, then collects
// answers until the deadline. Sending and listening share one socket, so answers that arrive while
// requests are still going out wait in it.
void ShureClient::_slp_probe(FoundUnits& found, std::stop_token stop) {
    const auto own = _own_addresses();
    auto fail = [](const std::string& what) { common::log_line(TAG, "Multicast scan setup failed: " + what); };
    std::error_code ec;
    common::Fd fd = common::open_udp("", SLP_PORT, {.reuse_address = true}, ec);
    if (!fd) return fail("bind: " + ec.message());
    if (own.empty()) return fail("no usable local address");
    // One membership per interface: a host with two addresses on one card joins once, and
    // "already joined" counts as joined. Only a probe with no membership at all gives up.
    std::vector<LocalAddress> local;
    for (const auto& a : own) local.push_back({a, common::interface_index_of(a)});
    int joined = 0;
    std::string last_error;
    for (const auto& m : slp_memberships(local)) {
        ec = common::join_group(fd.get(), SLP_GROUP, m.if_index, m.ip);
        if (!ec || ec == std::errc::address_in_use) {
            ++joined;
            continue;
        }
        last_error = "join on " + m.ip + ": " + ec.message();
        common::log_line(TAG, "Multicast " + last_error);
    }
    if (joined == 0) return fail(last_error);

    const std::string requests[] = {slp_service_request("service:shure"), slp_service_request("service:directory-agent")};
    // Dereferenced without a test, so SLP_GROUP must stay a valid IPv4 address.
    const auto dest = *common::ipv4_endpoint(SLP_GROUP, SLP_PORT);
    for (const auto& a : own) {
        std::string error;
        // A failure here skips both requests for this address, as they would leave by the
        // interface set before; the other addresses are still tried.
        if (auto set = common::set_multicast_interface(fd.get(), a)) error = set.message();
        for (const auto& r : requests)
            if (error.empty() && !common::send_datagram(fd.get(), dest, r)) error = std::strerror(errno);
        if (error.empty()) common::log_line(TAG, "Sent multicast SLP probes on interface " + a);
        else common::log_line(TAG, "Failed to send probes on interface " + a + ": " + error);
    }

    // The host's own requests can come back to it through multicast, so datagrams from its own
    // addresses are not taken for units.
    const std::unordered_set<std::string> ignored(own.begin(), own.end());
    // Fixed once before the loop, so steady traffic cannot prolong the listening.
    const double deadline = common::now_monotonic() + SLP_LISTEN_S;
    common::Datagram d;
    while (!stop.stop_requested()) {
        auto wait = ms_left(deadline);
        if (wait.count() == 0) break;
        auto got = common::receive_datagram(fd.get(), d, SLP_READ_BYTES, wait, stop);
        // Goes back to the top, where the deadline and the stop request are checked again.
        if (got == common::Received::timeout) continue;
        if (got == common::Received::error) break;
        if (d.from_ip == "127.0.0.1" || ignored.contains(d.from_ip)) continue;
        auto record = slp_record(d.bytes, d.from_ip);
        if (!record) continue;
        const std::string ip = record->ip;
        // The address checked is the record's, the one that will be stored, rather than the
        // datagram's sender.
        if (!allowed_address(ip)) continue;
        {
            // The sweep's probe threads add to the same found in the meantime.
            std::lock_guard lock(mutex_);
            add_slp_found(found, *record);
        }
        common::log_line(TAG, "Discovered Shure device via SLP: " + ip + " (" + record->model + " | " + record->device_id + ")");
    }
}

}  // namespace backends
