#include <gtest/gtest.h>

#include <filesystem>

#include "common/settings_file.h"
#include "support/temp_dir.h"

using namespace common;
namespace fs = std::filesystem;

TEST(SettingsFile, WritesCompactJsonThroughATemporaryFile) {
    support::TempDir dir;
    fs::path file = dir.path() / "sub" / "view.json";   // the folder is made when missing
    Json v = Json::object();
    v["size"] = "m";
    v["name"] = "Caf\xc3\xa9";
    ASSERT_TRUE(write_settings(file, v));
    EXPECT_EQ(*read_file(file), R"({"size": "m", "name": "Caf\u00e9"})");
    EXPECT_FALSE(fs::exists(dir.path() / "sub" / "view.json.tmp"));
    EXPECT_EQ(read_settings(file), v);
}

TEST(SettingsFile, AFailedWriteLeavesTheOldFile) {
    support::TempDir dir;
    fs::path file = dir.path() / "labels.json";
    ASSERT_TRUE(write_settings(file, Json{{"a", 1}}));
    fs::create_directory(dir.path() / "labels.json.tmp");   // the temporary name is blocked
    EXPECT_FALSE(write_settings(file, Json{{"a", 2}}));
    EXPECT_EQ(read_settings(file), (Json{{"a", 1}}));
}

TEST(SettingsFile, EveryTruncationReadsAsDataOrDefaults) {
    support::TempDir dir;
    fs::path file = dir.path() / "thresholds.json";
    const std::string full = R"({"rf": 30, "clip": 90, "batt": 1, "backup_dbm": -85})";
    for (size_t n = 0; n <= full.size(); ++n) {
        support::write_text(file, full.substr(0, n));
        Json defaults = {{"rf", 25}, {"clip", 95}, {"batt", 2}, {"backup_dbm", -80}};
        Json loaded = read_settings(file);
        copy_known_keys(defaults, loaded);
        if (n == full.size()) EXPECT_EQ(defaults["rf"], 30);
        else EXPECT_EQ(defaults["rf"], 25) << n;
    }
    EXPECT_TRUE(read_settings(dir.path() / "missing.json").is_discarded());
}

TEST(CopyKnownKeys, KeepsDefaultsForKeysTheFileLacks) {
    Json defaults = {{"on", true}, {"name", ""}};
    EXPECT_TRUE(copy_known_keys(defaults, Json{{"name", "FOH"}, {"extra", 1}}));
    EXPECT_EQ(defaults, (Json{{"on", true}, {"name", "FOH"}}));
    EXPECT_FALSE(copy_known_keys(defaults, Json::array({1})));
    EXPECT_EQ(defaults["name"], "FOH");
}
