// The frame's admission rules: the least body rate over a sliding window and which connection
// a newcomer may take the place of (declared in http_frame.h).
#include <algorithm>
#include <map>
#include <string_view>

#include "server/http_frame.h"

namespace server {

BodyPace::BodyPace(uint64_t min_rate, std::chrono::milliseconds window, Clock::time_point start)
    : need_(std::max<uint64_t>(1, min_rate * static_cast<uint64_t>(std::max<int64_t>(window.count(), 0)) / 1000)),
      window_(window),
      start_(start) {
    marks_.push_back({start, 0});
}

void BodyPace::add(size_t bytes, Clock::time_point now) {
    total_ += bytes;
    // Reads close together share a mark (the later time: the rule errs by at most a bucket
    // towards the reader), so a fast body keeps a few marks, not one per read.
    if (marks_.size() > 1 && now - marks_.back().at < window_ / 16) marks_.back() = {now, total_};
    else marks_.push_back({now, total_});
    // A mark the bytes since have outgrown by a window's need never decides a deadline again.
    size_t gone = 0;
    while (gone + 1 < marks_.size() && marks_[gone].total + need_ <= total_) ++gone;
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(gone));
}

// Without more bytes the window ending at t holds total_ less what had come by t - window: it
// falls short once t - window reaches the first mark after which fewer than need_ came.
BodyPace::Clock::time_point BodyPace::deadline() const {
    for (const Mark& m : marks_)
        if (m.total + need_ > total_) return std::max(start_, m.at) + window_;
    return start_ + window_;
}

AdmissionChoice choose_admission(std::span<const HeldConnection> held, bool paired, int peer_count, const FrameLimits& limits) {
    if (peer_count >= limits.max_per_ip) return {};
    const int total = static_cast<int>(held.size());
    const int unpaired = static_cast<int>(std::ranges::count_if(held, [](const HeldConnection& h) { return !h.paired; }));
    const int unpaired_cap = std::max(1, limits.max_total - limits.paired_reserve);
    const bool full = total >= limits.max_total || (!paired && unpaired >= unpaired_cap);
    if (!full) return {true, std::nullopt};
    if (unpaired > 0) {
        std::map<std::string_view, int> unpaired_of;   // unpaired connections per peer
        for (const HeldConnection& h : held)
            if (!h.paired) ++unpaired_of[h.peer];
        int most = 0;
        for (const auto& [peer, n] : unpaired_of) most = std::max(most, n);
        if (!paired && peer_count + 1 >= most) return {};
        for (size_t i = 0; i < held.size(); ++i)
            if (!held[i].paired && unpaired_of[held[i].peer] == most) return {true, i};
    }
    for (size_t i = 0; i < held.size(); ++i)
        if (held[i].idle) return {true, i};
    return {};
}

}  // namespace server
