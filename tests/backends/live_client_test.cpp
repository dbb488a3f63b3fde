/*
 * Checks where the list of Shure addresses comes from and where the device cache is placed. The
 * tests write .env files into temporary folders and change environment variables through
 * ScopedEnv, which restores them at the end of its scope, so one test's settings do not reach the
 * next.
 */
#include "backends/live_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace backends {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        // Copied, because a later setenv may invalidate the pointer that getenv returned.
        if (old) old_ = old;
        // A null value removes the variable for the length of the scope.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LiveClientConfig, EnvFileLaterLineWins) {
    support::TempDir dir;
    support::write_text(dir.path() / ".env", "OTHER=1\n  SHURE_IPS=10.0.0.1\r\n# SHURE_IPS=no\nSHURE_IPS=10.0.0.2, 10.0.0.3=x \n");
    // The value runs from the first equals sign to the end of the line, so the later =x stays part
    // of it, and the space at the end is trimmed.
    EXPECT_EQ(shure_ips_from_env_file(dir.path() / ".env"), "10.0.0.2, 10.0.0.3=x");
    EXPECT_EQ(shure_ips_from_env_file(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(split_shure_ips(" 10.0.0.2, ,10.0.0.3-5 ,"), (std::vector<std::string>{"10.0.0.2", "10.0.0.3-5"}));
    EXPECT_TRUE(split_shure_ips("").empty());
}

TEST(LiveClientConfig, EnvironmentThenProgramFolderThenDashboardFolder) {
    support::TempDir program, dashboard;
    support::write_text(dashboard.path() / ".env", "SHURE_IPS=10.0.0.9\n");
    ScopedEnv dash("TALLYDECK_DASHBOARD_DIR", dashboard.path().c_str());
    {
        ScopedEnv ips("SHURE_IPS", "10.0.0.1,10.0.0.2");
        EXPECT_EQ(configured_shure_ips(program.path()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    }
    // A variable of blanks counts as not set. The program folder has no .env yet, so the dashboard
    // folder answers.
    ScopedEnv ips("SHURE_IPS", "  ");
    EXPECT_EQ(configured_shure_ips(program.path()), std::vector<std::string>{"10.0.0.9"});
    support::write_text(program.path() / ".env", "SHURE_IPS=\n");   // empty: the search goes on
    EXPECT_EQ(configured_shure_ips(program.path()), std::vector<std::string>{"10.0.0.9"});
    // Once the program folder names an address, it wins over the dashboard folder.
    support::write_text(program.path() / ".env", "SHURE_IPS=10.0.0.5\n");
    EXPECT_EQ(configured_shure_ips(program.path()), std::vector<std::string>{"10.0.0.5"});
}

TEST(LiveClientConfig, CacheSitsBesideADevelopmentProgram) {
    common::Folders f;
    f.program = "/opt/x/bin";
    f.data = "/elsewhere";
    EXPECT_EQ(shure_cache_path(f), std::filesystem::path("/opt/x/bin/devices_cache.json"));
}

}  // namespace
}  // namespace backends
