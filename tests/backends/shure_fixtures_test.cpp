// The documented forms of every Shure family, from the transcripts in
// tests/fixtures/devices/shure: what each unit sends, byte for byte, and what its card must
// show; and that a session asks each family only the keys of its own set.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "backends/record_json.h"
#include "backends/shure_protocol.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/settings_file.h"

namespace backends {
namespace {

const std::filesystem::path FIXTURES = std::filesystem::path(CUELARK_SOURCE_DIR) / "tests/fixtures/devices/shure";

struct Fixture {
    std::string file;
    Json j;
};

std::vector<Fixture> _fixtures() {
    std::vector<Fixture> out;
    for (const auto& e : std::filesystem::directory_iterator(FIXTURES))
        if (e.path().extension() == ".json") {
            auto text = common::read_file(e.path());
            out.push_back({e.path().filename().string(), text ? common::parse_json(*text) : Json()});
        }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    return out;
}

ShureUnit _unit(const std::string& model) {
    ShureUnit u;
    u.rec.ip = "10.0.0.2";
    u.rec.model = model;
    u.rec.device_id = "Shure Device";
    u.rec.online = true;
    return u;
}

// The unit's card after the bytes arrive in reads split at split.
Json _card(const std::string& model, const std::string& bytes, size_t split) {
    ShureUnit u = _unit(model);
    std::string buffer;
    for (auto part : {bytes.substr(0, split), bytes.substr(split)}) {
        append_capped(buffer, ascii_only(part));
        for (const auto& m : cut_messages(buffer)) apply_message(u, m, 100.0);
    }
    return device_json(u.rec)["channels"];
}

TEST(ShureFixtures, EveryTranscriptShowsOnTheCardAsTheDocumentsMeanIt) {
    const auto fixtures = _fixtures();
    ASSERT_GE(fixtures.size(), 5u) << FIXTURES;
    for (const auto& f : fixtures) {
        ASSERT_TRUE(f.j.is_object()) << f.file;
        ASSERT_FALSE(f.j.value("document", "").empty()) << f.file << " names no document";
        const std::string model = f.j["model"].get<std::string>();
        for (const auto& t : f.j["transcripts"]) {
            const std::string what = f.file + ": " + t["what"].get<std::string>();
            const std::string bytes = t["sends"].get<std::string>();
            const Json card = _card(model, bytes, bytes.size());
            for (auto ch = t["card"].begin(); ch != t["card"].end(); ++ch) {
                ASSERT_TRUE(card.contains(ch.key())) << what << ": no channel " << ch.key() << " in " << card;
                for (auto k = ch.value().begin(); k != ch.value().end(); ++k)
                    EXPECT_EQ(card[ch.key()][k.key()], k.value()) << what << ": channel " << ch.key() << " " << k.key();
            }
            if (t.contains("absent")) {
                for (auto ch = t["absent"].begin(); ch != t["absent"].end(); ++ch)
                    for (const auto& k : ch.value()) {
                        EXPECT_FALSE(card[ch.key()].contains(k.get<std::string>())) << what << ": " << k;
                    }
            }
            if (t.contains("channels")) {
                std::vector<std::string> keys;
                for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
                EXPECT_EQ(Json(keys), t["channels"]) << what;
            }
            // Wherever a read ends, the card comes out the same.
            for (size_t split = 0; split < bytes.size(); ++split)
                ASSERT_EQ(_card(model, bytes, split), card) << what << ", split at " << split;
        }
    }
}

// The key of a command: GET MODEL -> MODEL, GET 1 TX_BATT_MINS -> TX_BATT_MINS, with its index.
struct Command {
    std::string key;
    std::optional<int64_t> index;
};

std::vector<Command> _commands(std::string writes) {
    std::vector<Command> out;
    for (const auto& m : cut_messages(writes)) {
        auto w = split_words(m);
        if (w.size() < 2) continue;
        auto index = common::parse_int(w[1]);
        out.push_back(Command{index && w.size() > 2 ? w[2] : w[1], index});
    }
    return out;
}

TEST(ShureFixtures, EachFamilyIsAskedOnlyTheKeysOfItsSet) {
    for (const auto& f : _fixtures()) {
        const std::string model = f.j["model"].get<std::string>();
        std::set<std::string> keys;
        for (const auto& k : f.j["keys"]) keys.insert(k.get<std::string>());
        const bool per_channel = f.j.value("per_channel", false);

        // The unit known by its model, and the same unit first known by a placeholder (asked
        // its identity before it can be known, then its family's keys only).
        for (const bool placeholder : {false, true}) {
            ShureUnit u = _unit(placeholder ? "Shure Receiver (Cached)" : model);
            for (int c : {1, 2}) u.rec.channel_or_add(c, [c] { return default_channel(c); });
            SessionTimer timer(0.0);
            std::string writes = timer.connect_write(poll_inputs(u));
            if (placeholder) {
                EXPECT_EQ(writes, "< GET DEVICE_ID >\r\n< GET MODEL >\r\n");
                writes.clear();
                apply_message(u, "REP MODEL {" + model + "}", 0.5);
            }
            for (double t : {0.5, 1.0, 30.0, 61.0, 200.0})
                for (const auto& w : timer.due_writes(t, poll_inputs(u))) writes += w;
            writes += refresh_write(poll_inputs(u));
            const auto commands = _commands(writes);
            EXPECT_FALSE(commands.empty()) << f.file;
            for (const auto& c : commands) {
                EXPECT_TRUE(keys.contains(c.key)) << f.file << (placeholder ? " (placeholder first)" : "") << " asked " << c.key;
                if (per_channel) {
                    EXPECT_TRUE(c.index && *c.index >= 1) << f.file << " asked " << c.key << " without its channel";
                }
            }
            // The meter rate in the documents' five digits.
            size_t rates = 0, padded = 0;
            for (size_t at = writes.find("METER_RATE "); at != std::string::npos; at = writes.find("METER_RATE ", at + 1)) {
                ++rates;
                if (writes.compare(at, 17, "METER_RATE 00100 ") == 0) ++padded;
            }
            EXPECT_EQ(padded, rates) << f.file << writes;
        }
    }
}

}  // namespace
}  // namespace backends
