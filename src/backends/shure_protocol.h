// The Shure text command protocol on TCP 2202: framing and what a session sends when
// (shure_protocol.cpp), and folding the unit's replies and meter samples into its device record
// (shure_fold.cpp). No sockets here.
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
// Meter samples every 100 ms, sent as the five digits the units take.
constexpr int METER_RATE_MS = 100;
// A P10T carries two transmitters; it is asked about each by its channel number.
constexpr int IEM_CHANNELS = 2;
// A unit known only by a placeholder model is asked its model first; this long after
// connecting without an answer it is taken for a receiver.
constexpr double IDENTIFY_WAIT_S = 2.0;
// A braced value is a padded name (31 or 32 characters); a "{" not closed within this many
// characters opens no value, so a unit that never closes its brace loses one message only.
constexpr size_t BRACE_MAX_CHARS = 128;
// Beyond these a reading is one no receiver can make: a value of a broken unit or a garbled
// line, dropped rather than shown.
constexpr int64_t FREQUENCY_MAX_KHZ = 9'999'999;   // seven digits of kHz
constexpr int64_t RF_DBM_MIN = -150;
constexpr int64_t RF_DBM_MAX = 20;                 // 100 mW at the receiver's input
constexpr int64_t AUDIO_DB_MAX = 0;                // full scale
constexpr int64_t TX_POWER_MAX_MW = 1000;
// Shure meters fall by this many percent-points per second.
constexpr double AUDIO_DECAY_PER_SEC = PEAK_DECAY_PER_S;

enum class ShureFamily { receiver, iem, charger };
// The receiver lines, each with its own battery keys: Axient Digital (AD4D, AD4Q), ULX-D and
// QLX-D, SLX-D, and any other receiver.
enum class ShureLine { axient, ulxd, slxd, other };

// What a session keeps about a channel beside its published record.
struct ShureChannelWork {
    std::optional<double> peak_at;                          // monotonic s of the last audio update
    std::map<std::string, std::string> slot_state;          // ShowLink slot word -> state
    std::map<std::string, int64_t> slot_strength;           // ShowLink slot word -> strength
    std::optional<std::string> active_slot;
    bool interference_1 = false;   // the channel's detector, or its first slot's
    bool interference_2 = false;   // the second slot's
    double sampled_at = 0;                                  // monotonic s of its last meter or report
};

// One unit as the backend works on it: the record it publishes, the working state of each
// channel and the charger's bay count.
struct ShureUnit {
    Device rec;
    std::map<int, ShureChannelWork> work;
    std::optional<int> num_bays;
    bool num_bays_locked = false;
    // The unit named its model in this session.
    bool model_reported = false;
    // A value no unit can mean was dropped and logged once; later ones are dropped quietly.
    bool dropped_logged = false;
    // The record as last published; reset whenever the unit changes.
    std::shared_ptr<const Device> published;
};
using ShureUnits = std::vector<ShureUnit>;

ShureUnit* find_unit(ShureUnits& units, std::string_view ip);

// Charger when the model names one (SBC, SBRC, "charger"), in-ear transmitter for P10,
// PSM1000, ADTQ and ADTD, else a receiver.
ShureFamily family_of(std::string_view model);
ShureLine line_of(std::string_view model);

// "< GET MODEL >\r\n" for each command, in one string for one write.
std::string encode_commands(const std::vector<std::string>& commands);

// Bytes as ASCII: every byte above 0x7F is dropped.
std::string ascii_only(std::string_view bytes);

// Appends a read to the receive buffer, keeping the buffer within its cap.
void append_capped(std::string& buffer, std::string_view text);

// Cuts every complete "<...>" message out of the front of buffer (trimmed, without the
// brackets); an unfinished message or text without "<" stays for the next read. A message
// ends at the first ">" outside braces: a braced value may hold "<", ">" and spaces.
std::vector<std::string> cut_messages(std::string& buffer);

// Words separated by white space.
std::vector<std::string> split_words(std::string_view message);

// What a message changed beyond the channel records.
struct MessageEffect {
    bool identity = false;   // device_id or model was reported: the bay count is due again
    // The message, when it held a value no unit can mean and is the unit's first such one:
    // the caller logs it once.
    std::string dropped;
};

// The record a channel starts with the first time any message names it.
Channel default_channel(int channel);

// Folds one message (without its brackets) into a unit; now_mono is monotonic seconds for
// the peak hold and the channel's sample time. A malformed message changes at most the
// creation of a channel record. Recomputes the bay count when the unit reports its name, id
// or model. Reserved values (no battery, calculating, no transmitter) read as not
// available; values outside every physical range leave the record as it was.
MessageEffect apply_message(ShureUnit& unit, const std::string& message, double now_mono);

// The ShowLink strength from the slot tables: the active slot's, else the only slot with a
// strength 1..5; null when there is none.
void refresh_showlink(Channel& channel, const ShureChannelWork& work);

// What a session's writes need from the device record.
struct PollInputs {
    ShureFamily family = ShureFamily::receiver;
    ShureLine line = ShureLine::other;
    // The model names the unit's family: it is no placeholder, or the unit reported it.
    bool identified = true;
    int num_bays = DEFAULT_NUM_BAYS;
    std::vector<std::string> channels;   // numeric channel keys already known
};

// The inputs of a unit as the session sees it.
PollInputs poll_inputs(const ShureUnit& unit);

// Each family is sent only the commands of its own set: receivers their identity, GET 0 ALL
// and meters, with their line's battery key polled; a P10T each key per channel; a charger
// its identity and each bay's keys.
// Session timing: the family's opening once its family is known (a placeholder waits up to
// IDENTIFY_WAIT_S for the model), the refresh every 60 s and the family poll on its own
// cadence (the first poll is due with the opening).
struct SessionTimer {
    double connected_at = 0;              // monotonic seconds
    double last_refresh = 0;
    std::optional<double> last_poll;
    std::optional<ShureFamily> opened;    // the family whose opening went out

    explicit SessionTimer(double connected) : connected_at(connected), last_refresh(connected) {}
    // The one write right after connecting.
    std::string connect_write(const PollInputs& inputs);
    // The writes due at now, each to go in one write: an opening or the refresh first, then
    // the poll.
    std::vector<std::string> due_writes(double now, const PollInputs& inputs);
};

// The family's refresh: GET 0 ALL and the meter rate on receivers, names and frequencies per
// channel on a P10T, nothing on a charger (its poll asks everything).
std::string refresh_write(const PollInputs& inputs);

// SET c FLASH ON/OFF for c in [channel, 0], or [0] for the whole unit.
std::string flash_write(std::optional<int> channel, bool on);

}  // namespace backends
