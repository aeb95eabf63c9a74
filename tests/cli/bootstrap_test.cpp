/*
 * Tests the command-line bootstrap: warnings for unknown zone names, log-file setup and level
 * names, creation of the user's directories and their permissions, and the engine command line.
 * The fixture resets logging before and after each test, so each one starts with logging
 * unconfigured and earlier handlers do not leak between tests.
 */
#include "tallyhawk/cli/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::cli {
namespace {

using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;

class BootstrapTest : public ::testing::Test {
  protected:
    void SetUp() override { utils::reset_logging_for_tests(); }
    void TearDown() override { utils::reset_logging_for_tests(); }
};

TEST_F(BootstrapTest, InitTimezoneWarnsOnlyAboutUnknownNames) {
    std::ostringstream err;
    // With logging unconfigured, warnings go to the redirected stream, so `err` captures exactly
    // what is printed.
    const utils::ScopedUnconfiguredStream redirect(err);
    for (const char* known : {"Europe/Warsaw", "UTC", "America/New_York"}) {
        init_timezone(known);
    }
    // Known names, "UTC" among them, must print nothing.
    EXPECT_EQ(err.str(), "");
    init_timezone("Mars/Phobos");
    EXPECT_EQ(err.str(), "Unknown timezone 'Mars/Phobos', using UTC\n");
}

TEST_F(BootstrapTest, SetupLoggingReadsTheLevelNameAndAppends) {
    TempDir dir;
    const auto file = dir.write("run.log", "earlier line\n");
    setup_logging("warning", file, true);
    utils::logger("tallyhawk.test").info("dropped");
    utils::logger("tallyhawk.test").warning("kept");
    const std::string text = read_text(file);
    // The earlier line must still open the file, so the log is added to rather than replaced.
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find(" - tallyhawk.test - WARNING - kept\n"), std::string::npos);
}

TEST_F(BootstrapTest, UnknownLevelNameMeansInfo) {
    TempDir dir;
    const auto file = dir.path() / "run.log";
    // An unrecognised level name falls back to INFO: debug is dropped and info is kept.
    setup_logging("chatty", file, true);
    utils::logger("tallyhawk.test").debug("dropped");
    utils::logger("tallyhawk.test").info("kept");
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find(" - INFO - kept"), std::string::npos);
}

TEST(EnsureDirectories, CreatesItsTwoAndLeavesExistingOnes) {
    TempDir home;
    // A file placed in the cache beforehand must survive the call.
    const auto kept = home.write(".tallyhawk/cache/keep.txt", "x");
    ensure_directories(home.path());
    for (const char* dir : {".tallyhawk", ".tallyhawk/cache"}) {
        EXPECT_TRUE(std::filesystem::is_directory(home.path() / dir)) << dir;
    }
    // Only .tallyhawk and its cache folder are created.
    for (const char* dir : {".tallyhawk/logs", ".tallyhawk/reports"}) {
        EXPECT_FALSE(std::filesystem::exists(home.path() / dir)) << dir;
    }
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST(EnsureDirectories, NewDirectoriesAreTheUsersAlone) {
    TempDir home;
    // With umask 0, the mode bits checked below come from ensure_directories alone.
    const mode_t previous = ::umask(0);
    ensure_directories(home.path());
    ::umask(previous);
    for (const char* dir : {".tallyhawk", ".tallyhawk/cache"}) {
        struct stat info {};
        ASSERT_EQ(::stat((home.path() / dir).c_str(), &info), 0) << dir;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
    }
}

TEST(EngineCommand, IsThisExecutableWithTheEngineFlag) {
    const auto cmd = engine_cmd();
    ASSERT_EQ(cmd.size(), 2u);
    // The first element must be an existing path, and the second the "--engine" flag.
    EXPECT_TRUE(std::filesystem::exists(cmd[0])) << cmd[0];
    EXPECT_EQ(cmd[1], "--engine");
}

}  // namespace
}  // namespace tallyhawk::cli
