/*
 * Turns the byte streams of two kinds of console into scene reports and entries for the heard
 * list. For Yamaha, bytes collect in a buffer, complete lines are cut from it, and each line is
 * split into tokens that are sorted into bank, numbers, state and name. For MIDI, a small state
 * machine takes one byte at a time and remembers the running status, half-read data and the bank.
 * Both parsers return just what the current call completed and carry the rest over, so bytes must
 * be fed in the order they arrived.
 */
#include "console/tcp_families.h"

#include "common/numbers.h"
#include "common/text.h"

namespace console {
namespace {

// Bytes from 0x80 up are never white, so a multi-byte UTF-8 character cannot split a token.
bool white(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && common::is_space(u);
}

// An optional sign and decimal digits, nothing else.
std::optional<int64_t> integer(std::string_view t) {
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Rejects an empty text and a lone sign.
    if (i == t.size()) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    return common::parse_int(t);
}

// An integer, or a decimal ("8.00", "-1.5") as its integer part.
std::optional<int64_t> scene_number_token(std::string_view t) {
    // "8.00" gives 8, while "8.", ".5" and "1.2.3" are not numbers: there must be digits on both
    // sides of a single dot.
    size_t dot = t.find('.');
    if (dot == std::string_view::npos) return integer(t);
    std::string_view fraction = t.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return integer(t.substr(0, dot));
}

// An empty result means the word is no state at all, which lets the caller try it as a name; false
// is a real answer. Callers must therefore test the optional, not its value.
std::optional<bool> scene_state(std::string_view t) {
    std::string lower = common::to_lower_ascii(t);
    if (lower == "modified") return true;
    if (lower == "unmodified") return false;
    return std::nullopt;
}

// "scene_a" names bank 'A'; nullopt for every other address.
std::optional<char> bank_of_address(std::string_view address) {
    constexpr std::string_view PREFIX = "scene_";
    // The exact length is required, so "scene_ab" names no bank. Case does not matter: "SCENE_b"
    // gives 'B'.
    if (address.size() != PREFIX.size() + 1 || common::to_lower_ascii(address.substr(0, PREFIX.size())) != PREFIX)
        return std::nullopt;
    return bank_letter(address.substr(PREFIX.size()));
}

}  // namespace

std::optional<char> bank_letter(std::string_view text) {
    if (text.size() != 1) return std::nullopt;
    char c = text[0];
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return c;
    return std::nullopt;
}

std::string yamaha_greeting(char bank) {
    char lower = static_cast<char>(bank >= 'A' && bank <= 'Z' ? bank - 'A' + 'a' : bank);
    return std::string(YAMAHA_SCENE_QUERY) + "\nsscurrent_ex scene_" + lower + "\n";
}

std::vector<std::string> yamaha_tokens(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (white(line[i])) {
            ++i;
            continue;
        }
        // A quote opens a string only where a token starts; inside a run it is an ordinary
        // character. The next token may follow the closing quote without a space.
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close != std::string_view::npos) {
                out.emplace_back(line.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
        }
        // An unclosed quote also ends up here. The character at i is not white, so at least one is
        // consumed and the outer loop always advances.
        size_t start = i;
        while (i < line.size() && !white(line[i])) ++i;
        out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

// Example: NOTIFY sscurrent_ex MIXER:Lib/Scene 0 12 "Verse" collects the numbers 0 and 12, so the
// index is 12 and the name is Verse. With scene_a as the address and the single number 7, the bank
// is 'A' and the index 7.
std::optional<SceneReport> parse_yamaha_line(std::string_view line) {
    auto tokens = yamaha_tokens(line);
    if (tokens.size() < 4) return std::nullopt;
    if (tokens[0] != "NOTIFY" && tokens[0] != "OK") return std::nullopt;
    // A store reports what the console wrote into a scene, not the scene it is in.
    if (!tokens[1].starts_with("ss") || tokens[1].starts_with("ssupdate")) return std::nullopt;
    SceneReport report;
    report.bank = bank_of_address(tokens[2]);
    if (!report.bank && tokens[2].find("Scene") == std::string::npos) return std::nullopt;
    std::vector<int64_t> numbers;
    for (size_t i = 3; i < tokens.size(); ++i) {
        // The order of these tests matters: a token becomes the name only if it is neither a
        // number nor a state word. The first name is kept, whereas a later state word replaces an
        // earlier one.
        if (auto n = scene_number_token(tokens[i])) numbers.push_back(*n);
        else if (auto state = scene_state(tokens[i])) report.modified = state;
        else if (!report.name && !tokens[i].empty()) report.name = tokens[i];
    }
    if (numbers.empty()) return std::nullopt;
    report.index = numbers.size() >= 2 ? numbers[1] : numbers[0];
    return report;
}

FeedResult YamahaParser::feed(std::string_view bytes) {
    FeedResult out;
    buffer_.append(bytes);
    size_t start = 0;
    for (size_t lf; (lf = buffer_.find('\n', start)) != std::string::npos; start = lf + 1) {
        // Conversion waits for the whole line, so a character split between two reads is joined
        // before it is judged as UTF-8.
        std::string line = common::trim(common::to_valid_utf8(std::string_view(buffer_).substr(start, lf - start)));
        if (line.empty()) continue;
        // Recorded before parsing, so lines that report no scene are listed too. Only this copy is
        // shortened; the parser gets the full line.
        out.heard.push_back({common::cut_chars(line, YAMAHA_SEEN_CHARS), std::nullopt});
        if (auto report = parse_yamaha_line(line)) out.reports.push_back(std::move(*report));
    }
    buffer_.erase(0, start);
    // Checked after the complete lines are removed, so a large read made of many lines is not
    // thrown away; only an unfinished line counts.
    if (buffer_.size() > YAMAHA_BUFFER_MAX) buffer_.clear();
    return out;
}

FeedResult MidiSceneParser::feed(std::string_view bytes) {
    FeedResult out;
    for (char ch : bytes) {
        auto b = static_cast<uint8_t>(ch);
        // Must come before the status test: these bytes also have the top bit set and would
        // otherwise wipe the running status in the middle of a message.
        if (b >= 0xF8) continue;   // real-time: clock, start, stop, active sensing
        if (b & 0x80) {
            // System messages set the status to 0, so the data bytes after them, such as those of
            // a system exclusive message, are skipped until the next channel status.
            status_ = b >= 0xF0 ? 0 : b;
            // A new status drops a half-read pair, so the count starts at 0 for each message and
            // never runs past pending_.
            pending_count_ = 0;
            continue;
        }
        if (status_ == 0) continue;
        switch (status_ & 0xF0) {
        case 0xC0: {
            // With bank 2 and program 5 this is 2 * 128 + 5 + 1 = 262. The status stays set, so
            // another lone data byte reports another program.
            int64_t index = bank_ * 128 + b + 1;
            out.heard.push_back({std::string(MIDI_SEEN_ADDRESS), index});
            out.reports.push_back({index, std::nullopt});
            break;
        }
        case 0xB0:
            pending_[pending_count_++] = b;
            if (pending_count_ == 2) {
                // Values of other controllers are read and dropped. The bank reports nothing by
                // itself; it holds for all later program changes until the next bank select.
                if (pending_[0] == 0) bank_ = pending_[1];
                pending_count_ = 0;
            }
            break;
        case 0xD0:
            break;   // channel pressure: one data byte
        default:
            if (++pending_count_ == 2) pending_count_ = 0;
            break;
        }
    }
    return out;
}

}  // namespace console
