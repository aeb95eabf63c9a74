#include "tallyhawk/utils/logging.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/utils/error_handling.h"

namespace tallyhawk::utils {
namespace {

using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;

class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_logging_for_tests(); }
    void TearDown() override { reset_logging_for_tests(); }
};

TEST_F(LoggingTest, BeforeConfigurationOnlyWarningsReachTheStreamAsBareMessages) {
    std::ostringstream err;
    ScopedUnconfiguredStream redirect(err);
    const Logger log("tallyhawk.test");
    log.info("quiet");
    log.warning("loud");
    log.error("broken", "Trace: detail");
    EXPECT_EQ(err.str(), "loud\nbroken\nTrace: detail\n");
}

TEST_F(LoggingTest, ConfiguredOnceAndWritesTheLineFormatToTheFile) {
    TempDir dir;
    const auto first = dir.path() / "first.log";
    const auto second = dir.path() / "second.log";
    EXPECT_TRUE(configure_logging({LogLevel::debug, first, false}));
    EXPECT_FALSE(configure_logging({LogLevel::error, second, false}));
    Logger("tallyhawk.data.reader").debug("hello");
    const std::string text = read_text(first);
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - tallyhawk\.data\.reader - DEBUG - hello\n)")))
        << text;
    EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(LoggingTest, ReportErrorLogsUnderTheComponentAndNeverThrows) {
    TempDir dir;
    const auto file = dir.path() / "log";
    configure_logging({LogLevel::info, file, false});
    report_file_error(std::runtime_error("boom"), "/tmp/x.jsonl");
    report_error(std::runtime_error("mild"), "data_manager", "access_error", Json::object(), {},
                 ErrorLevel::info);
    const std::string text = read_text(file);
    EXPECT_NE(text.find(" - file_handler - ERROR - Error in file_handler: boom\n"),
              std::string::npos);
    EXPECT_NE(text.find("std::runtime_error: boom"), std::string::npos);
    EXPECT_NE(text.find(" - data_manager - INFO - Error in data_manager: mild"), std::string::npos);
}

TEST(LogLevels, ParseIgnoresCase) {
    EXPECT_EQ(parse_level("warning"), LogLevel::warning);
    EXPECT_EQ(parse_level("Critical"), LogLevel::critical);
    EXPECT_EQ(parse_level("verbose"), std::nullopt);
}

}  // namespace
}  // namespace tallyhawk::utils
