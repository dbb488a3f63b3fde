// The two consoles followed over TCP, as stream parsers: Yamaha's remote-control text lines
// and Allen & Heath's raw MIDI. Each keeps its state for one connection; bytes go in as they
// were read (split anywhere) and scene reports come out. No sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

constexpr int YAMAHA_PORT = 49280;
constexpr int ALLEN_HEATH_PORT = 51325;
// Sent once after connecting: asks the console to report the current scene.
inline constexpr std::string_view YAMAHA_GREETING = "sscurrent_ex MIXER:Lib/Scene\n";
// A buffer that grows past this without a line feed is emptied.
constexpr size_t YAMAHA_BUFFER_MAX = 65536;
constexpr size_t YAMAHA_SEEN_CHARS = 90;   // of a line, in the list of heard messages
inline constexpr std::string_view MIDI_SEEN_ADDRESS = "MIDI PC";

// A scene the console says is current: its index as the console counts, and a name when the
// console gave one.
struct SceneReport {
    int64_t index = 0;
    std::optional<std::string> name;

    bool operator==(const SceneReport&) const = default;
};

// One message as the list of heard messages shows it.
struct HeardMessage {
    std::string addr;
    std::optional<int64_t> val;   // the scene index for MIDI; none for text lines

    bool operator==(const HeardMessage&) const = default;
};

struct FeedResult {
    std::vector<HeardMessage> heard;
    std::vector<SceneReport> reports;
};

// Tokens of a line: a double-quoted string (quotes removed, may be empty) or a run of
// non-white characters. A quote without its closing quote starts a plain run.
std::vector<std::string> yamaha_tokens(std::string_view line);

// A scene report when the line is "NOTIFY" or "OK", a command beginning "ss", an address
// containing "Scene", then at least one decimal integer: the index is the second integer, or
// the first when there is only one; the name is the first non-empty token after the address
// that is not an integer.
std::optional<SceneReport> parse_yamaha_line(std::string_view line);

// Threads: none; one connection's loop feeds it.
class YamahaParser {
public:
    // Every complete line (to a line feed) of what arrived so far, trimmed, empty ones
    // skipped: heard as its first 90 characters, and parsed.
    FeedResult feed(std::string_view bytes);

private:
    std::string buffer_;   // raw bytes after the last line feed
};

// Threads: none; one connection's loop feeds it. Channel-agnostic: program changes and bank
// selects count on every MIDI channel.
class MidiSceneParser {
public:
    // Program change p reports index bank * 128 + p + 1; running status reports further
    // programs from lone data bytes. Control change 0 (bank select) sets the bank. Real-time
    // bytes pass through without touching the state; system messages clear running status.
    FeedResult feed(std::string_view bytes);

private:
    uint8_t status_ = 0;   // running status; 0 when none
    uint8_t pending_[2] = {0, 0};
    int pending_count_ = 0;
    int64_t bank_ = 0;
};

}  // namespace console
