#include "tallyhawk/utils/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/temp_home.h"

namespace tallyhawk::utils {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
    const ProcessResult result = run_process(
        {"/bin/sh", "-c", "printf 'out %s' \"$0\"; printf 'err' >&2; exit 3", "arg"}, 10s);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "out arg");
    EXPECT_EQ(result.err, "err");
    EXPECT_EQ(result.exit_code, 3);
}

TEST(RunProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    const ProcessResult result = run_process({"printf", "%s|", "a b", "$(echo no)", "'q'"}, 10s);
    EXPECT_EQ(result.out, "a b|$(echo no)|'q'|");
}

TEST(RunProcess, ReadsLargeOutputOnBothStreams) {
    // More than a pipe holds on both streams at once: the reader must drain them together.
    const ProcessResult result = run_process(
        {"/bin/sh", "-c", "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2"}, 10s);
    EXPECT_EQ(result.out.size(), 200000u);
    EXPECT_EQ(result.err.size(), 200000u);
    EXPECT_FALSE(result.timed_out);
}

TEST(RunProcess, AProgramThatCannotStartIsReported) {
    const ProcessResult result = run_process({"/nonexistent/tallyhawk-engine", "--engine"}, 10s);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.failure.find("/nonexistent/tallyhawk-engine"), std::string::npos);
    EXPECT_FALSE(run_process({}, 10s).started);
}

TEST(RunProcess, AChildPastItsLimitIsStopped) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result =
        run_process({"/bin/sh", "-c", "echo started; exec sleep 30"}, 300ms);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.out, "started\n");
    EXPECT_NE(result.failure.find("did not finish within 300 ms"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, WithoutALimitTheChildIsWaitedFor) {
    const ProcessResult result = run_process({"/bin/sh", "-c", "sleep 0.3; echo done"});
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "done\n");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(StartProcess, StartsTheChildAndReportsOneThatCannotStart) {
    tallyhawk::testing::TempDir dir;
    const auto record = dir.path() / "ran.txt";
    ASSERT_TRUE(
        start_process({"/bin/sh", "-c", "printf '%s' \"$0\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"",
                       "a b", record.string()}));
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(tallyhawk::testing::read_text(record), "a b");
    EXPECT_FALSE(start_process({"/nonexistent/tallyhawk-opener"}));
    EXPECT_FALSE(start_process({}));
}

}  // namespace
}  // namespace tallyhawk::utils
