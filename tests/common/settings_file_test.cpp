#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/setting.h"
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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "sub"), fs::directory_iterator()), 1);
    EXPECT_EQ(read_settings(file), v);
}

// Whole files of every size, and files that tell no size (the kernel's tables under /proc).
TEST(SettingsFile, ReadFileReadsEveryByte) {
    support::TempDir dir;
    for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{16385}, size_t{1'000'003}}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 253);
        fs::path file = dir.path() / ("f" + std::to_string(size));
        support::write_text(file, bytes);
        EXPECT_EQ(read_file(file), bytes) << size;
    }
    auto status = read_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("VmRSS:"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() / "missing"), std::nullopt);
}

// A write that fails half way (the file-size limit stops it) leaves the old file and no
// temporary behind.
TEST(SettingsFile, AFailedWriteLeavesTheOldFile) {
    support::TempDir dir;
    fs::path file = dir.path() / "labels.json";
    ASSERT_TRUE(write_settings(file, Json{{"a", 1}}));
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    bool written = write_settings(file, Json{{"a", std::string(64, 'x')}});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    // The failure names the file and the system's reason, for the route that asked.
    EXPECT_EQ(last_write_failure().file, file);
    EXPECT_EQ(last_write_failure().error, std::errc::file_too_large);
    EXPECT_EQ(read_settings(file), (Json{{"a", 1}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    fs::path inside_a_file = dir.path() / "labels.json" / "x.json";   // no folder can be made
    EXPECT_FALSE(write_settings(inside_a_file, Json::object()));
    try {
        keep_settings(inside_a_file, Json::object());
        ADD_FAILURE() << "keep_settings returned";
    } catch (const WriteError& e) {
        EXPECT_EQ(e.file(), inside_a_file);
        EXPECT_EQ(e.error(), std::errc::not_a_directory);
        EXPECT_FALSE(e.disk_full());
        EXPECT_EQ(std::string(e.what()), "x.json could not be written (" + e.error().message() + ")");
    }
    EXPECT_TRUE(WriteError({file, std::make_error_code(std::errc::no_space_on_device)}).disk_full());
}

// A file that is there but does not read whole is moved aside under its name and the time, so
// the next write keeps the old bytes beside the new file; a missing file is only the defaults.
TEST(SettingsFile, ADamagedFileIsSetAsideBesideTheNewOne) {
    support::TempDir dir;
    fs::path file = dir.path() / "labels.json";
    const size_t listed_before = set_aside_files().size();
    EXPECT_TRUE(read_settings(file).is_discarded());
    EXPECT_EQ(set_aside_files().size(), listed_before);

    for (const std::string truncated : {R"({"10.0.0.1:1": "An)", ""}) {
        support::write_text(file, truncated);
        EXPECT_TRUE(read_settings(file).is_discarded());
        EXPECT_FALSE(fs::exists(file));
    }
    ASSERT_TRUE(write_settings(file, Json{{"10.0.0.1:1", "Ben"}}));

    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path() != file) kept.push_back(e.path().filename().string());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 2u);
    // "labels.corrupt-YYYYmmdd-HHMMSS.json", the second of one second with "-2"
    const std::regex name(R"(labels\.corrupt-\d{8}-\d{6}(-2)?\.json)");
    for (const auto& k : kept) EXPECT_TRUE(std::regex_match(k, name)) << k;
    auto listed = set_aside_files();
    ASSERT_EQ(listed.size(), listed_before + 2);
    EXPECT_EQ(listed.back().file, file);
    std::set<std::string> contents;
    for (const auto& k : kept) contents.insert(*read_file(dir.path() / k));
    EXPECT_EQ(contents, (std::set<std::string>{R"({"10.0.0.1:1": "An)", ""}));
    EXPECT_EQ(read_settings(file), (Json{{"10.0.0.1:1", "Ben"}}));
}

// Threads saving one file at once: every read in between, and the end, is one whole value.
TEST(SettingsFile, ConcurrentWritersNeverLeaveAPartialFile) {
    support::TempDir dir;
    fs::path file = dir.path() / "thresholds.json";
    ASSERT_TRUE(write_settings(file, Json{{"rf", -1}, {"pad", ""}}));
    std::atomic<bool> writing{true};
    std::atomic<int> partial{0};
    std::jthread reader([&] {
        while (writing)
            if (!read_settings(file).is_object()) ++partial;
    });
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < 6; ++t)
            writers.emplace_back([&, t] {
                // values of different lengths, so a mixed file cannot pass as a whole one
                for (int i = 0; i < 150; ++i) write_settings(file, Json{{"rf", t * 1000 + i}, {"pad", std::string(static_cast<size_t>(t * 40 + i % 7), 'p')}});
            });
    }
    writing = false;
    reader.join();
    EXPECT_EQ(partial, 0);
    Json last = read_settings(file);
    ASSERT_TRUE(last.is_object());
    int rf = last["rf"].get<int>();
    EXPECT_EQ(last["pad"].get<std::string>().size(), static_cast<size_t>((rf / 1000) * 40 + (rf % 1000) % 7));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);   // no temporary left
}

// What a killed run left beside a file: the older single ".tmp", and temporaries of processes
// that are gone (one with this process's own pid, as after a restart that got the same pid).
// The next write succeeds and sweeps them; a temporary of a live process is left alone.
TEST(SettingsFile, StaleTemporariesNeitherBlockNorStay) {
    support::TempDir dir;
    fs::path file = dir.path() / "location.json";
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string base = file.string() + ".tmp";
    const std::vector<std::string> stale = {base, base + "-" + std::to_string(::getpid()) + "-1",
                                            base + "-" + std::to_string(::getpid()) + "-2",
                                            base + "-" + std::to_string(gone) + "-7"};
    for (const auto& s : stale) support::write_text(s, "{\"zip\": \"half");
    const std::string live = base + "-1-3";   // pid 1 outlives the test
    support::write_text(live, "{");
    support::write_text(dir.path() / "labels.json.tmp", "{");   // another file's: not this one's to sweep

    ASSERT_TRUE(write_settings(file, Json{{"zip", "10001"}}));
    EXPECT_EQ(read_settings(file), (Json{{"zip", "10001"}}));
    for (const auto& s : stale) EXPECT_FALSE(fs::exists(s)) << s;
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(dir.path() / "labels.json.tmp"));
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

// A record whose file cannot be written keeps what the file holds.
TEST(Setting, AFailedSaveTakesTheChangeBack) {
    bool writable = true;
    Setting<int> rf(25, {}, [&](const int&) { return writable; });
    EXPECT_TRUE(rf.set(30));
    writable = false;
    EXPECT_FALSE(rf.set(40));
    EXPECT_EQ(rf.get(), 30);
    bool saved = true;
    EXPECT_EQ(rf.update([](int& v) { v = 50; return true; }, &saved), 30);
    EXPECT_FALSE(saved);
    EXPECT_EQ(rf.get(), 30);
    writable = true;
    EXPECT_EQ(rf.update([](int& v) { v = 50; return true; }, &saved), 50);
    EXPECT_TRUE(saved);
}

TEST(CopyKnownKeys, KeepsDefaultsForKeysTheFileLacks) {
    Json defaults = {{"on", true}, {"name", ""}};
    EXPECT_TRUE(copy_known_keys(defaults, Json{{"name", "FOH"}, {"extra", 1}}));
    EXPECT_EQ(defaults, (Json{{"on", true}, {"name", "FOH"}}));
    EXPECT_FALSE(copy_known_keys(defaults, Json::array({1})));
    EXPECT_EQ(defaults["name"], "FOH");
}
