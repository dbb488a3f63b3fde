// The followers against what real consoles send, from the fixtures in
// tests/fixtures/devices/consoles (written from the makers' documented forms).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "console/discovery.h"
#include "console/follower.h"

namespace console {
namespace {

using namespace std::string_literals;

const std::filesystem::path FIXTURES = std::filesystem::path(CUELARK_SOURCE_DIR) / "tests/fixtures/devices/consoles";

std::string fixture_text(const std::string& name) {
    std::ifstream in(FIXTURES / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// One datagram per line in hex; "#" lines are comments.
std::vector<std::string> datagrams(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream lines(fixture_text(name));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::string bytes;
        std::istringstream hex(line);
        for (std::string pair; hex >> pair;) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
        out.push_back(bytes);
    }
    return out;
}

std::vector<OscMessage> messages_of(const std::string& name) {
    std::vector<OscMessage> out;
    for (const auto& d : datagrams(name)) {
        auto packet = decode_osc_packet(d);
        EXPECT_TRUE(packet) << name;
        if (packet) out.insert(out.end(), packet->begin(), packet->end());
    }
    return out;
}

// Scenes 1 to 200 exist unless told otherwise; records what the followers asked.
struct Store {
    std::map<int64_t, std::string> scenes;
    std::vector<int64_t> recalled;
    std::vector<std::pair<int64_t, std::optional<std::string>>> stored;
    explicit Store(bool full = true) {
        if (full)
            for (int64_t n = 1; n <= 200; ++n) scenes[n] = "S";
    }
    SceneActions actions() {
        return {
            [] { return true; },
            [this](int64_t n) { return scenes.count(n) > 0; },
            [this](int64_t n) {
                recalled.push_back(n);
                return 200;
            },
            [this](int64_t n, const std::optional<std::string>& name) {
                stored.emplace_back(n, name);
                scenes[n] = console_scene_name(n, name);
                return true;
            },
        };
    }
};

// The messages through a polling X32 follower that has asked for the mode; the console
// answers name queries with the names among the messages.
void follow_osc(const std::vector<OscMessage>& messages, Store& store, bool lockstep = false) {
    ConsoleSettings s;
    s.osc = true;
    s.addr = "10.0.0.5";
    s.store = lockstep;
    OscFollowerCore core(s, 0.0);
    FollowerReport report;
    core.start_poll(std::nullopt, report);
    core.due_sends(0.0);
    auto names = [&](int64_t index) -> std::optional<std::string> {
        for (const auto& m : messages)
            if (auto name = query_answer(m, scene_name_address(index))) return name;
        return std::nullopt;
    };
    double t = 0;
    for (const auto& m : messages) {
        t += 0.1;
        core.on_message(m, {t, 1000 + t}, store.actions(), names, report);
    }
}

TEST(X32Forms, APositionIsASceneOnlyInSceneMode) {
    const auto scene_mode = messages_of("x32_scene_mode.hex");
    ASSERT_EQ(scene_mode.size(), 3u);
    EXPECT_EQ(scene_mode[2], (OscMessage{"/-show/showfile/scene/004/name", {"Caf\xC3\xA9"s}}));
    Store store;
    follow_osc(scene_mode, store);
    EXPECT_EQ(store.recalled, (std::vector<int64_t>{5}));
    Store empty(false);
    follow_osc(scene_mode, empty, true);   // lockstep: created under the console's UTF-8 name
    EXPECT_EQ(empty.stored, (std::vector<std::pair<int64_t, std::optional<std::string>>>{{5, "Caf\xC3\xA9"}}));
    EXPECT_EQ(empty.scenes[5], "Caf\xC3\xA9");

    Store cues;
    follow_osc(messages_of("x32_cue_mode.hex"), cues, true);   // cue and snippet positions
    EXPECT_TRUE(cues.recalled.empty());
    EXPECT_TRUE(cues.stored.empty());
}

TEST(X32Forms, BundlesAreOpenedInPlace) {
    const auto messages = messages_of("x32_bundle.hex");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], (OscMessage{"/-prefs/show_control", {int32_t{1}}}));
    EXPECT_EQ(messages[1], (OscMessage{"/-show/prepos/current", {int32_t{7}}}));
    EXPECT_EQ(messages[2], (OscMessage{"/-show/showfile/scene/007/name", {"Caf\xC3\xA9"s}}));
    EXPECT_EQ(messages[3], (OscMessage{"/-show/showfile/scene/008/name", {"Caf\xEF\xBF\xBD"s}}));
    Store store(false);
    follow_osc(messages, store, true);
    EXPECT_EQ(store.scenes[8], "Caf\xC3\xA9");
}

// Each Yamaha fixture's lines in reads of 7 bytes through a follower of bank A or B.
std::vector<int64_t> yamaha_recalls(const std::string& name, char bank, std::vector<SceneReport>* reports = nullptr) {
    ConsoleSettings s;
    s.family = "yamaha";
    s.bank = bank;
    TcpFollowerCore core(s);
    TcpParser parser(Transport::yamaha);
    Store store;
    FollowerReport report;
    const std::string text = fixture_text(name);
    for (size_t at = 0; at < text.size(); at += 7) {
        auto fed = core.on_bytes(parser, std::string_view(text).substr(at, 7), 1.0, store.actions(), report);
        if (reports) reports->insert(reports->end(), fed.reports.begin(), fed.reports.end());
    }
    return store.recalled;
}

TEST(YamahaForms, EveryModelsReportsRecallTheSceneItShows) {
    struct Case {
        const char* fixture;
        char bank;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        // A store (ssupdate_ex 40) is no recall; "40 unmodified" after it is.
        {"yamaha_cl.txt", 'A', {5, 12, 40}},
        {"yamaha_cl.txt", 'B', {5, 12, 40}},   // a CL has no banks: the setting does not matter
        {"yamaha_tf.txt", 'A', {30, 31, 2}},
        {"yamaha_tf.txt", 'B', {12, 13}},
        // "8.10" was inserted after 8: scene 8 again, not recalled twice.
        {"yamaha_rivage.txt", 'A', {8, 9, 112}},
    };
    for (const auto& c : cases) EXPECT_EQ(yamaha_recalls(c.fixture, c.bank), c.want) << c.fixture << " " << c.bank;

    std::vector<SceneReport> reports;
    yamaha_recalls("yamaha_cl.txt", 'A', &reports);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[2], (SceneReport{12, std::nullopt, std::nullopt, true}));   // a state, not a name
    EXPECT_EQ(reports[3], (SceneReport{40, std::nullopt, std::nullopt, false}));
}

}  // namespace
}  // namespace console
