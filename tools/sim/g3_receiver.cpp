/*
 * Plays a wireless receiver on one UDP socket, with a single thread that both answers command
 * lines and sends meter blocks on a timer. A Push line registers the sender's address with an
 * expiry, and each timer tick sends the same block to the addresses still registered. Callers
 * script trouble from other threads: the mute flag, stations and seen lines are guarded by mutex_,
 * while the timed mute and silence are atomic deadlines on the monotonic clock. The socket is
 * opened before the thread starts and closed after it is joined.
 */
#include "sim/g3_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "common/log.h"

namespace sim {

G3ReceiverConfig g3_receiver_from_json(const Json& j) {
    G3ReceiverConfig c;
    c.ip = j.value("ip", "");
    c.port = j.value("port", G3_SIM_PORT);
    c.name = j.value("name", "");
    c.frequency_khz = j.value("frequency_khz", int64_t{0});
    c.squelch = j.value("squelch", "5");
    c.rf = j.value("rf", 40);
    c.af = j.value("af", 20);
    c.battery = j.value("battery", 3);
    // The G4 steps: 1 and 2 bars are about 30 percent, 3 and 4 about 70.
    const int steps[] = {0, 30, 30, 70, 70, 100};
    // An explicit percentage wins. Otherwise the bars index the table: 3 bars give 70, 5 give 100,
    // and a count outside 0 to 5 gives -1, which is sent as "?".
    c.battery_percent = j.value("battery_percent", c.battery >= 0 && c.battery <= 5 ? steps[c.battery] : -1);
    // Anything but 2 becomes 1, so the meter code needs to handle just two antennas.
    c.antenna = j.value("antenna", 1) == 2 ? 2 : 1;
    c.rf_mute = j.value("rf_mute", false);
    c.tx_mute = j.value("tx_mute", false);
    c.animate = j.value("animate", false);
    c.legacy = j.value("form", "g4") == "legacy";
    return c;
}

// rf_mute_ reads config_, not the parameter, which has been moved from by then; this relies on
// config_ being declared first.
G3Receiver::G3Receiver(G3ReceiverConfig config)
    : config_(std::move(config)), started_(common::now_monotonic()), rf_mute_(config_.rf_mute) {}

G3Receiver::~G3Receiver() { stop(); }

bool G3Receiver::start(std::string& error) {
    std::error_code ec;
    fd_ = common::open_udp(config_.ip, config_.port, {.reuse_address = true}, ec);
    if (!fd_) {
        error = "G3 receiver " + config_.ip + ":" + std::to_string(config_.port) + ": " + ec.message();
        return false;
    }
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
    return true;
}

void G3Receiver::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, since the thread receives and sends on this descriptor.
    fd_.reset();
}

void G3Receiver::set_rf_mute(bool muted) {
    std::lock_guard lock(mutex_);
    rf_mute_ = muted;
}

// Each call replaces the previous deadline, so a shorter time cuts a mute short and 0 ends it. It
// is independent of set_rf_mute(): the transmitter counts as muted while either one holds.
void G3Receiver::mute_for(double seconds) { muted_until_ = common::now_monotonic() + seconds; }

// Datagrams arriving meanwhile are discarded unrecorded, Push lines included, so a station whose
// registration runs out during the silence must send Push again to get meters.
void G3Receiver::go_silent(double seconds) { silent_until_ = common::now_monotonic() + seconds; }

std::vector<std::string> G3Receiver::lines_seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

void G3Receiver::_send_to(const std::string& ip, const std::string& bytes) {
    // The reply goes to the configured port at that address, whatever port the sender used.
    if (auto to = common::ipv4_endpoint(ip, static_cast<uint16_t>(config_.port))) common::send_datagram(fd_.get(), *to, bytes);
}

// One command line; the answer, or "" for none.
std::string G3Receiver::_answer(const std::string& line, const std::string& from) {
    if (line.find('\n') != std::string::npos) return "Invalid command\r";
    std::lock_guard lock(mutex_);
    seen_.push_back(line);
    if (line == "Name") {
        std::string padded = config_.name;
        // Short names are filled with spaces, so "FOH" gets five; longer names go out whole.
        if (padded.size() < 8) padded.resize(8, ' ');
        return "Name " + padded + "\r";
    }
    if (line == "Frequency") return "Frequency " + std::to_string(config_.frequency_khz) + " 1 1\r";
    if (line == "Squelch") return "Squelch " + config_.squelch + "\r";
    if (line.starts_with("Push ")) {
        // Keyed by address alone, so a repeated Push renews the same entry. What follows "Push "
        // is ignored.
        push_until_[from] = common::now_monotonic() + G3_PUSH_LIFETIME_S;
        return "";
    }
    return "Invalid command\r";
}

// Takes mutex_ itself, so the caller must not hold it. RF mute is decided first and therefore
// hides a transmitter mute.
std::string G3Receiver::_meters(double now) {
    bool muted;
    {
        std::lock_guard lock(mutex_);
        muted = rf_mute_;
    }
    muted = muted || now < muted_until_.load();
    auto n = [](int v) { return std::to_string(v); };
    if (config_.legacy) {
        if (muted) return "RF 0 0 0\rRF1 0 0 0\rRF2 0 0 0\rAF 0 0 0\rBat ?\rMsg RF_Mute\rStates 5 0\r";
    } else if (muted) {
        // The squelch shut: receiver and RF mute in the bits (13).
        return "RF1 0 0 0\rRF2 0 0 0\rStates 3 2\rRF 0 0 0\rAF 0 0 13\rBat ?\rMsg RF_Mute\rConfig 1\r";
    }
    double t = now - started_;
    // With animate on, a level of 40 drifts between 37 and 43, while audio only rises, by up to 6
    // steps.
    int rf = config_.rf + (config_.animate ? static_cast<int>(std::lround(3 * std::sin(t / 1.7))) : 0);
    int af = config_.af + (config_.animate ? static_cast<int>(std::lround(6 * std::fabs(std::sin(t / 0.9)))) : 0);
    // Applied after the animation so that audio stays at zero; the RF values are left alone.
    if (config_.tx_mute) af = 0;
    const int a = config_.antenna;
    if (config_.legacy) {
        std::string bat = config_.battery < 0 ? "?" : n(config_.battery);
        return "RF " + n(rf) + " " + n(a) + " 0\rRF1 " + n(rf) + " 0 0\rRF2 " + n(rf / 2) + " 0 0\rAF " + n(af) + " " + n(af) +
               " 0\rBat " + bat + "\rMsg OK\rStates 5 0\r";
    }
    // The active antenna hears the combined level, the other a little less.
    const int rf1 = a == 1 ? rf : rf / 2, rf2 = a == 2 ? rf : rf / 2;
    std::string bat = config_.battery_percent < 0 ? "?" : n(config_.battery_percent);
    // With antenna 2 and RF 40 this gives "RF1 20 20 0", "RF2 40 40 1" and "RF 40 2 1": the
    // comparisons print as the 1 or 0 active flag.
    return "RF1 " + n(rf1) + " " + n(rf1) + " " + n(a == 1) + "\rRF2 " + n(rf2) + " " + n(rf2) + " " + n(a == 2) +
           "\rStates 3 2\rRF " + n(rf) + " " + n(a) + " 1\rAF " + n(af) + " " + n(af) + " " + (config_.tx_mute ? "3" : "0") +
           "\rBat " + bat + "\rMsg " + (config_.tx_mute ? "TX_Mute" : "OK") + "\rConfig 1\r";
}

void G3Receiver::_run(std::stop_token stop) {
    common::Datagram d;
    double next_push = common::now_monotonic();
    while (!stop.stop_requested()) {
        // The timeout keeps the loop turning without traffic, so stop requests and due pushes wait
        // about 50 ms at most.
        common::Received r = common::receive_datagram(fd_.get(), d, 8192, std::chrono::milliseconds{50});
        const double now = common::now_monotonic();
        const bool silent = now < silent_until_.load();
        if (r == common::Received::datagram) {
            if (!d.bytes.empty() && !silent) {
                const std::string& text = d.from_ip;
                std::string answer;
                const std::string& data = d.bytes;
                size_t start = 0;
                // Answers to all lines of a datagram are joined into one reply.
                // "Name\r\nSquelch\r" splits into "Name" and "\nSquelch", and the second is
                // refused as invalid. A last line without a carriage return is still handled.
                while (start < data.size()) {
                    size_t end = data.find('\r', start);
                    std::string line = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
                    // A line feed after the carriage return belongs to the next line, as the receiver reads it.
                    if (!line.empty()) answer += _answer(line, text);
                    if (end == std::string::npos) break;
                    start = end + 1;
                }
                if (!answer.empty()) _send_to(text, answer);
            }
        }
        if (now >= next_push) {
            // Counted from now and set before the silence check, so missed pushes are dropped, not
            // sent in a burst later.
            next_push = now + G3_PUSH_EVERY_S;
            if (silent) continue;
            std::vector<std::string> stations;
            {
                std::lock_guard lock(mutex_);
                // Expired stations are erased while the rest are copied out, so the lock is
                // released before _meters(), which locks the same non-recursive mutex, and before
                // sending.
                for (auto it = push_until_.begin(); it != push_until_.end();) {
                    if (it->second < now) it = push_until_.erase(it);
                    else stations.push_back((it++)->first);
                }
            }
            if (stations.empty()) continue;
            std::string meters = _meters(now);
            for (const auto& s : stations) _send_to(s, meters);
        }
    }
}

}  // namespace sim
