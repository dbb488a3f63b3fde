/*
 * Checks which per-user folder is chosen for each system, and that a data folder has one holder at
 * a time. The system and its variables are passed in, so the rows for all systems run on any host.
 * The lock test works on real files in a temporary folder.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "common/settings_file.h"
#include "support/temp_dir.h"

using common::System;

TEST(UserAppFolder, EachSystemKeepsItsOwnPerUserFolder) {
    struct Case {
        const char* what;
        System system;
        std::map<std::string, std::string> env;
        const char* want;
    };
    // Some rows also set variables of another system, so that reading the wrong one shows: macOS
    // gets XDG_DATA_HOME=/x and must still stay under HOME.
    const Case cases[] = {
        {"Linux without XDG_DATA_HOME", System::linux_desktop, {{"HOME", "/home/fo"}}, "/home/fo/.local/share/Vantleworks"},
        {"Linux with XDG_DATA_HOME", System::linux_desktop, {{"HOME", "/home/fo"}, {"XDG_DATA_HOME", "/data/fo"}},
         "/data/fo/Vantleworks"},
        {"a relative XDG_DATA_HOME is ignored", System::linux_desktop,
         {{"HOME", "/home/fo"}, {"XDG_DATA_HOME", "rel/dir"}}, "/home/fo/.local/share/Vantleworks"},
        {"macOS", System::macos, {{"HOME", "/Users/fo"}, {"XDG_DATA_HOME", "/x"}},
         "/Users/fo/Library/Application Support/Vantleworks"},
        {"Windows", System::windows, {{"HOME", "/home/fo"}, {"APPDATA", "/roaming"}}, "/roaming/Vantleworks"},
        {"Windows without APPDATA", System::windows, {{"HOME", "/home/fo"}}, "/home/fo/Vantleworks"},
    };
    for (const auto& c : cases) {
        // Stands in for the environment. An unset variable comes back as an empty string, so the
        // code under test sees unset and empty alike.
        auto env = [&c](const char* name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        EXPECT_EQ(common::user_app_folder(c.system, env).string(), c.want) << c.what;
    }
}

// One copy per data folder: a second taker is told who holds it; the folder is free again
// once the holder lets go, and a folder that cannot be written is named.
TEST(DataFolderLock, OneHolderAtATime) {
    support::TempDir dir;
    std::string error;
    auto first = common::DataFolderLock::take(dir.path() / "data", error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(common::read_file(dir.path() / "data" / common::DATA_LOCK_FILE), std::to_string(::getpid()) + "\n");

    // The second taker is this same process, so the lock must also hold between two takers within
    // one process.
    EXPECT_FALSE(common::DataFolderLock::take(dir.path() / "data", error));
    EXPECT_NE(error.find("in use by another copy of Cuelark (process " + std::to_string(::getpid()) + ")"), std::string::npos)
        << error;
    EXPECT_NE(error.find((dir.path() / "data").string()), std::string::npos);

    first.reset();
    EXPECT_TRUE(common::DataFolderLock::take(dir.path() / "data", error)) << error;

    // A plain file where a folder is needed makes the take fail even for root, whom permission
    // bits would not stop.
    support::write_text(dir.path() / "file", "");
    EXPECT_FALSE(common::DataFolderLock::take(dir.path() / "file" / "data", error));
    // rfind from position 0 tests for a prefix; the system's reason after the bracket is left
    // open.
    EXPECT_EQ(error.rfind("the data folder " + (dir.path() / "file" / "data").string() + " cannot be written (", 0), 0u) << error;
}
