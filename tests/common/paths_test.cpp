/*
 * Checks how the per-user folder is chosen for each system, passing the system and the environment
 * in as arguments so that one machine can test them all.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <map>

using common::System;

TEST(UserAppFolder, EachSystemKeepsItsOwnPerUserFolder) {
    struct Case {
        const char* what;
        System system;
        // Holds only the variables the case sets; the real environment is not consulted.
        std::map<std::string, std::string> env;
        const char* want;
    };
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
        // Stands in for getenv: a variable missing from the map reads as an empty string, so unset
        // and empty look the same to user_app_folder.
        auto env = [&c](const char* name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        EXPECT_EQ(common::user_app_folder(c.system, env).string(), c.want) << c.what;
    }
}
