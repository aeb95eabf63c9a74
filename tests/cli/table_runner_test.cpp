/*
 * Tests the table views (daily, weekly, monthly, blocks, projects) built from a fixture directory
 * of logs: rendered tables at several widths and the JSON and CSV outputs against golden files,
 * totals against row sums, filters and ordering, and where progress text goes. It also tests
 * run_table_view directly, covering missing data, an unknown view, progress reports, and the hooks
 * that decide whether it waits for Ctrl+C. TableRunnerTest pins TZ and COLORFGBG and sets NO_COLOR
 * to std::nullopt for every test. Its run appends the fixture path, UTC, plan pro and theme dark,
 * clears both streams, and sets COLUMNS only for the length of that call.
 */
#include "tallyhawk/cli/table_runner.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/cli/main.h"
#include "tallyhawk/terminal/terminal_control.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/logging.h"
#include "ui/golden.h"

namespace tallyhawk::cli {
namespace {

using tallyhawk::testing::ScopedEnv;
using tallyhawk::testing::TempHome;
using utils::Json;
using Args = std::vector<std::string>;

// Removes CSI escape sequences such as "\x1b[31m" or "\x1b[?25l" so the visible text can be
// compared.
std::string strip_ansi(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;?]*[a-zA-Z]"), "");
}

// Each view the tests loop over; golden files are named after these.
const char* const VIEWS[] = {"daily", "weekly", "monthly", "blocks", "projects"};

class TableRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override { utils::reset_logging_for_tests(); }
    void TearDown() override { utils::reset_logging_for_tests(); }

    // One run of the command on the small log fixture, with COLUMNS as given.
    int run(Args args, std::optional<int> columns = std::nullopt) {
        utils::reset_logging_for_tests();
        // With no width given, COLUMNS is passed as std::nullopt for the call; the "natural"
        // golden width depends on that.
        const ScopedEnv width("COLUMNS",
                              columns ? std::optional(std::to_string(*columns)) : std::nullopt);
        // The fixed arguments go after the caller's, so every run reads the same logs in the same
        // zone, plan and theme.
        args.insert(args.end(),
                    {"--data-paths", tallyhawk::testing::fixture_path("tables/logs").string(),
                     "--timezone", "UTC", "--plan", "pro", "--theme", "dark"});
        // Clearing both streams makes each run's captured text stand alone.
        out.str("");
        err.str("");
        return main(args, out, err);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream text(out.str());
        for (std::string line; std::getline(text, line);) {
            result.push_back(line);
        }
        return result;
    }

    TempHome home;
    ScopedEnv zone{"TZ", std::string("UTC")};
    // COLORFGBG "15;0" sets white foreground on black.
    ScopedEnv colours{"COLORFGBG", std::string("15;0")};  // no terminal query in tests
    ScopedEnv no_color{"NO_COLOR", std::nullopt};
    std::ostringstream out;
    std::ostringstream err;
};

// Each view is rendered at 80 and 120 columns and with no COLUMNS, then as JSON and CSV, and each
// output is checked against its own golden file.
TEST_F(TableRunnerTest, GoldenTablesJsonAndCsvOfEveryView) {
    for (const std::string view : VIEWS) {
        struct Width {
            std::optional<int> columns;
            const char* name;
        };
        for (const Width& width :
             {Width{80, "80"}, Width{120, "120"}, Width{std::nullopt, "natural"}}) {
            ASSERT_EQ(run({"--view", view}, width.columns), 0) << view;
            // The output stream is not a terminal, so the text must hold no escape byte at any
            // width.
            EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << view << " " << width.name;
            EXPECT_EQ(err.str(), "");
            tallyhawk::testing::expect_golden_file(out.str(),
                                                   "tables/" + view + "_" + width.name + ".txt");
        }
        ASSERT_EQ(run({"--view", view, "--output", "json"}), 0);
        tallyhawk::testing::expect_golden_file(out.str(), "tables/" + view + ".json");
        ASSERT_EQ(run({"--view", view, "--output", "csv"}), 0);
        tallyhawk::testing::expect_golden_file(out.str(), "tables/" + view + ".csv");
    }
}

// In JSON every total equals the sum of its rows, and each row's figures equal the sum of that
// row's per-model figures.
TEST_F(TableRunnerTest, JsonTotalsAreTheSumsOfTheRows) {
    const char* const FIGURES[] = {"input_tokens",      "output_tokens", "cache_creation_tokens",
                                   "cache_read_tokens", "total_tokens",  "entries_count"};
    for (const std::string view : VIEWS) {
        ASSERT_EQ(run({"--view", view, "--output", "json"}), 0);
        const Json report = utils::parse_json(out.str());
        // A report with no rows would pass the sums trivially.
        ASSERT_FALSE(report["rows"].empty()) << view;
        for (const char* figure : FIGURES) {
            std::int64_t sum = 0;
            for (const Json& row : report["rows"]) {
                sum += row[figure].get<std::int64_t>();
                std::int64_t model_sum = 0;
                for (const Json& model : row["models"]) {
                    model_sum += model[figure].get<std::int64_t>();
                }
                EXPECT_EQ(model_sum, row[figure].get<std::int64_t>()) << view << " " << figure;
            }
            EXPECT_EQ(sum, report["totals"][figure].get<std::int64_t>()) << view << " " << figure;
        }
        double cost = 0.0;
        for (const Json& row : report["rows"]) {
            cost += row["total_cost"].get<double>();
        }
        // Costs are doubles, so the row sum is compared within EXPECT_DOUBLE_EQ's few-ULP
        // tolerance rather than exactly.
        EXPECT_DOUBLE_EQ(cost, report["totals"]["total_cost"].get<double>()) << view;
    }
}

TEST_F(TableRunnerTest, FiltersOrderAndEmptyResults) {
    struct Case {
        Args args;
        std::vector<std::string> periods;
    };
    // Each case lists the periods expected in JSON row order. --until accepts the compact
    // "20250310" form, --project "beta" matches "/home/me/beta", and sunday-start weeks carry the
    // same labels as the default for this fixture.
    const std::vector<Case> cases = {
        {{"--view", "daily", "--since", "2025-03-09", "--until", "20250310"},
         {"2025-03-09", "2025-03-10"}},
        {{"--view", "weekly"}, {"2025-W10", "2025-W11", "2025-W14"}},
        {{"--view", "weekly", "--start-of-week", "sunday"}, {"2025-W10", "2025-W11", "2025-W14"}},
        {{"--view", "monthly", "--order", "desc"}, {"2025-04", "2025-03"}},
        {{"--view", "projects", "--project", "beta"}, {"/home/me/beta"}},
        {{"--view", "daily", "--project", "/work/alpha", "--since", "2025-03-10"}, {"2025-03-10"}},
        // The block of that day and the gap that follows its last request.
        {{"--view", "blocks", "--until", "2025-03-03"},
         {"2025-03-03T09:00:00+00:00", "2025-03-03T10:40:00+00:00"}},
        {{"--view", "daily", "--since", "2030-01-01"}, {}},
        {{"--view", "daily", "--project", "gamma"}, {}},
    };
    for (const auto& c : cases) {
        Args json_args = c.args;
        json_args.insert(json_args.end(), {"--output", "json"});
        ASSERT_EQ(run(json_args), 0) << c.args[1];
        const Json report = utils::parse_json(out.str());
        std::vector<std::string> periods;
        for (const Json& row : report["rows"]) {
            periods.push_back(row["period"].get<std::string>());
        }
        // Logs the view name and the last argument, so the failing case can be told apart.
        EXPECT_EQ(periods, c.periods) << c.args[1] << " " << c.args.back();
    }

    // Nothing in range: the table's header and a zero totals row, exit 0.
    ASSERT_EQ(run({"--view", "daily", "--since", "2030-01-01"}, 100), 0);
    // A text table with nothing in range still shows the header and a $0.00 totals row, but no
    // Summary section.
    EXPECT_NE(out.str().find("Date"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Total"), std::string::npos);
    EXPECT_NE(out.str().find("$0.00"), std::string::npos);
    EXPECT_EQ(out.str().find("Summary"), std::string::npos);

    ASSERT_EQ(run({"--view", "weekly", "--since", "2030-01-01", "--output", "json"}), 0);
    const Json empty = utils::parse_json(out.str());
    EXPECT_TRUE(empty["rows"].empty());
    // The filters are echoed back; options not given come out as null, and the order defaults to
    // "asc".
    EXPECT_EQ(empty["totals"]["total_tokens"], 0);
    EXPECT_EQ(
        empty["filters"],
        Json::parse(R"({"since": "2030-01-01", "until": null, "project": null, "order": "asc"})"));
}

// Calls main directly, without the fixture's appended arguments. With --plan custom the analysis
// line goes to standard error, and neither stream holds an escape byte.
TEST_F(TableRunnerTest, ProgressLinesGoToStandardErrorWithoutEscapes) {
    ASSERT_EQ(main({"--view", "daily", "--plan", "custom", "--data-paths",
                    tallyhawk::testing::fixture_path("tables/logs").string(), "--timezone", "UTC"},
                   out, err),
              0);
    EXPECT_NE(err.str().find("Analyzing usage data to determine cost limits..."), std::string::npos)
        << err.str();
    EXPECT_EQ(err.str().find('\x1b'), std::string::npos);
    EXPECT_EQ(out.str().find("Analyzing"), std::string::npos);
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
    EXPECT_NE(out.str().find("Claude Code Token Usage Report - Daily (UTC)"), std::string::npos);
}

TEST(RunTableView, PrintsNoDataWarningAndErrorsWithoutThrowing) {
    tallyhawk::testing::TempDir dir;
    core::RunArgs args;
    std::ostringstream out;
    const auto console = terminal::get_themed_console("dark", out);
    // A path that does not exist yields a warning, not an exception.
    run_table_view(args, {(dir.path() / "missing").string()}, "daily", console);
    EXPECT_EQ(strip_ansi(out.str()), "No usage data found for daily view\n");

    // Writes a single assistant log line so the directory has data to read.
    dir.write(
        "p/s.jsonl",
        R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","requestId":"r","message":{"id":"m",)"
        R"("model":"claude-sonnet-4-5","usage":{"input_tokens":100,"output_tokens":50}}})"
        "\n");
    std::ostringstream table_out;
    const auto table_console = terminal::get_themed_console("dark", table_out);
    bool waited = false;
    // An unknown view is reported as text, and the wait hook is never reached.
    run_table_view(args, {dir.path().string()}, "hourly", table_console,
                   {nullptr, [&] { waited = true; }, {}});
    EXPECT_EQ(strip_ansi(table_out.str()),
              "Error displaying hourly view: Invalid view type: hourly\n");
    EXPECT_FALSE(waited);

    std::ostringstream daily_out;
    const auto daily_console = terminal::get_themed_console("dark", daily_out);
    std::vector<utils::Progress> reports;
    // With data and a valid view, the wait hook runs and the progress callback receives reports;
    // the last of them is complete and counts one file.
    run_table_view(args, {dir.path().string()}, "daily", daily_console,
                   {[] { return 19000; }, [&] { waited = true; },
                    [&](const utils::Progress& p) { reports.push_back(p); }});
    EXPECT_TRUE(waited);
    // The read of the history told how it went, and ended complete.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().files_total, 1u);
    EXPECT_TRUE(reports.back().complete());
    const std::string daily = strip_ansi(daily_out.str());
    // The Ctrl+C prompt and "Exiting..." appear when a wait hook is given.
    EXPECT_NE(daily.find("Press Ctrl+C to exit"), std::string::npos);
    EXPECT_NE(daily.find("Exiting..."), std::string::npos);
}

// For each view, a run without wait_for_interrupt (as into a pipe) and a run with it (as on a
// terminal). Only the second waits exactly once and prints the prompt; neither enters the
// alternate screen.
TEST(RunTableView, WaitsForCtrlCOnlyWhenAWaitIsGiven) {
    core::RunArgs args;
    args.timezone = "UTC";
    const std::string logs = tallyhawk::testing::fixture_path("tables/logs").string();
    for (const std::string view : {"daily", "monthly"}) {
        for (const bool terminal_out : {false, true}) {
            std::ostringstream out;
            const auto console = terminal::get_themed_console("dark", out);
            int waits = 0;
            TableRunHooks hooks;
            if (terminal_out) {
                hooks.wait_for_interrupt = [&] { ++waits; };
            }
            run_table_view(args, {logs}, view, console, hooks);
            const std::string text = strip_ansi(out.str());
            const std::string label = view + (terminal_out ? " on a terminal" : " into a pipe");
            EXPECT_EQ(waits, terminal_out ? 1 : 0) << label;
            const std::string title = std::string("Claude Code Token Usage Report - ") +
                                      (view == "daily" ? "Daily" : "Monthly") + " (UTC)";
            EXPECT_NE(text.find(title), std::string::npos) << label;
            EXPECT_EQ(out.str().find(terminal::ENTER_ALTERNATE_SCREEN), std::string::npos) << label;
            EXPECT_EQ(text.find("Press Ctrl+C to exit") != std::string::npos, terminal_out)
                << label;
            EXPECT_EQ(text.find("Exiting...") != std::string::npos, terminal_out) << label;
        }
    }
}

}  // namespace
}  // namespace tallyhawk::cli
