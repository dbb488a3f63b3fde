/*
 * Plays a spectrum analyzer at the far end of a serial line. start() opens a pseudo-terminal pair
 * and hands the master side to one serving thread, which collects incoming bytes, cuts them into
 * commands for the chosen kind and writes the replies. For an RF Explorer that thread also streams
 * sweeps for a while after each command. Traces come from _draw(), which shares the scene with
 * set_scene() under the mutex; the switches and counters are atomics, and the parsing state
 * belongs to the serving thread alone. stop() has to join that thread before the terminal is
 * closed.
 */
#include "sim/analyzer_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/net.h"
#include "common/numbers.h"
#include "common/text.h"

namespace sim {
namespace {

constexpr int RFE_STEPS = SIM_RFE_STEPS;
constexpr auto RFE_SWEEP_EVERY = std::chrono::milliseconds{60};
// Sweeps stream while a driver keeps talking; nobody reading would only fill the terminal.
constexpr auto RFE_STREAM_FOR = std::chrono::seconds{3};
constexpr int TINYSA_ULTRA_POINTS = 450;
constexpr int TINYSA_BASIC_POINTS = 290;
// The length is given because the marker ends in a zero byte, which construction from a plain C
// string would drop.
constexpr std::string_view RFE_END_MARKER{"\xFF\xFE\xFF\xFE\x00", 5};

}  // namespace

const char* analyzer_kind_name(AnalyzerKind kind) {
    switch (kind) {
    case AnalyzerKind::tinysa: return "tinysa";
    case AnalyzerKind::tinysa_basic: return "tinysa-basic";
    case AnalyzerKind::rf_explorer: return "rf-explorer";
    }
    return "";
}

AnalyzerPty::AnalyzerPty(AnalyzerKind kind)
    : kind_(kind), points_limit_(kind == AnalyzerKind::tinysa_basic ? TINYSA_BASIC_POINTS : TINYSA_ULTRA_POINTS) {}

AnalyzerPty::~AnalyzerPty() { stop(); }

bool AnalyzerPty::start(std::string& error) {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The slave side can be opened only after both calls have succeeded on the master.
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ::ptsname(master_.get());
    if (!name) {
        error = "pseudo-terminal has no name";
        return false;
    }
    path_ = name;
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    if (!slave_ || ::tcgetattr(slave_.get(), &t) != 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&t);   // a device does its own echo; the terminal must not add one
    ::tcsetattr(slave_.get(), TCSANOW, &t);
    // With a blocking master a driver that stops reading could hold the thread inside write(), and
    // stop() would wait on its join. Non-blocking, _send() sees EAGAIN and waits for a bounded
    // time instead.
    int flags = ::fcntl(master_.get(), F_GETFL);
    ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) { _serve(stop); });
    return true;
}

// The serving thread uses both descriptors without a lock, so it is joined before they are closed.
// A second call finds nothing to join.
void AnalyzerPty::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    slave_.reset();
    master_.reset();
}

std::string AnalyzerPty::path() const { return path_; }

void AnalyzerPty::set_scene(std::optional<int64_t> victim_hz, const std::vector<int64_t>& carriers_hz) {
    std::lock_guard lock(mutex_);
    victim_hz_ = victim_hz;
    carriers_hz_ = carriers_hz;
}

void AnalyzerPty::set_silent(bool silent) { silent_ = silent; }

void AnalyzerPty::set_points_limit(int points) { points_limit_ = points; }

// Keeps the carriers inside the span or within SIM_CARRIER_SPAN_HZ of either edge, so one just
// outside can still reach into the trace. The lock covers the sweep too, as drawing_ is shared
// state.
rf::Trace AnalyzerPty::_draw(int64_t start_hz, int64_t stop_hz, int points) {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> in_span;
    for (int64_t c : carriers_hz_)
        if (c >= start_hz - rf::SIM_CARRIER_SPAN_HZ && c <= stop_hz + rf::SIM_CARRIER_SPAN_HZ) in_span.push_back(c);
    drawing_.set_scene(victim_hz_, in_span);
    return drawing_.sweep(start_hz, stop_hz, points);
}

// Writes on through short writes until everything is out. If the terminal stays full for 200 ms,
// or write() fails otherwise, the rest of the reply is dropped.
void AnalyzerPty::_send(const std::string& bytes) {
    std::string_view left = bytes;
    while (!left.empty() && master_) {
        ssize_t n = ::write(master_.get(), left.data(), left.size());
        if (n > 0) {
            left.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The driver is behind in reading; a real device would block on its USB buffer too.
            if (!common::wait_ready(master_.get(), POLLOUT, std::chrono::milliseconds{200})) return;
        } else {
            return;
        }
    }
}

// Builds echo, result and prompt as one string, so the prompt goes out last whatever the command
// was. Refused and unknown commands count as answered too.
void AnalyzerPty::_on_tinysa_line(const std::string& line) {
    auto words = common::split_words(line);
    if (words.empty()) return;
    std::string out = line + "\r\n";   // the device echoes what it was sent
    if (words[0] == "version") {
        out += std::string(kind_ == AnalyzerKind::tinysa_basic ? SIM_TINYSA_BASIC_VERSION : SIM_TINYSA_VERSION) +
               "\r\nHW Version:sim\r\n";
    } else if (words[0] == "rbw") {
        // accepted
    } else if (words[0] == "scan" && words.size() >= 4) {
        auto start = common::parse_int(words[1]), stop = common::parse_int(words[2]), points = common::parse_int(words[3]);
        // Checked before the range itself: with a limit of 450, 451 points are refused even when
        // stop lies below start. It also means the count fits an int further down.
        if (start && stop && points && *points > points_limit_) {
            out += "sweep points exceeds range " + std::to_string(points_limit_.load()) + "\r\n";
        } else if (start && stop && points && *stop > *start && *points > 0) {
            int n = static_cast<int>(*points);
            char text[64];
            for (const auto& p : _draw(*start, *stop, n)) {
                std::snprintf(text, sizeof text, "%lld %.2f \r\n", static_cast<long long>(p.hz), p.dbm);
                out += text;
            }
        } else {
            out += "usage: scan {start(Hz)} {stop(Hz)} [points] [outmask]\r\n";
        }
    } else {
        out += std::string(words[0]) + "?\r\n";
    }
    out += "ch> ";
    _send(out);
    ++answered_;
}

std::string AnalyzerPty::_rfe_config_line() const {
    // 112 points have 111 gaps. For 470000 to 608000 kHz that is 138000000 / 111 = 1243243 Hz,
    // rounded down. The line gives the start in kHz but the step in Hz.
    const int64_t step_hz = (rfe_stop_khz_ - rfe_start_khz_) * 1000 / (RFE_STEPS - 1);
    char text[160];
    std::snprintf(text, sizeof text, "#C2-F:%07lld,%07lld,-030,-118,%04d,0,000,0015000,2700000,0600000,00110,%04d,000\r\n",
                  static_cast<long long>(rfe_start_khz_), static_cast<long long>(step_hz), RFE_STEPS, SIM_RFE_OFFSET_DB);
    return text;
}

// A packet is "$S", the sample count, then one byte per sample holding minus twice the level
// without the offset: -90 dBm becomes -2 * (-90 - 10) = 200. The clamp limits what can be told to
// the range from 10 down to -117.5 dBm.
std::string AnalyzerPty::_rfe_sweep_packet() {
    const int64_t start_hz = rfe_start_khz_ * 1000;
    const int64_t step_hz = (rfe_stop_khz_ - rfe_start_khz_) * 1000 / (RFE_STEPS - 1);
    std::string out = "$S";
    out.push_back(static_cast<char>(RFE_STEPS));
    // The device sends levels less its amplitude offset, which the host adds back.
    for (const auto& p : _draw(start_hz, start_hz + step_hz * (RFE_STEPS - 1), RFE_STEPS))
        out.push_back(static_cast<char>(std::clamp<long>(std::lround(-2.0 * (p.dbm - SIM_RFE_OFFSET_DB)), 0, 255)));
    // Counted before the test, so sweeps 3, 6, 9 and so on are cut. Such a packet keeps its 3
    // header bytes and 112 / 3 = 37 samples, while its count byte still says 112.
    if (++rfe_sweeps_ % SIM_RFE_CUT_EVERY == 0) {
        // Cut short part way: the samples so far, the end marker, and nothing of the rest.
        out.resize(3 + RFE_STEPS / 3);
        ++cut_sweeps_;
        return out + std::string(RFE_END_MARKER);
    }
    return out + "\r\n";
}

// Commands are "#", a length byte counting itself and the "#", and the body.
void AnalyzerPty::_on_rfe_bytes() {
    for (;;) {
        // Bytes before a "#" belong to no command and are thrown away; an unfinished command stays
        // in input_ for the next read. "#", 4, "C0" is a whole one.
        size_t at = input_.find('#');
        if (at == std::string::npos) {
            input_.clear();
            return;
        }
        input_.erase(0, at);
        if (input_.size() < 2) return;
        size_t len = static_cast<unsigned char>(input_[1]);
        // A length below 2 cannot cover the "#" and itself, and a zero would erase nothing and
        // loop for ever. Dropping the "#" lets the search go on behind it.
        if (len < 2) {
            input_.erase(0, 1);
            continue;
        }
        if (input_.size() < len) return;
        std::string body = input_.substr(2, len - 2);
        input_.erase(0, len);
        // Any complete command restarts the streaming period, including one that gets no answer.
        last_command_ = std::chrono::steady_clock::now();
        if (body == "C0") {
            _send(_rfe_config_line());
            ++answered_;
        } else if (body.rfind("C2-F:", 0) == 0) {
            int a = 0, b = 0, top = 0, bottom = 0;
            // All four fields must parse, though only the span is used. Requiring b > a keeps the
            // step from going negative; otherwise the old span stays, and the reply shows the one
            // in force.
            if (std::sscanf(body.c_str() + 5, "%7d,%7d,%d,%d", &a, &b, &top, &bottom) == 4 && b > a) {
                rfe_start_khz_ = a;
                rfe_stop_khz_ = b;
            }
            _send(_rfe_config_line());
            ++answered_;
        }
    }
}

void AnalyzerPty::_serve(std::stop_token stop) {
    auto next_sweep = std::chrono::steady_clock::now();
    char buf[4096];
    while (!stop.stop_requested()) {
        // The short wait bounds how late a stop request is noticed and lets sweeps go out while no
        // input comes.
        if (common::wait_ready(master_.get(), POLLIN, std::chrono::milliseconds{20})) {
            ssize_t n = ::read(master_.get(), buf, sizeof buf);
            if (n > 0 && !silent_) {
                input_.append(buf, static_cast<size_t>(n));
            } else if (n <= 0 && errno != EAGAIN && errno != EINTR) {
                // Nobody has the terminal open but ourselves: wait for the next driver.
                std::this_thread::sleep_for(std::chrono::milliseconds{20});
            }
        }
        // Also forgets a half-received command, so nothing from the silent time is answered later.
        if (silent_) {
            input_.clear();
            continue;
        }
        if (kind_ != AnalyzerKind::rf_explorer) {
            size_t end;
            // Either character ends a line, so "\r\n" leaves an empty second line, which is
            // skipped.
            while ((end = input_.find_first_of("\r\n")) != std::string::npos) {
                std::string line = input_.substr(0, end);
                input_.erase(0, end + 1);
                if (!line.empty()) _on_tinysa_line(line);
            }
        } else {
            _on_rfe_bytes();
            const auto now = std::chrono::steady_clock::now();
            if (last_command_ && now - *last_command_ < RFE_STREAM_FOR && now >= next_sweep) {
                _send(_rfe_sweep_packet());
                // Timed from the end of the send, so a slow reader is not followed by a burst of
                // overdue sweeps.
                next_sweep = std::chrono::steady_clock::now() + RFE_SWEEP_EVERY;
            }
        }
    }
}

}  // namespace sim
