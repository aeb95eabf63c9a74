/*
 * Tests main, which parses a command line, resolves it against saved parameters and the
 * environment, and dispatches to one of five run modes. Runners given to main stand in for the
 * modes: each records its name and the resolved arguments and returns its own code, so dispatch
 * and exit codes can be checked without running anything. The fixture pins TZ and COLORFGBG,
 * unsets the program's own variables, and runs each command against a temporary home. Further
 * tests cover the short cuts taken before parsing, the saved parameters file, logging set-up and
 * the C entry point.
 */
#include "tallyhawk/cli/main.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/temp_home.h"
#include "tallyhawk/cli/bootstrap.h"
#include "tallyhawk/utils/environment.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/time_utils.h"

namespace tallyhawk::cli {
namespace {

using tallyhawk::testing::read_text;
using tallyhawk::testing::ScopedEnv;
using tallyhawk::testing::TempHome;
using Args = std::vector<std::string>;

// Each run mode records that it ran and answers with its own code.
constexpr int REPORT_CODE = 41;
// Each mode has a distinct code, so a returned code names the mode that ran.
constexpr int ONCE_CODE = 42;
constexpr int LIVE_CODE = 0;
constexpr int TABLE_CODE = 44;
constexpr int IMPORT_CODE = 45;

class MainTest : public ::testing::Test {
  protected:
    void SetUp() override { utils::reset_logging_for_tests(); }
    void TearDown() override { utils::reset_logging_for_tests(); }

    // Every runner appends its name, copies the arguments it got, and throws the message in
    // `failure` when one is set, otherwise returning its code.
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
                       record("live", LIVE_CODE), record("table", TABLE_CODE),
                       record("import", IMPORT_CODE)};
    }

    // One command as a fresh process runs it: logging not configured yet.
    int run(const Args& args) {
        // Each call starts with unconfigured logging and empty streams, so one case cannot see the
        // output of an earlier one.
        utils::reset_logging_for_tests();
        out.str("");
        err.str("");
        ran.clear();
        return main(args, out, err, recording_runners());
    }
    std::filesystem::path config() const { return home.path() / ".tallyhawk"; }

    TempHome home;
    // With TZ fixed to UTC, "--timezone local" resolves to "UTC".
    ScopedEnv zone{"TZ", std::string("UTC")};
    ScopedEnv colours{"COLORFGBG", std::string("15;0")};  // no terminal query in tests
    // Unset for the test, so the configuration and cache land under the temporary home.
    ScopedEnv config_variable{"TALLYHAWK_CONFIG", std::nullopt};
    ScopedEnv cache_variable{"TALLYHAWK_CACHE_DIR", std::nullopt};
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> ran;
    core::RunArgs received;
    std::optional<std::string> failure;
};

// Usage errors return 2, or 30 when --once is on the line; --view names are matched without regard
// to case ("SESSIONS"). Which mode runs depends on the view and --once together.
TEST_F(MainTest, ExitCodesAndDispatch) {
    const std::string invalid_plan =
        "--plan: Invalid plan: nonsense. Must be one of: pro, max5, max20, team, custom\n";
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
        // An import runs instead of whatever the rest of the line asks for.
        {{"--warehouse-import", "old.json"}, IMPORT_CODE, "import", ""},
        {{"--view", "entries", "--once", "--warehouse-import", "a.db"}, IMPORT_CODE, "import", ""},
        {{"--warehouse-import"},
         2,
         "",
         "--warehouse-import: needs a value, e.g. --warehouse-import "
         "~/.tallyhawk/warehouse/usage.json\n"},
        {{"--once", "--plan", "nonsense"}, 30, "", invalid_plan},
        {{"--plan", "nonsense"}, 2, "", invalid_plan},
        {{"--view", "hourly"},
         2,
         "",
         "--view: Invalid view: hourly. Must be one of: realtime, daily, weekly, "
         "monthly, blocks, projects, session, entries, sessions, burn-rate\n"},
        {{"--view", "daily", "--since", "2026-13-01"},
         2,
         "",
         "--since: must be a date as YYYY-MM-DD or YYYYMMDD, got '2026-13-01'\n"},
        {{"--view", "daily", "--until", "yesterday"},
         2,
         "",
         "--until: must be a date as YYYY-MM-DD or YYYYMMDD, got 'yesterday'\n"},
        {{"--view", "daily", "--since", "2026-12-02", "--until", "20261201"},
         2,
         "",
         "--since: 2026-12-02 lies after --until 2026-12-01\n"},
        {{"--view", "realtime", "--output", "csv"},
         2,
         "",
         "--output: csv is not available for the realtime view; use it with "
         "--view daily, weekly, monthly, blocks, projects, entries, sessions or burn-rate\n"},
        {{"--view", "daily", "--order", "up"}, 2, "", "--order: Invalid order: up"},
        {{"--bogus"}, 2, "", "--bogus: "},
        {{"--pla", "pro"}, 2, "", "--pla: "},
        {{"--plan"}, 2, "", "--plan: "},
        // Not exactly "--once": a parser error, so the one-shot rule plays no part.
        {{"--once=yes"}, 2, "", "--once: "},
        {{"-h"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run(c.args), c.code) << label;
        EXPECT_EQ(ran, c.runner.empty() ? Args{} : Args{c.runner}) << label;
        // An empty err_start matches any text, so those cases leave the error stream unchecked.
        EXPECT_EQ(err.str().rfind(c.err_start, 0), 0u) << label << ": " << err.str();
    }
}

// A usage error is one line on the error stream, with the code of the mode asked for; no
// internal type or field name, no second copy of the message.
TEST_F(MainTest, UsageErrorsAreOneLineWithTheModesCode) {
    struct Case {
        Args args;
        std::string line;
        int code;
    };
    const std::vector<Case> cases = {
        {{"--refresh-rate", "0"},
         "--refresh-rate: must be a whole number of seconds from 1 to 60, got 0",
         2},
        {{"--refresh-rate", "0", "--once"},
         "--refresh-rate: must be a whole number of seconds from 1 to 60, got 0",
         30},
        {{"--plan", "bogus", "--once"},
         "--plan: Invalid plan: bogus. Must be one of: pro, max5, max20, team, custom",
         30},
        {{"--view", "daily", "--reset-hour=24"},
         "--reset-hour: must be an hour of the day from 0 to 23, got 24",
         2},
        {{"--timezone", "Europe/Warsw"},
         "--timezone: Invalid timezone: Europe/Warsw. Closest zone names: Europe/Warsaw",
         2},
        {{"--view", "entries", "--output", "json", "--timezone", "europe/warsaw"},
         "--timezone: Invalid timezone: europe/warsaw. Closest zone names: Europe/Warsaw",
         2},
        {{"--date-format", "%Q"},
         "--date-format: unsupported directive %Q in %Q; use date directives such as %Y %m %d "
         "%b %B %a %j (e.g. %d.%m.%Y)",
         2},
        {{"--once", "--bogus"}, "--bogus: unknown option; see tallyhawk --help", 30},
        {{"--refresh-rat", "5"}, "--refresh-rat: unknown option; did you mean --refresh-rate?", 2},
        {{"--once", "--custom-limit-tokens"},
         "--custom-limit-tokens: needs a value, e.g. --custom-limit-tokens 500000",
         30},
    };
    // Each error is exactly one line on err; nothing is printed on out, no mode runs, and the
    // parameters file is never saved.
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), c.code) << c.line;
        EXPECT_EQ(err.str(), c.line + "\n");
        EXPECT_EQ(out.str(), "");
        EXPECT_TRUE(ran.empty()) << c.line;
    }
    EXPECT_FALSE(std::filesystem::exists(config() / "last_used.json"));
}

TEST_F(MainTest, VersionShortCutPrecedesEverything) {
    // -v or --version returns 0 with the version line even when the rest of the line is invalid,
    // and no configuration directory is created.
    for (const Args& args : {Args{"--plan", "nonsense", "-v"}, Args{"--bogus", "--version"}}) {
        EXPECT_EQ(run(args), 0);
        EXPECT_EQ(out.str(), "tallyhawk " + get_version() + "\n");
        EXPECT_EQ(err.str(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(config()));
    // The project's version number, not a placeholder such as "unknown".
    EXPECT_TRUE(std::regex_match(get_version(), std::regex(R"(\d+\.\d+\.\d+)"))) << get_version();
}

TEST_F(MainTest, StatuslineShortCutParsesNothing) {
    std::istringstream session("{}");
    // The hook reads its session from standard input, so cin is pointed at "{}" for the call and
    // restored after it.
    std::streambuf* previous = std::cin.rdbuf(session.rdbuf());
    const int code = run({"--statusline", "--no-such-option"});
    std::cin.rdbuf(previous);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(std::filesystem::exists(config() / "last_used.json"));
    // The short cut returns before logging is configured, and no mode runs.
    EXPECT_FALSE(utils::logging_configured());
}

TEST_F(MainTest, HelpGoesToStandardOutput) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_EQ(out.str().rfind("usage: tallyhawk", 0), 0u);
    EXPECT_NE(out.str().find("--title-format TITLE_FORMAT"), std::string::npos);
    EXPECT_EQ(err.str(), "");
}

TEST_F(MainTest, RunModesReceiveTheResolvedRecord) {
    // The plan is lowercased, "local" becomes the TZ zone, the theme is resolved under the
    // fixture's COLORFGBG, and the default time format is the system's.
    ASSERT_EQ(run({"--plan", "PRO", "--once", "--timezone", "local", "--no-emoji"}), ONCE_CODE);
    EXPECT_EQ(received.plan, "pro");
    EXPECT_EQ(received.timezone, "UTC");
    EXPECT_EQ(received.theme, "dark");
    EXPECT_EQ(received.time_format, utils::get_system_time_format(utils::system_environment()));
    EXPECT_TRUE(received.no_emoji);
    EXPECT_FALSE(received.no_header);
    for (const std::string format : {"12h", "24h"}) {
        ASSERT_EQ(run({"--once", "--time-format", format}), ONCE_CODE);
        EXPECT_EQ(received.time_format, format);
    }
}

TEST_F(MainTest, StartUpPreparesTheDirectoriesItUsesAndNoVariables) {
    // A start creates the configuration and cache directories but not logs or reports. It sets no
    // environment variable, and it saves the parameters.
    ASSERT_EQ(run({}), LIVE_CODE);
    for (const char* dir : {"", "cache"}) {
        EXPECT_TRUE(std::filesystem::is_directory(config() / dir)) << dir;
    }
    for (const char* dir : {"logs", "reports"}) {
        EXPECT_FALSE(std::filesystem::exists(config() / dir)) << dir;
    }
    EXPECT_EQ(std::getenv("TALLYHAWK_CONFIG"), nullptr);
    EXPECT_EQ(std::getenv("TALLYHAWK_CACHE_DIR"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(config() / "last_used.json"));
}

TEST_F(MainTest, AnEmbeddedRunLeavesTheProcessAsItFoundIt) {
    const ScopedEnv locale_variable("LC_ALL", std::string("C.UTF-8"));
    // Earlier command-line runs of this process may have set it already.
    const std::string original = std::setlocale(LC_TIME, nullptr);
    const std::string before = std::setlocale(LC_TIME, "C");
    // As an embedded host, main must leave LC_TIME as it was; the command-line run after it must
    // change it.
    EXPECT_EQ(main({"--time-format", "auto"}, out, err, recording_runners(), Host::embedded),
              LIVE_CODE);
    EXPECT_EQ(std::string(std::setlocale(LC_TIME, nullptr)), before);
    EXPECT_TRUE(std::filesystem::exists(config() / "last_used.json"));

    // The command-line program does set it up, so the check above can see a change.
    utils::reset_logging_for_tests();
    EXPECT_EQ(main({"--time-format", "auto"}, out, err, recording_runners()), LIVE_CODE);
    EXPECT_NE(std::string(std::setlocale(LC_TIME, nullptr)), before);
    std::setlocale(LC_TIME, original.c_str());
}

// A stream whose every write fails, and says so by throwing.
class FailingBuffer : public std::streambuf {
  protected:
    // Returning eof makes every write fail, and the stream then sets badbit.
    int overflow(int) override { return traits_type::eof(); }
};

TEST_F(MainTest, TheCEntryTurnsEveryEscapingExceptionIntoAnExitCode) {
    struct Case {
        const char* name;
        Args args;
        bool failing_out;
        int status;
    };
    // A failure to write the version, or a runner throwing something that is not a std::exception,
    // gives 1, or 30 with --once; either way err starts with "tallyhawk: ".
    const Case cases[] = {
        {"version text cannot be written", {"--version"}, true, 1},
        {"the same in a one-shot run", {"--version", "--once"}, true, 30},
        {"a run mode throws no std::exception", {}, false, 1},
        {"the same in a one-shot run", {"--once"}, false, 30},
    };
    const auto throwing = [](core::RunArgs&, std::ostream&, std::ostream&) -> int { throw 42; };
    const Runners runners{throwing, throwing, throwing, throwing, throwing};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        utils::reset_logging_for_tests();
        FailingBuffer failing;
        std::ostream failing_out(&failing);
        // With badbit in the exception mask, the failed write throws instead of only setting the
        // flag.
        failing_out.exceptions(std::ios::badbit);
        // argv holds pointers into `words`, which is not changed after this, so they stay valid
        // for the call.
        std::vector<std::string> words{"tallyhawk"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        err.str("");
        const int status = main_from_c(static_cast<int>(words.size()), argv.data(),
                                       c.failing_out ? failing_out : out, err, runners);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err.str().rfind("tallyhawk: ", 0), 0u) << err.str();
    }
}

TEST_F(MainTest, ErrorsInsideARunModeEndIt) {
    failure = "boom";
    // A one-shot run that throws returns 30 with "Monitor failed: " and the message; the live mode
    // returns 1.
    EXPECT_EQ(run({"--once"}), 30);
    EXPECT_EQ(err.str(), "Monitor failed: boom\n");
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(run({"--view", "entries", "--once"}), 30);
}

TEST_F(MainTest, UncreatableConfigurationDirectoryIsAnError) {
    // A file where the configuration directory belongs fails the start with 1, or 30 with --once,
    // before any mode runs.
    home.write(".tallyhawk", "a file where the directory should be");
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(run({"--once"}), 30);
    EXPECT_TRUE(ran.empty());
}

TEST_F(MainTest, LoadingWarningsReachTheErrorStream) {
    // An unreadable parameters file only produces a warning; the run still goes on to its mode.
    home.write(".tallyhawk/last_used.json", "{broken");
    EXPECT_EQ(run({"--once"}), ONCE_CODE);
    EXPECT_EQ(err.str().rfind("Failed to load last used params: ", 0), 0u) << err.str();
}

TEST_F(MainTest, ClearTakesEffectEvenWhenTheParserFails) {
    home.write(".tallyhawk/last_used.json", R"({"plan": "pro"})");
    // --clear deletes the saved parameters even though --bogus makes the parse fail with 2.
    EXPECT_EQ(run({"--clear", "--bogus"}), 2);
    EXPECT_FALSE(std::filesystem::exists(config() / "last_used.json"));
}

TEST_F(MainTest, SavedViewIsReusedByThePlainCommand) {
    // A daily view is saved and reused by a plain run; a later weekly run is not saved, so daily
    // stays.
    ASSERT_EQ(run({"--view", "daily"}), TABLE_CODE);
    ASSERT_EQ(run({}), TABLE_CODE);
    EXPECT_EQ(received.view, "daily");
    // The newer history views are chosen per run: the remembered view stays.
    ASSERT_EQ(run({"--view", "weekly"}), TABLE_CODE);
    ASSERT_EQ(run({}), TABLE_CODE);
    EXPECT_EQ(received.view, "daily");
}

// A report view left in the file by an earlier version (or by hand) no longer turns a plain
// run or a one-shot run into a report.
TEST_F(MainTest, SavedReportViewNeverBreaksALaterRun) {
    // A saved report view is ignored with this notice, for a plain run and for a one-shot run
    // alike; the rest of the saved parameters, such as the plan, still apply.
    const std::string notice =
        "Ignoring saved view from last used params: the report view entries runs only when "
        "--view names it\n";
    home.write(".tallyhawk/last_used.json", R"({"plan": "pro", "view": "entries"})");
    EXPECT_EQ(run({}), LIVE_CODE);
    EXPECT_EQ(ran, Args{"live"});
    EXPECT_EQ(received.view, "realtime");
    EXPECT_EQ(err.str(), notice);

    home.write(".tallyhawk/last_used.json", R"({"plan": "pro", "view": "entries"})");
    EXPECT_EQ(run({"--once", "--output", "json"}), ONCE_CODE);
    EXPECT_EQ(ran, Args{"once"});
    EXPECT_EQ(received.plan, "pro");
    EXPECT_EQ(err.str(), notice);

    // After an explicit report run, a plain run gets realtime and no notice, so the report view
    // was not saved.
    ASSERT_EQ(run({"--view", "entries", "--output", "csv"}), REPORT_CODE);
    EXPECT_EQ(run({}), LIVE_CODE);
    EXPECT_EQ(received.view, "realtime");
    EXPECT_EQ(err.str(), "");
}

TEST_F(MainTest, LoggingStaysWithTheFirstRunsFile) {
    const auto first = home.path() / "first.log";
    const auto second = home.path() / "second.log";
    auto runners = recording_runners();
    // The live runner logs a warning that names the log file of its own run.
    runners.monitoring = [](core::RunArgs& args, std::ostream&, std::ostream&) {
        utils::logger("tallyhawk.test").warning("run with " + args.log_file.value_or("-"));
        return 0;
    };
    // main is called directly, so logging is not reset between the two runs, and the first run's
    // file is kept.
    ASSERT_EQ(main({"--log-file", first.string()}, out, err, runners), 0);
    ASSERT_EQ(main({"--log-file", second.string()}, out, err, runners), 0);
    const std::string text = read_text(first);
    EXPECT_NE(text.find(" - tallyhawk.test - WARNING - run with " + first.string()),
              std::string::npos);
    EXPECT_NE(text.find(" - tallyhawk.test - WARNING - run with " + second.string()),
              std::string::npos);
    // The second run's warning went to the first file, and the second file was never created.
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(out.str(), "");  // the engine never logs to the console
}

}  // namespace
}  // namespace tallyhawk::cli
