#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/temp_home.h"

namespace tallyhawk::app {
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
    const ProcessResult result = run_process({"/nonexistent/zentrel-engine", "--engine"}, 10s);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.failure.find("/nonexistent/zentrel-engine"), std::string::npos);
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

TEST(OpenInBrowser, HandsTheAddressToThePlatformOpenerAsOneArgument) {
    testing::TempDir dir;
    const auto record = dir.path() / "opened.txt";
    const auto opener =
        dir.write("xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + record.string() +
                                  ".tmp\" && mv \"" + record.string() + ".tmp\" \"" +
                                  record.string() + "\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    const std::string url = "https://site.test/a b?x=1&y='$(z)'";
    ASSERT_TRUE(open_in_browser(url));
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(testing::read_text(record), "1|" + url);
}

TEST(OpenInBrowser, AMissingOpenerIsReported) {
    testing::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_FALSE(open_in_browser("https://site.test/"));
}

TEST(SelfExecutablePath, NamesThisTestProgram) {
    const std::filesystem::path self = self_executable_path();
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.filename(), "zentrel_tests");
}

}  // namespace
}  // namespace tallyhawk::app
