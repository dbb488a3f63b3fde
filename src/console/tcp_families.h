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
// Sent once after connecting: asks the console to report the current scene, as CL, QL, Rivage
// and DM7 keep it; yamaha_greeting adds the question for a TF or DM3's bank.
inline constexpr std::string_view YAMAHA_SCENE_QUERY = "sscurrent_ex MIXER:Lib/Scene";
// A buffer that grows past this without a line feed is emptied.
constexpr size_t YAMAHA_BUFFER_MAX = 65536;
constexpr size_t YAMAHA_SEEN_CHARS = 90;   // of a line, in the list of heard messages
inline constexpr std::string_view MIDI_SEEN_ADDRESS = "MIDI PC";

// A scene the console says is current: its index as the console counts, and a name when the
// console gave one. A TF or DM3 names the bank the scene is in; a Yamaha console may add
// whether the current scene has been changed since it was recalled.
struct SceneReport {
    int64_t index = 0;
    std::optional<std::string> name = std::nullopt;
    std::optional<char> bank = std::nullopt;       // upper-case letter: 'A' for scene_a
    std::optional<bool> modified = std::nullopt;   // "modified" / "unmodified"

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

// The lines that ask a Yamaha console for its current scene: the scene library's, then the
// bank's ("sscurrent_ex scene_a" for bank 'A'). A console answers the one it does not keep
// with an error line.
std::string yamaha_greeting(char bank);

// A bank letter as settings and queries give it ("a", "B"): the upper-case letter, or nullopt
// when the text is not one ASCII letter.
std::optional<char> bank_letter(std::string_view text);

// A scene report when the line is "NOTIFY" or "OK", a command beginning "ss" that is not a
// store ("ssupdate..."), an address containing "Scene" or naming a bank ("scene_a"), then at
// least one number. Numbers are decimal integers, or decimals such as "8.00" whose integer
// part is the scene (a fraction marks a scene inserted after it). The index is the second
// number, or the first when there is only one; "modified" and "unmodified" are the state; the
// name is the first other non-empty token after the address.
std::optional<SceneReport> parse_yamaha_line(std::string_view line);

// Threads: none; one connection's loop feeds it.
class YamahaParser {
public:
    // Every complete line (to a line feed) of what arrived so far, read as UTF-8 (bytes that
    // are not part of a valid sequence become U+FFFD), trimmed, empty ones skipped: heard as
    // its first 90 characters, and parsed.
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
