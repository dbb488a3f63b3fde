// Transcripts of what real Sennheiser receivers send, in the forms their makers document (and
// the older forms still seen), each with the card it must give: tests/fixtures/devices/sennheiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "backends/record_json.h"
#include "backends/sennheiser_g3_protocol.h"
#include "backends/sennheiser_protocol.h"
#include "common/json.h"
#include "common/text.h"

namespace backends {
namespace {

namespace fs = std::filesystem;

// One fixture: the file name serves to label failures, the body holds both the input and the
// expected card.
struct Transcript {
    std::string file;
    Json body;
};

std::vector<Transcript> transcripts(const char* protocol) {
    std::vector<Transcript> out;
    // The path starts at the source directory fixed at build time, so the working directory of the
    // test run does not matter.
    const fs::path dir = fs::path(CUELARK_SOURCE_DIR) / "tests/fixtures/devices/sennheiser" / protocol;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".json") continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        out.push_back({e.path().filename().string(), common::parse_json(text.str())});
    }
    // Directory iteration has no set order; sorting by name makes the runs repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    return out;
}

// Every key of want holds its value in got; every key of absent is missing.
void expect_card(const Json& got, const Json& want, const Json& absent, const std::string& where) {
    // A key that is not there compares as the text "<missing>", so the failure names it and the
    // remaining keys are still checked.
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got.value(key, Json("<missing>")), value) << where << ": " << key;
    for (const auto& key : absent) EXPECT_FALSE(got.contains(key.get<std::string>())) << where << ": " << key;
}

TEST(SennheiserForms, G3AndG4LinesGiveTheirCards) {
    const auto all = transcripts("g3");
    // Without a minimum, an empty folder would let the loop below pass with nothing checked.
    ASSERT_GE(all.size(), 6u);
    for (const auto& t : all) {
        ASSERT_TRUE(t.body.is_object()) << t.file;
        G3Raw raw;
        // Fresh for each transcript, since the calibration keeps peaks that would otherwise carry
        // over to the next receiver.
        G3Calibration cal;
        for (const auto& d : t.body["datagrams"]) read_g3_datagram(raw, d.get<std::string>());
        const Json card = channel_json(g3_device("10.0.0.9", raw, cal, 1.0).channels.at(0).second);
        expect_card(card, t.body["card"], t.body.value("absent", Json::array()), t.file + " (" + t.body.value("what", "") + ")");
    }
}

std::vector<std::string> path_of(const Json& j) { return j.get<std::vector<std::string>>(); }

bool asks(const std::vector<Ssc1Address>& asked, const std::vector<std::string>& path) {
    return std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.path == path; });
}

// True when an address lies at or below the prefix: ["rx3"] covers ["rx3", "name"]. The size is
// tested first because std::equal would otherwise read past the end of a shorter path.
bool asks_under(const std::vector<Ssc1Address>& asked, const std::vector<std::string>& prefix) {
    return std::any_of(asked.begin(), asked.end(), [&](const auto& a) {
        return a.path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), a.path.begin());
    });
}

// Each transcript is what one receiver answered to the polls of one connection, in order: the
// connection learns from the errors, folds every tree and asks and subscribes what is left.
TEST(SennheiserForms, SscV1TreesOfEachModelGiveTheirCards) {
    const auto all = transcripts("ssc1");
    ASSERT_GE(all.size(), 5u);
    for (const auto& t : all) {
        ASSERT_TRUE(t.body.is_object()) << t.file;
        const std::string where = t.file + " (" + t.body.value("what", "") + ")";
        // Starts with every known address and shrinks as errors come in; the list is shared by the
        // folds, the poll and the subscription below.
        std::vector<Ssc1Address> asked = ssc1_known_addresses();
        Device d;
        std::map<int, std::optional<double>> audio;
        double now = 10;
        for (const auto& answer : t.body["answers"]) {
            for (const auto& line : ssc1_lines(common::trim(answer.get<std::string>()))) {
                Json tree = common::parse_json(line);
                ASSERT_FALSE(tree.is_discarded()) << where << ": " << line;
                // Errors are taken out before the fold, because the fold is given the list and
                // keeps cards by what is still asked.
                ssc1_forget(asked, ssc1_error_paths(tree));
                // The clock moves half a second per tree, and the audio state is kept across the
                // trees of a transcript, as on a live connection.
                fold_ssc1_tree(d, tree, asked, audio, now += 0.5);
            }
        }
        std::vector<int> numbers;
        for (const auto& [n, ch] : d.channels) numbers.push_back(n);
        // Compared as lists, so the order of the channels counts as well as their numbers.
        EXPECT_EQ(Json(numbers), t.body["channels"]) << where;
        EXPECT_TRUE(d.online) << where;
        for (const auto& [n, want] : t.body["cards"].items()) {
            const Channel* ch = d.channel(std::stoi(n));
            ASSERT_TRUE(ch) << where << ": channel " << n;
            // Here the absent keys are grouped by channel number, unlike the G3 transcripts, which
            // hold one plain list.
            expect_card(channel_json(*ch), want, t.body.value("absent", Json::object()).value(n, Json::array()), where + " ch " + n);
        }
        // The first list is matched by prefix, so a whole branch must be gone; the second needs
        // the exact address to remain.
        for (const auto& p : t.body.value("asks_no_more", Json::array())) EXPECT_FALSE(asks_under(asked, path_of(p))) << where << ": " << p;
        for (const auto& p : t.body.value("still_asks", Json::array())) EXPECT_TRUE(asks(asked, path_of(p))) << where << ": " << p;
        // The poll and the subscription carry exactly what is still asked.
        const Json poll = common::parse_json(ssc1_poll(asked));
        for (const auto& p : t.body.value("asks_no_more", Json::array())) {
            const auto path = path_of(p);
            // Built key by key, so a key holding a slash would still count as one step.
            Json::json_pointer ptr;
            for (const auto& k : path) ptr /= k;
            EXPECT_FALSE(poll.contains(ptr)) << where << ": " << p;
        }
        const Json element = common::parse_json(ssc1_subscribe(asked))["osc"]["state"]["subscribe"][0];
        for (const auto& p : t.body.value("subscribes", Json::array())) {
            Json::json_pointer ptr;
            for (const auto& k : path_of(p)) ptr /= k;
            // The leaves are null, so only the presence of the path can be tested, not its value.
            EXPECT_TRUE(element.contains(ptr)) << where << ": " << p << " in " << element.dump();
        }
    }
}

}  // namespace
}  // namespace backends
