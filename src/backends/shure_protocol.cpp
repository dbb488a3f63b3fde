/*
 * Sorts a unit's model into a family and a line, frames commands as "< ... >" text, cuts received
 * text back into messages, and works out which writes a session owes. On the way in, append_capped
 * fills the buffer that cut_messages drains. On the way out, poll_inputs takes a snapshot of the
 * unit, the command builders turn it into a list, and encode_commands joins that list into one
 * write. SessionTimer holds the state between calls: connect_write comes first, then due_writes
 * again and again with the current time.
 */
#include "backends/shure_protocol.h"

#include <algorithm>
#include <cstdio>

#include "backends/shure_discovery.h"
#include "common/text.h"

namespace backends {

// The tests run in order, so a model matching both lists is a charger. Matching is by substring:
// "P10T" is found through "P10", and an empty model falls through to receiver.
ShureFamily family_of(std::string_view model) {
    std::string up = common::ascii_upper(model);
    if (model.find("SBC") != std::string_view::npos || model.find("SBRC") != std::string_view::npos ||
        up.find("CHARGER") != std::string::npos)
        return ShureFamily::charger;
    for (const char* iem : {"P10", "PSM1000", "ADTQ", "ADTD"})
        if (model.find(iem) != std::string_view::npos) return ShureFamily::iem;
    return ShureFamily::receiver;
}

ShureLine line_of(std::string_view model) {
    const std::string up = common::ascii_upper(model);
    // This prefix also takes in "ADTQ", an in-ear model; poll_commands reads the line for
    // receivers only, so nothing comes of it there.
    if (up.starts_with("AD")) return ShureLine::axient;
    if (up.find("ULXD") != std::string::npos || up.find("QLXD") != std::string::npos) return ShureLine::ulxd;
    if (up.find("SLXD") != std::string::npos) return ShureLine::slxd;
    return ShureLine::other;
}

std::string encode_commands(const std::vector<std::string>& commands) {
    std::string out;
    for (const auto& c : commands) out += "< " + c + " >\r\n";
    return out;
}

std::string ascii_only(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    return out;
}

void append_capped(std::string& buffer, std::string_view text) {
    buffer.append(text);
    // A buffer of 65540 characters loses its first 61444 and keeps 4096. The kept tail may start
    // inside a message; cut_messages then looks for the next "<".
    if (buffer.size() > BUFFER_MAX_CHARS) buffer.erase(0, buffer.size() - BUFFER_KEEP_CHARS);
}

namespace {

// The ">" that ends the message opened at open: the first one outside braces; npos while it
// has not arrived.
size_t message_end(const std::string& b, size_t open) {
    for (size_t i = open + 1; i < b.size(); ++i) {
        if (b[i] == '>') return i;
        if (b[i] != '{') continue;
        // The "}" must be among the 128 characters after the "{": for a "{" at 10 the search
        // covers 11 to 138.
        const size_t limit = std::min(b.size(), i + 1 + BRACE_MAX_CHARS);
        size_t close = i + 1;
        while (close < limit && b[close] != '}') ++close;
        // The loop's ++i then steps past the "}", so a ">" inside the value cannot end the
        // message. Without a "}", fewer than 128 characters so far means waiting for more; a full
        // 128 means the scan resumes right after the "{".
        if (close < limit) i = close;                        // skip the value
        else if (limit == b.size() && limit < i + 1 + BRACE_MAX_CHARS) return std::string::npos;   // its end is to come
        // else no value: the "{" is plain text
    }
    return std::string::npos;
}

}  // namespace

std::vector<std::string> cut_messages(std::string& buffer) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t open = buffer.find('<', pos);
        if (open == std::string::npos) break;
        size_t close = message_end(buffer, open);
        if (close == std::string::npos) {
            pos = open;   // the unfinished message waits for the next read
            break;
        }
        out.push_back(common::trim(std::string_view(buffer).substr(open + 1, close - open - 1)));
        pos = close + 1;
    }
    // Drops the cut messages and whatever stood before them: "x< A >< B" gives "A", leaves pos at
    // 6 and keeps "< B".
    buffer.erase(0, pos);
    return out;
}

PollInputs poll_inputs(const ShureUnit& unit) {
    PollInputs in;
    const std::string& model = unit.rec.model;
    in.family = family_of(model);
    in.line = line_of(model);
    in.identified = unit.model_reported || !(generic_model(model) || model == CONFIGURED_MODEL);
    // Until the count is known all 8 bays are polled; a reported count outside 0 to 8 is pulled
    // into that range.
    in.num_bays = unit.num_bays ? std::clamp(*unit.num_bays, 0, 8) : DEFAULT_NUM_BAYS;
    for (const auto& [n, ch] : unit.rec.channels) in.channels.push_back(std::to_string(n));
    return in;
}

namespace {

std::string meter_rate_command() {
    char buf[32];
    // Gives "SET 0 METER_RATE 00100".
    std::snprintf(buf, sizeof buf, "SET 0 METER_RATE %05d", METER_RATE_MS);
    return buf;
}

// Per channel of a P10T: each of props, channel by channel.
std::vector<std::string> per_iem_channel(std::initializer_list<const char*> props) {
    std::vector<std::string> cmds;
    for (int c = 1; c <= IEM_CHANNELS; ++c)
        for (const char* p : props) cmds.push_back("GET " + std::to_string(c) + " " + p);
    return cmds;
}

std::vector<std::string> refresh_commands(const PollInputs& in) {
    switch (in.family) {
        case ShureFamily::receiver: return {"GET 0 ALL", meter_rate_command()};
        case ShureFamily::iem: return per_iem_channel({"CHAN_NAME", "FREQUENCY"});
        case ShureFamily::charger: break;
    }
    return {};
}

// The list may be empty: a charger with 0 bays, a receiver of another line, or one with no known
// channels. A charger with 8 bays gets 64 commands, 8 keys for each bay.
std::vector<std::string> poll_commands(const PollInputs& in) {
    std::vector<std::string> cmds;
    switch (in.family) {
        case ShureFamily::charger:
            for (int b = 1; b <= in.num_bays; ++b) {
                std::string n = std::to_string(b);
                for (const char* p : {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS", "BATT_STATE", "BATT_TIME_TO_FULL",
                                      "BATT_HEALTH", "BATT_CYCLE", "BATT_ERROR"})
                    cmds.push_back("GET " + n + " " + p);
            }
            break;
        case ShureFamily::iem:
            for (const char* p : {"RF_MUTE", "RF_TX_LVL"})
                for (int c = 1; c <= IEM_CHANNELS; ++c) cmds.push_back("GET " + std::to_string(c) + " " + p);
            break;
        case ShureFamily::receiver: {
            // The run time is not pushed: each line is asked its own key.
            const char* key = in.line == ShureLine::ulxd                                  ? "BATT_RUN_TIME"
                              : in.line == ShureLine::axient || in.line == ShureLine::slxd ? "TX_BATT_MINS"
                                                                                            : nullptr;
            if (key)
                for (const auto& c : in.channels) cmds.push_back("GET " + c + " " + key);
            break;
        }
    }
    return cmds;
}

}  // namespace

std::string refresh_write(const PollInputs& inputs) {
    return encode_commands(refresh_commands(inputs));
}

std::string SessionTimer::connect_write(const PollInputs& in) {
    std::vector<std::string> cmds;
    if (in.family != ShureFamily::iem) cmds = {"GET DEVICE_ID", "GET MODEL"};
    // An unidentified unit is only asked who it is; opened stays empty, which makes due_writes
    // send the opening later.
    if (in.identified) {
        for (auto& c : refresh_commands(in)) cmds.push_back(std::move(c));
        // Set for a charger too, though its refresh is empty; otherwise due_writes would open it a
        // second time.
        opened = in.family;
        last_refresh = connected_at;
    }
    return encode_commands(cmds);
}

std::vector<std::string> SessionTimer::due_writes(double now, const PollInputs& in) {
    std::vector<std::string> writes;
    if (opened != in.family) {
        // Not opened yet, or the unit's model moved it to another family.
        if (!in.identified && now - connected_at < IDENTIFY_WAIT_S) return writes;
        opened = in.family;
        last_refresh = now;
        // Forgets the old family's cadence, so the new family's first poll goes out in this same
        // call, after the opening.
        last_poll.reset();
        if (auto cmds = refresh_commands(in); !cmds.empty()) writes.push_back(encode_commands(cmds));
    } else if (now - last_refresh > REFRESH_EVERY_S) {
        if (auto cmds = refresh_commands(in); !cmds.empty()) writes.push_back(encode_commands(cmds));
        last_refresh = now;
    }
    double every = in.family == ShureFamily::charger ? CHARGER_POLL_EVERY_S
                   : in.family == ShureFamily::iem   ? IEM_POLL_EVERY_S
                                                     : RECEIVER_POLL_EVERY_S;
    if (last_poll && now - *last_poll <= every) return writes;
    // Moves on even when there is nothing to ask: a receiver polled at 100 with no known channels
    // is next tried after 108, not on the next call.
    last_poll = now;
    if (auto cmds = poll_commands(in); !cmds.empty()) writes.push_back(encode_commands(cmds));
    return writes;
}

std::string flash_write(std::optional<int> channel, bool on) {
    std::vector<int> targets;
    // Channel 0 already means the whole unit, so it is not sent twice. Channel 2 gives "SET 2
    // FLASH ON" followed by "SET 0 FLASH ON".
    if (channel && *channel != 0) targets = {*channel, 0};
    else targets = {0};
    std::vector<std::string> cmds;
    for (int c : targets) cmds.push_back("SET " + std::to_string(c) + " FLASH " + (on ? "ON" : "OFF"));
    return encode_commands(cmds);
}

}  // namespace backends
