#include "tallyhawk/cli/main.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "support/temp_home.h"
#include "tallyhawk/cli/bootstrap.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::cli {
namespace {

using tallyhawk::testing::read_text;
using tallyhawk::testing::ScopedEnv;
using tallyhawk::testing::TempHome;
using Args = std::vector<std::string>;

// Each run mode records that it ran and answers with its own code.
constexpr int REPORT_CODE = 41;
constexpr int ONCE_CODE = 42;
constexpr int LIVE_CODE = 0;
constexpr int TABLE_CODE = 44;

class MainTest : public ::testing::Test {
  protected:
    void SetUp() override { utils::reset_logging_for_tests(); }
    void TearDown() override { utils::reset_logging_for_tests(); }

    Runners recording_runners() {
        const auto record = [this](std::string name, int code) {
            return [this, name, code](core::RunArgs& args, std::ostream&, std::ostream&) {
                ran.push_back(name);
                received = args;
                if (failure) {
                    throw std::runtime_error(*failure);
                }
                return code;
            };
        };
        return Runners{record("report", REPORT_CODE), record("once", ONCE_CODE),
                       record("live", LIVE_CODE), record("table", TABLE_CODE)};
    }

    // One command as a fresh process runs it: logging not configured yet.
    int run(const Args& args) {
        utils::reset_logging_for_tests();
        out.str("");
        err.str("");
        ran.clear();
        return main(args, out, err, recording_runners());
    }
    std::filesystem::path config() const { return home.path() / ".tallyhawk"; }

    TempHome home;
    ScopedEnv zone{"TZ", std::string("UTC")};
    ScopedEnv colours{"COLORFGBG", std::string("15;0")};  // no terminal query in tests
    ScopedEnv config_variable{"TALLYHAWK_CONFIG", std::nullopt};
    ScopedEnv cache_variable{"TALLYHAWK_CACHE_DIR", std::nullopt};
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> ran;
    core::RunArgs received;
    std::optional<std::string> failure;
};

TEST_F(MainTest, ExitCodesAndDispatch) {
    const std::string invalid_plan =
        "tallyhawk: error: plan: Invalid plan: nonsense. Must be one of: pro, max5, max20, team, "
        "custom\n";
    struct Case {
        Args args;
        int code;
        std::string runner;  // empty: no run mode ran
        std::string err_start;
    };
    const std::vector<Case> cases = {
        {{}, LIVE_CODE, "live", ""},
        {{"--view", "daily"}, TABLE_CODE, "table", ""},
        {{"--view", "weekly", "--output", "csv"}, TABLE_CODE, "table", ""},
        {{"--view", "projects", "--since", "20261201"}, TABLE_CODE, "table", ""},
        {{"--view", "blocks", "--once"}, ONCE_CODE, "once", ""},
        {{"--view", "session"}, LIVE_CODE, "live", ""},
        {{"--view", "monthly", "--once"}, ONCE_CODE, "once", ""},
        {{"--once"}, ONCE_CODE, "once", ""},
        {{"--view", "entries", "--once", "--output", "text"}, REPORT_CODE, "report", ""},
        {{"--view", "SESSIONS"}, REPORT_CODE, "report", ""},
        {{"--view", "burn-rate"}, REPORT_CODE, "report", ""},
        {{"--once", "--plan", "nonsense"}, 30, "", invalid_plan},
        {{"--plan", "nonsense"}, 2, "", invalid_plan},
        {{"--view", "hourly"},
         2,
         "",
         "tallyhawk: error: view: Invalid view: hourly. Must be one of: realtime, daily, weekly, "
         "monthly, blocks, projects, session, entries, sessions, burn-rate\n"},
        {{"--view", "daily", "--since", "2026-13-01"},
         2,
         "",
         "tallyhawk: error: since: must be a date as YYYY-MM-DD or YYYYMMDD, got '2026-13-01'\n"},
        {{"--view", "daily", "--until", "yesterday"},
         2,
         "",
         "tallyhawk: error: until: must be a date as YYYY-MM-DD or YYYYMMDD, got 'yesterday'\n"},
        {{"--view", "daily", "--since", "2026-12-02", "--until", "20261201"},
         2,
         "",
         "tallyhawk: error: since: 2026-12-02 lies after --until 2026-12-01\n"},
        {{"--view", "realtime", "--output", "csv"},
         2,
         "",
         "tallyhawk: error: output: csv is not available for the realtime view; use it with "
         "--view daily, weekly, monthly, blocks, projects, entries, sessions or burn-rate\n"},
        {{"--view", "daily", "--order", "up"}, 2, "", "tallyhawk: error: order: Invalid order: up"},
        {{"--bogus"}, 2, "", "usage: tallyhawk"},
        {{"--pla", "pro"}, 2, "", "usage: tallyhawk"},
        {{"--plan"}, 2, "", "usage: tallyhawk"},
        // Not exactly "--once": a parser error, so the one-shot rule plays no part.
        {{"--once=yes"}, 2, "", "usage: tallyhawk"},
        {{"-h"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run(c.args), c.code) << label;
        EXPECT_EQ(ran, c.runner.empty() ? Args{} : Args{c.runner}) << label;
        EXPECT_EQ(err.str().rfind(c.err_start, 0), 0u) << label << ": " << err.str();
    }
}

TEST_F(MainTest, VersionShortCutPrecedesEverything) {
    for (const Args& args : {Args{"--plan", "nonsense", "-v"}, Args{"--bogus", "--version"}}) {
        EXPECT_EQ(run(args), 0);
        EXPECT_EQ(out.str(), "tallyhawk " + get_version() + "\n");
        EXPECT_EQ(err.str(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(config()));
    EXPECT_NE(get_version(), "");
}

TEST_F(MainTest, StatuslineShortCutParsesNothing) {
    std::istringstream session("{}");
    std::streambuf* previous = std::cin.rdbuf(session.rdbuf());
    const int code = run({"--statusline", "--no-such-option"});
    std::cin.rdbuf(previous);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(std::filesystem::exists(config() / "last_used.json"));
    EXPECT_FALSE(utils::logging_configured());
}

TEST_F(MainTest, HelpGoesToStandardOutput) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_EQ(out.str().rfind("usage: tallyhawk", 0), 0u);
    EXPECT_NE(out.str().find("--title-format TITLE_FORMAT"), std::string::npos);
    EXPECT_EQ(err.str(), "");
}

TEST_F(MainTest, RunModesReceiveTheResolvedRecord) {
    ASSERT_EQ(run({"--plan", "PRO", "--once", "--timezone", "local", "--no-emoji"}), ONCE_CODE);
    EXPECT_EQ(received.plan, "pro");
    EXPECT_EQ(received.timezone, "UTC");
    EXPECT_EQ(received.theme, "dark");
    EXPECT_TRUE(received.time_format == "12h" || received.time_format == "24h");
    EXPECT_TRUE(received.no_emoji);
    EXPECT_FALSE(received.no_header);
}

TEST_F(MainTest, StartUpPreparesDirectoriesAndEnvironment) {
    ASSERT_EQ(run({}), LIVE_CODE);
    for (const char* dir : {"", "cache", "logs", "reports"}) {
        EXPECT_TRUE(std::filesystem::is_directory(config() / dir)) << dir;
    }
    EXPECT_EQ(std::string(std::getenv("TALLYHAWK_CONFIG")), (config() / "config.yaml").string());
    EXPECT_EQ(std::string(std::getenv("TALLYHAWK_CACHE_DIR")), (config() / "cache").string());
    EXPECT_TRUE(std::filesystem::exists(config() / "last_used.json"));
}

TEST_F(MainTest, PresetEnvironmentVariablesStay) {
    ScopedEnv preset("TALLYHAWK_CONFIG", std::string("/elsewhere/config.yaml"));
    ASSERT_EQ(run({}), LIVE_CODE);
    EXPECT_EQ(std::string(std::getenv("TALLYHAWK_CONFIG")), "/elsewhere/config.yaml");
}

TEST_F(MainTest, ErrorsInsideARunModeEndIt) {
    failure = "boom";
    EXPECT_EQ(run({"--once"}), 30);
    EXPECT_EQ(err.str(), "std::runtime_error: boom\n");
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(run({"--view", "entries", "--once"}), 30);
}

TEST_F(MainTest, UncreatableConfigurationDirectoryIsAnError) {
    home.write(".tallyhawk", "a file where the directory should be");
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(run({"--once"}), 30);
    EXPECT_TRUE(ran.empty());
}

TEST_F(MainTest, LoadingWarningsReachTheErrorStream) {
    home.write(".tallyhawk/last_used.json", "{broken");
    EXPECT_EQ(run({"--once"}), ONCE_CODE);
    EXPECT_EQ(err.str().rfind("Failed to load last used params: ", 0), 0u) << err.str();
}

TEST_F(MainTest, ClearTakesEffectEvenWhenTheParserFails) {
    home.write(".tallyhawk/last_used.json", R"({"plan": "pro"})");
    EXPECT_EQ(run({"--clear", "--bogus"}), 2);
    EXPECT_FALSE(std::filesystem::exists(config() / "last_used.json"));
}

TEST_F(MainTest, SavedViewIsReusedByThePlainCommand) {
    ASSERT_EQ(run({"--view", "daily"}), TABLE_CODE);
    ASSERT_EQ(run({}), TABLE_CODE);
    EXPECT_EQ(received.view, "daily");
    // The newer history views are chosen per run.
    ASSERT_EQ(run({"--view", "weekly"}), TABLE_CODE);
    ASSERT_EQ(run({}), LIVE_CODE);
    EXPECT_EQ(received.view, "realtime");
}

TEST_F(MainTest, LoggingStaysWithTheFirstRunsFile) {
    const auto first = home.path() / "first.log";
    const auto second = home.path() / "second.log";
    auto runners = recording_runners();
    runners.monitoring = [](core::RunArgs& args, std::ostream&, std::ostream&) {
        utils::logger("tallyhawk.test").warning("run with " + args.log_file.value_or("-"));
        return 0;
    };
    ASSERT_EQ(main({"--log-file", first.string()}, out, err, runners), 0);
    ASSERT_EQ(main({"--log-file", second.string()}, out, err, runners), 0);
    const std::string text = read_text(first);
    EXPECT_NE(text.find(" - tallyhawk.test - WARNING - run with " + first.string()),
              std::string::npos);
    EXPECT_NE(text.find(" - tallyhawk.test - WARNING - run with " + second.string()),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(out.str(), "");  // the engine never logs to the console
}

}  // namespace
}  // namespace tallyhawk::cli
