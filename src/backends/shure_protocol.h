// The Shure text command protocol on TCP 2202: framing, folding the unit's replies and meter
// samples into its device record, and what a session sends when. No sockets here.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/channel.h"
#include "backends/record.h"

namespace backends {

constexpr int SHURE_PORT = 2202;
constexpr size_t READ_CHUNK_BYTES = 4096;
// A unit that never closes a message cannot grow the buffer past this; it is then cut to
// its last BUFFER_KEEP_CHARS.
constexpr size_t BUFFER_MAX_CHARS = 65536;
constexpr size_t BUFFER_KEEP_CHARS = 4096;

constexpr double READ_TIMEOUT_S = 0.8;
constexpr double REFRESH_EVERY_S = 60.0;
constexpr double CHARGER_POLL_EVERY_S = 4.0;
constexpr double IEM_POLL_EVERY_S = 1.0;
constexpr double RECEIVER_POLL_EVERY_S = 8.0;
constexpr double FLASH_DURATION_S = 8.0;
constexpr int DEFAULT_NUM_BAYS = 8;
// Shure meters fall by this many percent-points per second.
constexpr double AUDIO_DECAY_PER_SEC = PEAK_DECAY_PER_S;

enum class ShureFamily { receiver, iem, charger };

// What a session keeps about a channel beside its published record.
struct ShureChannelWork {
    std::optional<double> peak_at;                          // monotonic s of the last audio update
    std::map<std::string, std::string> slot_state;          // ShowLink slot word -> state
    std::map<std::string, int64_t> slot_strength;           // ShowLink slot word -> strength
    std::optional<std::string> active_slot;
    double sampled_at = 0;                                  // monotonic s of its last meter or report
};

// One unit as the backend works on it: the record it publishes, the working state of each
// channel and the charger's bay count.
struct ShureUnit {
    Device rec;
    std::map<int, ShureChannelWork> work;
    std::optional<int> num_bays;
    bool num_bays_locked = false;
    // The record as last published; reset whenever the unit changes.
    std::shared_ptr<const Device> published;
};
using ShureUnits = std::vector<ShureUnit>;

ShureUnit* find_unit(ShureUnits& units, std::string_view ip);

// Charger when the model names one (SBC, SBRC, "charger"), in-ear transmitter for P10,
// PSM1000, ADTQ and ADTD, else a receiver.
ShureFamily family_of(std::string_view model);

// "< GET MODEL >\r\n" for each command, in one string for one write.
std::string encode_commands(const std::vector<std::string>& commands);

// Bytes as ASCII: every byte above 0x7F is dropped.
std::string ascii_only(std::string_view bytes);

// Appends a read to the receive buffer, keeping the buffer within its cap.
void append_capped(std::string& buffer, std::string_view text);

// Cuts every complete "<...>" message out of the front of buffer (trimmed, without the
// brackets); an unfinished message or text without "<" stays for the next read.
std::vector<std::string> cut_messages(std::string& buffer);

// Words separated by white space.
std::vector<std::string> split_words(std::string_view message);

// What a message changed beyond the channel records.
struct MessageEffect {
    bool identity = false;   // device_id or model was reported: the bay count is due again
};

// The record a channel starts with the first time any message names it.
Channel default_channel(int channel);

// Folds one message (without its brackets) into a unit; now_mono is monotonic seconds for
// the peak hold and the channel's sample time. A malformed message changes at most the
// creation of a channel record. Recomputes the bay count when the unit reports its name, id
// or model.
MessageEffect apply_message(ShureUnit& unit, const std::string& message, double now_mono);

// The ShowLink strength from the slot tables: the active slot's, else the only slot with a
// strength 1..5; null when there is none.
void refresh_showlink(Channel& channel, const ShureChannelWork& work);

// The commands of the one write after connecting, and of the refresh every 60 s.
std::string opening_write();
std::string refresh_write();

// What a family poll needs from the device record.
struct PollInputs {
    ShureFamily family = ShureFamily::receiver;
    int num_bays = DEFAULT_NUM_BAYS;
    std::vector<std::string> channels;   // numeric channel keys already known
};

// Session timing: the refresh every 60 s after connecting and the family poll on its own
// cadence (the first poll is due at once).
struct SessionTimer {
    double last_refresh = 0;              // monotonic seconds
    std::optional<double> last_poll;

    explicit SessionTimer(double connected_at) : last_refresh(connected_at) {}
    // The writes due at now, each to go in one write: the refresh first, then the poll.
    std::vector<std::string> due_writes(double now, const PollInputs& inputs);
};

// SET c FLASH ON/OFF for c in [channel, 0], or [0] for the whole unit.
std::string flash_write(std::optional<int> channel, bool on);

}  // namespace backends
