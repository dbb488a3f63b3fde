#include "common/subprocess.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"

using common::RunResult;
using common::run_program;
using namespace std::chrono_literals;

TEST(RunProgram, CapturesOutputAndExitStatus) {
    auto r = run_program({"printf", "%s|%s", "a b", "c;d"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "a b|c;d");   // each argument arrives as one word
    auto failed = run_program({"sh", "-c", "echo partial; exit 3"});
    EXPECT_EQ(failed.outcome, RunResult::Outcome::exited);
    EXPECT_EQ(failed.exit_code, 3);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.output, "partial\n");
}

TEST(RunProgram, NoShellReadsTheArguments) {
    support::TempDir dir;
    auto marker = dir.path() / "made";
    // Were a shell involved, the ';' would run touch.
    auto r = run_program({"echo", "x; touch " + marker.string()});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "x; touch " + marker.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProgram, MissingProgramIsNotStarted) {
    auto r = run_program({"cuelark-no-such-tool-here"});
    EXPECT_EQ(r.outcome, RunResult::Outcome::not_started);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(run_program({}).outcome, RunResult::Outcome::not_started);
}

TEST(RunProgram, TimeLimitKillsTheChild) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_program({"sleep", "30"}, {.limit = 200ms});
    EXPECT_EQ(r.outcome, RunResult::Outcome::killed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A child that closed its output and goes on running is also ended by the limit.
    auto quiet = run_program({"sh", "-c", "exec >/dev/null; sleep 30"}, {.limit = 200ms});
    EXPECT_EQ(quiet.outcome, RunResult::Outcome::killed);
}

TEST(RunProgram, OutputIsCutAtTheLimit) {
    auto r = run_program({"head", "-c", "100000", "/dev/zero"}, {.max_output = 1000});
    EXPECT_TRUE(r.ok());   // the rest is read and dropped, so the child is not blocked
    EXPECT_EQ(r.output.size(), 1000u);
}
