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
#include "common/json.h"

namespace backends {
namespace {

namespace fs = std::filesystem;

struct Transcript {
    std::string file;
    Json body;
};

std::vector<Transcript> transcripts(const char* protocol) {
    std::vector<Transcript> out;
    const fs::path dir = fs::path(CUELARK_SOURCE_DIR) / "tests/fixtures/devices/sennheiser" / protocol;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".json") continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        out.push_back({e.path().filename().string(), common::parse_json(text.str())});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    return out;
}

// Every key of want holds its value in got; every key of absent is missing.
void expect_card(const Json& got, const Json& want, const Json& absent, const std::string& where) {
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got.value(key, Json("<missing>")), value) << where << ": " << key;
    for (const auto& key : absent) EXPECT_FALSE(got.contains(key.get<std::string>())) << where << ": " << key;
}

TEST(SennheiserForms, G3AndG4LinesGiveTheirCards) {
    const auto all = transcripts("g3");
    ASSERT_GE(all.size(), 6u);
    for (const auto& t : all) {
        ASSERT_TRUE(t.body.is_object()) << t.file;
        G3Raw raw;
        G3Calibration cal;
        for (const auto& d : t.body["datagrams"]) read_g3_datagram(raw, d.get<std::string>());
        const Json card = channel_json(g3_device("10.0.0.9", raw, cal, 1.0).channels.at(0).second);
        expect_card(card, t.body["card"], t.body.value("absent", Json::array()), t.file + " (" + t.body.value("what", "") + ")");
    }
}

}  // namespace
}  // namespace backends
