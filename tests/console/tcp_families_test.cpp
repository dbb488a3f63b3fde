/*
 * Checks the two parsers that turn a TCP byte stream into scene reports, one for Yamaha text lines
 * and one for MIDI program changes. A feed returns two lists: heard, with entries for display, and
 * reports, with the scene changes alone. Between feeds a parser keeps what is unfinished, such as
 * half a line or a pending MIDI message, together with the running status and bank. Tables
 * therefore check the rules on whole input first, and a shared helper then replays a stream cut in
 * many ways and expects the same two lists.
 */
#include "console/tcp_families.h"

#include <gtest/gtest.h>

namespace console {
namespace {

using namespace std::string_literals;

// Feeds the stream in two reads split at every position, then byte by byte; every way must
// give what one read gives.
template <typename Parser>
void expect_split_invariant(const std::string& stream, const FeedResult& want) {
    auto run = [&](const std::vector<std::string>& reads) {
        // A fresh parser for each way of cutting, so no half line, bank or status carries over
        // from the one before.
        Parser p;
        FeedResult all;
        for (const auto& r : reads) {
            auto got = p.feed(r);
            all.heard.insert(all.heard.end(), got.heard.begin(), got.heard.end());
            all.reports.insert(all.reports.end(), got.reports.begin(), got.reports.end());
        }
        return all;
    };
    // Both ends are included, so the first or the last read is empty and must change nothing.
    // Calling substr at exactly the stream's size is valid and gives an empty string.
    for (size_t split = 0; split <= stream.size(); ++split) {
        auto got = run({stream.substr(0, split), stream.substr(split)});
        EXPECT_EQ(got.reports, want.reports) << "split at " << split;
        EXPECT_EQ(got.heard, want.heard) << "split at " << split;
    }
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    auto got = run(bytes);
    EXPECT_EQ(got.reports, want.reports) << "byte by byte";
    EXPECT_EQ(got.heard, want.heard) << "byte by byte";
}

TEST(YamahaLines, TokensFollowTheQuotingRules) {
    struct Case {
        std::string line;
        std::vector<std::string> want;
    };
    // A quote opens a quoted token only where a token starts and only if a closing quote follows.
    // Otherwise it is an ordinary character, and the spaces after it split as usual.
    const Case cases[] = {
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene 0 12", {"NOTIFY", "sscurrent_ex", "MIXER:Lib/Scene", "0", "12"}},
        {"OK ssrecall_ex MIXER:Lib/Scene 5 \"Act Two\"", {"OK", "ssrecall_ex", "MIXER:Lib/Scene", "5", "Act Two"}},
        {"a \"\" b", {"a", "", "b"}},              // an empty quoted string is a token
        {"\"a b\"c", {"a b", "c"}},                // a closed quote ends its token
        {"x\"y z\"", {"x\"y", "z\""}},             // a quote inside a run stays in it
        {"\"open quote", {"\"open", "quote"}},     // no closing quote: plain runs
        {"  \t ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(yamaha_tokens(c.line), c.want) << c.line;
}

TEST(YamahaLines, SceneReportsOnlyFromSceneNotifications) {
    struct Case {
        std::string line;
        // No value means the line is no scene report; the parser can still list it as heard.
        std::optional<SceneReport> want;
    };
    // The index is not simply the first or last number: 0 3 "Act Two" 9 gives 3, and a lone 7
    // gives 7. The name is the first text that is neither empty nor a number, so "" is skipped and
    // Intro taken. A quoted decimal loses its fraction, 8.10 giving 8. A bank letter is accepted
    // in either case and reported as a capital. The words modified and Unmodified set the flag and
    // are not taken for a name.
    const Case cases[] = {
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene 0 12", SceneReport{12, std::nullopt}},
        {"OK sscurrent_ex MIXER:Lib/Scene 7", SceneReport{7, std::nullopt}},
        {"NOTIFY ssrecall_ex MIXER:Lib/Scene 0 3 \"Act Two\" 9", SceneReport{3, "Act Two"}},
        {"NOTIFY ssrecall_ex MIXER:Lib/Scene \"\" Intro 0 +4", SceneReport{4, "Intro"}},
        {"NOTIFY ssrecall_ex MIXER:Lib/Scene -1", SceneReport{-1, std::nullopt}},
        // The documented forms: a CL's library number, a TF's bank, a Rivage's decimal.
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene 5", SceneReport{5}},
        {"NOTIFY sscurrent_ex scene_a 30", SceneReport{30, std::nullopt, 'A'}},
        {"OK sscurrent_ex scene_B 12", SceneReport{12, std::nullopt, 'B'}},
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene \"8.00\"", SceneReport{8}},
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene \"8.10\"", SceneReport{8}},   // inserted after 8
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene 5 modified", SceneReport{5, std::nullopt, std::nullopt, true}},
        {"NOTIFY sscurrent_ex scene_a 2 Unmodified", SceneReport{2, std::nullopt, 'A', false}},
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene 0 3 \"Caf\xC3\xA9\" modified", SceneReport{3, "Caf\xC3\xA9", std::nullopt, true}},
        {"NOTIFY ssupdate_ex MIXER:Lib/Scene 5", std::nullopt},         // a store, not a recall
        {"NOTIFY ssupdate_ex scene_a 30", std::nullopt},
        {"NOTIFY sscurrent_ex scene_ab 30", std::nullopt},              // not a bank
        {"NOTIFY sscurrent_ex scene_1 30", std::nullopt},
        {"ERROR sscurrent_ex MIXER:Lib/Scene 0 12", std::nullopt},
        {"NOTIFY set MIXER:Lib/Scene 0 12", std::nullopt},             // not an ss command
        {"NOTIFY sscurrent_ex MIXER:Lib/Bank 0 12", std::nullopt},
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene", std::nullopt},          // too few tokens
        {"NOTIFY sscurrent_ex MIXER:Lib/Scene Intro .5 1. +", std::nullopt},   // no number
        {"notify sscurrent_ex MIXER:Lib/Scene 0 12", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_yamaha_line(c.line), c.want) << c.line;
}

TEST(YamahaLines, StreamGivesTheSameReportsHoweverItIsSplit) {
    const std::string stream =
        "OK sscurrent_ex MIXER:Lib/Scene 0 5\r\n"
        "\n   \r\n"
        "NOTIFY set MIXER:Current/Channel/Fader 0 0 -32768\n"
        "NOTIFY sscurrent_ex MIXER:Lib/Scene 0 12 \"Caf\xE9\"\n"
        "NOTIFY sscurrent_ex MIXER:Lib/Scene 0 14 \"Caf\xC3\xA9\"\n"
        "NOTIFY sscurrent_ex MIXER:Lib/Scene 0 13";   // no line feed yet: waits
    FeedResult want;
    // The carriage return is stripped and blank lines leave no entry. The fader line is heard but
    // gives no report, so four entries stand against three reports. The last line, still without
    // its line feed, is in neither list.
    want.heard = {{"OK sscurrent_ex MIXER:Lib/Scene 0 5", std::nullopt},
                  {"NOTIFY set MIXER:Current/Channel/Fader 0 0 -32768", std::nullopt},
                  {"NOTIFY sscurrent_ex MIXER:Lib/Scene 0 12 \"Caf\xEF\xBF\xBD\"", std::nullopt},
                  {"NOTIFY sscurrent_ex MIXER:Lib/Scene 0 14 \"Caf\xC3\xA9\"", std::nullopt}};
    // A byte that is not UTF-8 becomes U+FFFD; a character cut between reads arrives whole.
    want.reports = {{5, std::nullopt}, {12, "Caf\xEF\xBF\xBD"}, {14, "Caf\xC3\xA9"}};
    expect_split_invariant<YamahaParser>(stream, want);
}

TEST(YamahaLines, LongLinesAreCutForTheListAndAnEndlessOneIsDropped) {
    YamahaParser p;
    // The line has 207 characters, and its entry in the list is cut to YAMAHA_SEEN_CHARS.
    auto got = p.feed("NOTIFY " + std::string(200, 'x') + "\n");
    ASSERT_EQ(got.heard.size(), 1u);
    EXPECT_EQ(got.heard[0].addr.size(), YAMAHA_SEEN_CHARS);

    YamahaParser q;
    EXPECT_TRUE(q.feed(std::string(YAMAHA_BUFFER_MAX, 'x')).heard.empty());
    // At the cap the text is kept: its line feed makes it one (long) line.
    EXPECT_EQ(q.feed("\n").heard.size(), 1u);
    // The line feed before this emptied the buffer, so these bytes alone go one past the cap.
    EXPECT_TRUE(q.feed(std::string(YAMAHA_BUFFER_MAX + 1, 'x')).heard.empty());
    // One past it the buffer was emptied: only what follows makes the next line.
    auto after = q.feed("yy\nOK sscurrent_ex MIXER:Lib/Scene 2\n");
    ASSERT_EQ(after.heard.size(), 2u);
    EXPECT_EQ(after.heard[0].addr, "yy");
    // After the overflow the parser works on as normal: the next complete line still yields its
    // report.
    EXPECT_EQ(after.reports, (std::vector<SceneReport>{{2, std::nullopt}}));
}

std::vector<int64_t> indexes_of(const FeedResult& r) {
    std::vector<int64_t> out;
    for (const auto& rep : r.reports) {
        // A program change carries no name, so a report that has one fails the test.
        EXPECT_FALSE(rep.name);
        out.push_back(rep.index);
    }
    return out;
}

TEST(AllenHeathMidi, ProgramChangesWithBankAndRunningStatus) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int64_t> want;
    };
    // The index is bank * 128 + program + 1: bank 1 with program 5 gives 128 + 5 + 1 = 134. Only
    // controller 0 sets the bank, on whichever channel it comes; controllers 7 and 32 do not. The
    // number of data bytes matters for every message type, since a wrong count would shift where
    // running status starts the next message. Real-time bytes such as F8 may fall inside a message
    // without disturbing it, whereas F0 ends running status, so data after F7 is ignored.
    const Case cases[] = {
        {"bank 1, program 5, then 6 by running status", "\xB0\x00\x01\xC0\x05\x06"s, {134, 135}},
        {"program 0 without a bank", "\xC3\x00"s, {1}},
        {"bank select on another channel counts", "\xB5\x00\x02\xC0\x00"s, {257}},
        {"other controllers leave the bank", "\xB0\x07\x64\xB0\x20\x01\xC0\x02"s, {3}},
        {"running control changes", "\xB0\x00\x01\x00\x02\xC0\x00"s, {257}},
        {"real-time bytes inside a message", "\xB0\x00\xF8\x01\xFE\xC0\xF8\x05"s, {134}},
        {"data without status is ignored", "\x05\x06\xC0\x01"s, {2}},
        {"system message ends running status", "\xC0\x01\xF0\x7E\x02\xF7\x03"s, {2}},
        {"a status byte drops pending data", "\xB0\x00\xC0\x04"s, {5}},
        {"note on takes two data bytes", "\x90\x3C\x40\x3C\x00\xC0\x09"s, {10}},
        {"channel pressure takes one", "\xD0\x10\x11\xC0\x00"s, {1}},
        {"a program change after pressure data", "\xD0\x10\xC0\x7F"s, {128}},
    };
    for (const auto& c : cases) {
        // The bank outlasts a single feed, so each row needs a new parser to start from bank 0.
        MidiSceneParser p;
        EXPECT_EQ(indexes_of(p.feed(c.bytes)), c.want) << c.what;
    }
}

TEST(AllenHeathMidi, StreamGivesTheSameReportsHoweverItIsSplit) {
    // Bank 1 with programs 5 and 6 gives 134 and 135. Setting bank 0 on another channel replaces
    // it for program 0, which gives 1. The final 02 comes after a system message has ended running
    // status and gives nothing.
    const std::string stream = "\xF8\xB0\x00\x01\xC0\x05\x06\xFE\x90\x3C\x40\xB1\x00\x00\xC1\x00\xF0\x01\xF7\x02"s;
    FeedResult want;
    want.reports = {{134, std::nullopt}, {135, std::nullopt}, {1, std::nullopt}};
    // There is one entry for each program change; the clock, note and bank messages leave none.
    want.heard = {{"MIDI PC", 134}, {"MIDI PC", 135}, {"MIDI PC", 1}};
    expect_split_invariant<MidiSceneParser>(stream, want);
}

}  // namespace
}  // namespace console
