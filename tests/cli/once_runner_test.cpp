/*
 * Exercises the one-shot runner end to end: each test builds usage logs (and sometimes status-line
 * or API limit files) in a temporary home, calls run_once_with with RunArgs and an OnceContext,
 * and checks the exit code, stdout, stderr and the files left behind. The OnceRun fixture keeps
 * one RunArgs across calls and points it at <home>/logs by default, so a test can call run()
 * several times with changed arguments. OnceContext injects the clock, the terminal flag, the
 * analysis step and the HTTP getter, so results do not depend on the real machine. Golden and
 * forecast tests compare every output form of one fixture tree at a fixed instant, and the last
 * tests check the shared helpers and the usage-index cache directly.
 */
#include "tallyhawk/cli/once_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/version.h"

namespace tallyhawk::cli {
namespace {

namespace fs = std::filesystem;
using testing::assistant_log_line;
using testing::epoch_now;
using testing::limit_log_line;
using testing::read_text;
using testing::synthetic_limit_log_line;
using testing::TempHome;
using utils::Json;

// Replaces every occurrence in place, used to fill the golden files' placeholders with
// machine-specific values.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // placeholder is not expanded again.
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// Captures everything one run leaves behind, so a test can compare several runs after they finish.
struct RunResult {
    // Stays -1 until run() stores the runner's exit code.
    int code = -1;
    std::string out;
    std::string err;
    // A copy taken after the run, which shows how run_once_with rewrote the arguments it was
    // given, for example the discovered data paths.
    core::RunArgs args;

    Json json() const { return Json::parse(out); }
};

// A one-shot run in a temporary home with a log tree under <home>/logs.
class OnceRun : public ::testing::Test {
  protected:
    // Every fixture test starts on the pro plan unless it sets another.
    OnceRun() { args.plan = "pro"; }

    fs::path logs() const { return home.path() / "logs"; }

    // Joins the lines with a trailing newline each and writes them to p/s.jsonl under the logs
    // tree unless another file name is given.
    void write_log(const std::vector<std::string>& lines, const std::string& file = "p/s.jsonl") {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        home.write("logs/" + file, text);
    }

    RunResult run(OnceContext context = {}) {
        // Only an empty list gets the default, so tests that set their own paths, including
        // missing ones, keep them.
        if (args.data_paths.empty()) {
            args.data_paths = {logs().string()};
        }
        // Leaves a terminal flag the test set and otherwise pins it to false, so output never
        // depends on whether the real stdout is a terminal.
        if (!context.stdout_is_terminal) {
            context.stdout_is_terminal = false;
        }
        std::ostringstream out;
        std::ostringstream err;
        RunResult result;
        // args is the fixture member, so changes the runner makes to it carry over into the next
        // run() call of the same test.
        result.code = run_once_with(args, out, err, context);
        result.out = out.str();
        result.err = err.str();
        result.args = args;
        return result;
    }

    TempHome home;
    core::RunArgs args;
    const std::int64_t now = epoch_now();
};

// Maps each status label to its exit code: ok 0, near_limit 10, limit_hit 11, no_active_session
// 20, always with empty stderr and JSON ending in a newline.
TEST_F(OnceRun, ExitCodeFollowsTheStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int code;
        const char* label;
    };
    // Entry ages are counted back from this one instant so each case sits at a known distance from
    // now.
    const std::int64_t t = epoch_now();
    const Case cases[] = {
        {"ok",
         {assistant_log_line(t - 1800, 1000, 500, "a"),
          assistant_log_line(t - 600, 1000, 500, "b")},
         0,
         "ok"},
        {"near limit", {assistant_log_line(t - 1200, 15000, 3500, "a")}, 10, "near_limit"},
        {"limit hit",
         {assistant_log_line(t - 1200, 1000, 500, "a"), limit_log_line(t - 300)},
         11,
         "limit_hit"},
        {"limit hit, written as a synthetic assistant line with the reset epoch",
         {assistant_log_line(t - 1200, 1000, 500, "a"),
          synthetic_limit_log_line(t - 300,
                                   "Claude AI usage limit reached|" + std::to_string(t + 3600))},
         11,
         "limit_hit"},
        {"limit hit, synthetic line with a clock time and resetsAt",
         {assistant_log_line(t - 1200, 1000, 500, "a"),
          synthetic_limit_log_line(t - 300, "5-hour limit reached \u2219 resets 3pm", t + 3600)},
         11,
         "limit_hit"},
        {"limit hit, synthetic line with a named zone",
         {assistant_log_line(t - 1200, 1000, 500, "a"),
          synthetic_limit_log_line(
              t - 300, "You've hit your session limit \u00b7 resets 3:40pm (Europe/Berlin)")},
         11,
         "limit_hit"},
        {"a synthetic API error that is no limit",
         {assistant_log_line(t - 1800, 1000, 500, "a"),
          synthetic_limit_log_line(t - 300, "API Error: 500 Internal server error"),
          assistant_log_line(t - 600, 1000, 500, "b")},
         0,
         "ok"},
        {"no active session",
         {assistant_log_line(t - 8 * 3600, 1000, 500, "a")},
         20,
         "no_active_session"},
    };
    // Each case gets its own home and fresh RunArgs, so log lines from one case never reach
    // another.
    for (const auto& c : cases) {
        TempHome case_home;
        case_home.write("logs/p/s.jsonl", [&] {
            std::string text;
            for (const auto& line : c.lines) {
                text += line + "\n";
            }
            return text;
        }());
        core::RunArgs case_args;
        case_args.plan = "pro";
        case_args.output = "json";
        case_args.data_paths = {(case_home.path() / "logs").string()};
        std::ostringstream out;
        std::ostringstream err;
        OnceContext context;
        context.stdout_is_terminal = false;
        const int code = run_once_with(case_args, out, err, context);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(err.str(), "") << c.name;
        const Json snapshot = Json::parse(out.str());
        EXPECT_EQ(snapshot["status"]["label"], c.label) << c.name;
        // The JSON form ends with exactly one newline character after the document.
        EXPECT_EQ(out.str().back(), '\n');
    }
}

// Of the two given paths only the existing one survives, canonicalized; the runner writes the
// result back into both data_paths and data_path and reports it in the JSON source block.
TEST_F(OnceRun, ReplacesTheDataPathsWithTheDiscoveredDirectories) {
    write_log({assistant_log_line(now - 600, 1000, 500, "a")});
    args.output = "json";
    args.data_paths = {logs().string(), (home.path() / "missing").string()};
    const RunResult result = run();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.args.data_paths, std::vector<std::string>{fs::canonical(logs()).string()});
    EXPECT_EQ(result.args.data_path, fs::canonical(logs()).string());
    EXPECT_EQ(result.json()["source"]["data_paths"], Json::array({fs::canonical(logs()).string()}));
}

// When no given path exists the runner exits 30, prints nothing on stdout, and lists every
// searched path in the stderr message.
TEST_F(OnceRun, NoDataDirectory) {
    args.data_paths = {(home.path() / "nowhere").string()};
    const RunResult result = run();
    EXPECT_EQ(result.code, 30);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "No Claude data directory found.\n\nSearched:\n  - " +
                              (home.path() / "nowhere").string() +
                              "\n\nMake sure you have used Claude Code at least once so it has "
                              "written usage logs (JSONL), then run tallyhawk again.\n");
}

// Unparseable lines, user entries and blank lines are skipped without an error, so a directory
// that exists but holds no usage is status 20 rather than failure 30.
TEST_F(OnceRun, DirectoryWithoutUsageHasNoActiveSession) {
    fs::create_directories(logs());
    home.write("logs/p/broken.jsonl", "not json\n{\"type\": \"user\"}\n\n");
    args.output = "json";
    const RunResult result = run();
    EXPECT_EQ(result.code, 20);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.json()["status"]["label"], "no_active_session");
}

TEST_F(OnceRun, AnalysisWithoutResult) {
    fs::create_directories(logs());
    OnceContext context;
    // The injected analysis returns no result, standing in for an analysis that produced nothing.
    context.analyze = [](const data::AnalyzeOptions&) {
        return std::optional<data::AnalysisResult>();
    };
    args.write_state = true;
    const RunResult result = run(context);
    EXPECT_EQ(result.code, 30);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "No usage data available yet.\n");
    // Even with write_state on, a run that ends before a snapshot creates no state directory.
    EXPECT_FALSE(fs::exists(home.path() / ".tallyhawk" / "state"));
}

TEST_F(OnceRun, ExplicitCustomLimitWins) {
    // Completed blocks of 20,000 and 30,000 tokens would give a P90 estimate of 37,000.
    write_log({assistant_log_line(now - 30 * 3600, 15000, 5000, "a"),
               assistant_log_line(now - 20 * 3600, 20000, 10000, "b"),
               assistant_log_line(now - 600, 1000, 0, "c")});
    // With the custom plan and no explicit limit the runner falls back to the estimate from
    // completed blocks.
    args.plan = "custom";
    args.output = "json";
    EXPECT_EQ(run().json()["limits"]["five_hour"]["token_limit"], 37000);
    // An explicit limit replaces the estimate: the current block holds 1000 + 0 tokens, and 1000 /
    // 50000 is 2.0%.
    args.custom_limit_tokens = 50000;
    const RunResult result = run();
    EXPECT_EQ(result.json()["limits"]["five_hour"]["token_limit"], 50000);
    EXPECT_EQ(result.json()["limits"]["five_hour"]["used_percentage"], 2.0);
}

// last_used.json is not validated, so a plan edited by hand reaches the runner as it is.
TEST_F(OnceRun, UnknownPlanFallsBackToTheDefaultLimit) {
    // 1900 + 0 tokens against the fallback limit of 19000 gives exactly 10.0%.
    write_log({assistant_log_line(now - 600, 1900, 0, "a")});
    args.plan = "enterprise";
    args.output = "json";
    const RunResult result = run();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
    const Json snapshot = result.json();
    EXPECT_EQ(snapshot["limits"]["five_hour"]["token_limit"], 19000);
    EXPECT_EQ(snapshot["limits"]["five_hour"]["used_percentage"], 10.0);
    // The unknown plan still runs with exit 0, but the snapshot marks its plan confidence as
    // unknown.
    EXPECT_EQ(snapshot["plan_info"]["confidence"], "unknown");
}

// The text form is key=value lines; 6000 input plus 2000 output tokens appear as tokens_used=8000.
TEST_F(OnceRun, TextAndCompactForms) {
    write_log({assistant_log_line(now - 600, 6000, 2000, "a")});
    args.output = "text";
    args.compact = true;  // no effect on text
    RunResult result = run();
    EXPECT_EQ(result.code, 0);
    EXPECT_NE(result.out.find("schema_version=1.0\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nlimits.five_hour.tokens_used=8000\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nstatus.label=ok\n"), std::string::npos);

    // compact stays true from the text run, so this rich run yields the compact line: 8000 / 19000
    // is 42.105%, shown as 42.1% with 8.0K/19.0K.
    args.output = "rich";
    result = run();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out.rfind("claude 42.1% (8.0K/19.0K) | ", 0), 0u) << result.out;
    // The compact form is a single line, so exactly one newline is printed.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
}

// CSV is refused with exit 30 after the snapshot is built: the title sequence still reaches
// stdout, but no state file is written.
TEST_F(OnceRun, CsvIsRefusedButTheTitleIsSet) {
    write_log({assistant_log_line(now - 600, 6000, 2000, "a")});
    args.output = "csv";
    args.write_state = true;
    args.set_terminal_title = true;
    OnceContext context;
    context.stdout_is_terminal = true;
    const RunResult result = run(context);
    EXPECT_EQ(result.code, 30);
    EXPECT_EQ(result.err,
              "CSV output is available for warehouse report views (--view "
              "entries|sessions|burn-rate).\n");
    // The default title carries the used percentage and the plan inside the OSC 0 escape,
    // terminated by BEL.
    EXPECT_EQ(result.out, "\x1b]0;42.1% pro\x07");
    EXPECT_FALSE(fs::exists(home.path() / ".tallyhawk" / "state"));
}

TEST_F(OnceRun, TitleOnlyOnATerminalAndBeforeTheOutput) {
    write_log({assistant_log_line(now - 600, 6000, 2000, "a")});
    args.output = "json";
    args.set_terminal_title = true;
    // The format ends in BEL, and the check below needs the rest after the single title terminator
    // to parse as JSON, so no extra control byte from the format may reach stdout.
    args.title_format = "{used}/{limit} {plan}\x07";
    // The first run has no terminal, so no escape byte appears even though the title is requested.
    RunResult result = run();
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    OnceContext terminal;
    terminal.stdout_is_terminal = true;
    result = run(terminal);
    const std::string title = "\x1b]0;8000/19000 pro\x07";
    // The title must be the very first bytes, written before the JSON.
    ASSERT_EQ(result.out.rfind(title, 0), 0u);
    EXPECT_NO_THROW(Json::parse(result.out.substr(title.size())));
}

// The state file holds the same snapshot as stdout without the trailing newline.
TEST_F(OnceRun, StateFile) {
    write_log({assistant_log_line(now - 600, 6000, 2000, "a")});
    args.output = "json";
    args.write_state = true;
    RunResult result = run();
    EXPECT_EQ(result.code, 0);
    const fs::path default_path = home.path() / ".tallyhawk" / "state" / "latest.json";
    EXPECT_EQ(read_text(default_path) + "\n", result.out);

    // A leading tilde resolves to the temporary home, so the custom path lands under it.
    args.state_file = "~/custom/state.json";
    result = run();
    EXPECT_EQ(read_text(home.path() / "custom" / "state.json") + "\n", result.out);
}

// A state write that fails after the snapshot was built still prints the full snapshot, but the
// run exits 30 and reports the failure on stderr.
TEST_F(OnceRun, UnwritableStateFileAfterTheSnapshot) {
    write_log({assistant_log_line(now - 600, 6000, 2000, "a")});
    // A regular file where a directory is needed makes any path below it unwritable.
    home.write("blocker", "a file where a directory should be");
    struct Case {
        const char* name;
        fs::path state_file;
    };
    fs::create_directories(home.path() / "dir_target");
    const Case cases[] = {
        {"parent is a file", home.path() / "blocker" / "latest.json"},
        {"target is a directory", home.path() / "dir_target"},
    };
    for (const auto& c : cases) {
        args.output = "json";
        args.write_state = true;
        args.state_file = c.state_file.string();
        const RunResult result = run();
        EXPECT_EQ(result.code, 30) << c.name;
        EXPECT_EQ(result.err, "Failed to write state file (see logs)\n") << c.name;
        EXPECT_EQ(result.json()["status"]["label"], "ok") << c.name;
    }
}

// The experimental API is asked only when the status line gives no fresh percentage.
TEST_F(OnceRun, ApiGatedByFreshOfficialFigures) {
    write_log({assistant_log_line(now - 600, 6000, 2000, "a")});
    const std::string api_body =
        R"({"five_hour": {"utilization": 0.55, "resets_at": )" + std::to_string(now + 3600) + "}}";
    struct Case {
        const char* name;
        // Seconds between the status-line capture and now, which decides whether the official
        // reading counts as fresh.
        std::int64_t captured_ago;
        int requests;
        const char* confidence;
        double five_hour;
    };
    const Case cases[] = {
        {"fresh official", 60, 0, "official", 12.0},
        {"stale official", 900, 1, "experimental", 55.0},
    };
    for (const auto& c : cases) {
        TempHome case_home;
        case_home.write("logs/p/s.jsonl", assistant_log_line(now - 600, 6000, 2000, "a") + "\n");
        case_home.write(".tallyhawk/statusline/latest.json",
                        "{\"captured_at_epoch\": " + std::to_string(now - c.captured_ago) +
                            ", \"rate_limits\": {\"five_hour\": {\"used_percentage\": 12, "
                            "\"resets_at\": " +
                            std::to_string(now + 3600) + "}}}");
        // A token is set so the API path can run at all; the injected getter counts calls instead
        // of using the network.
        testing::ScopedEnv token("CLAUDE_CODE_OAUTH_TOKEN", "test-token");
        int requests = 0;
        OnceContext context;
        context.stdout_is_terminal = false;
        context.api_request = [&](const output::HttpRequest&) {
            ++requests;
            return output::HttpResponse{200, api_body, std::nullopt};
        };
        core::RunArgs case_args;
        case_args.plan = "pro";
        case_args.output = "json";
        case_args.api = true;
        case_args.data_paths = {(case_home.path() / "logs").string()};
        std::ostringstream out;
        std::ostringstream err;
        run_once_with(case_args, out, err, context);
        const Json snapshot = Json::parse(out.str());
        EXPECT_EQ(requests, c.requests) << c.name;
        EXPECT_EQ(snapshot["confidence"], c.confidence) << c.name;
        EXPECT_EQ(snapshot["limits"]["five_hour"]["used_percentage"], c.five_hour) << c.name;
        // The api directory under .tallyhawk exists only when a request was made.
        EXPECT_EQ(fs::exists(case_home.path() / ".tallyhawk" / "api"), c.requests > 0) << c.name;
    }
}

// A truncated status-line file and a binary API file are both ignored without an error, and with
// no token set no request can replace them, so the figures stay the local estimate.
TEST_F(OnceRun, GarbageLimitFilesLeaveTheLocalEstimate) {
    write_log({assistant_log_line(now - 600, 6000, 2000, "a")});
    home.write(".tallyhawk/statusline/latest.json", "{\"captured_at_epoch\": ");
    home.write(".tallyhawk/api/latest.json", "\x01\x02 not json");
    testing::ScopedEnv token("CLAUDE_CODE_OAUTH_TOKEN", std::nullopt);
    args.output = "json";
    args.api = true;
    const RunResult result = run();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.json()["confidence"], "local_estimate");
}

// Golden outputs of the fixture tree at a fixed now (2025-01-15T12:00:00Z), with an official
// seven-day figure captured a minute earlier. <DATA_DIR> and <VERSION> stand for the
// machine's fixture path and the build's version.
TEST(OnceGolden, JsonTextAndCompact) {
    struct Case {
        const char* output;
        bool compact;
        const char* golden;
    };
    const Case cases[] = {
        {"json", false, "snapshot/expected.json"},
        {"text", false, "snapshot/expected.txt"},
        {"rich", true, "snapshot/expected_compact.txt"},
    };
    // The fixed instant noted above, in epoch seconds.
    const std::int64_t now = 1736942400;
    for (const auto& c : cases) {
        TempHome home;
        // Only a seven-day official figure is given, captured 60 seconds before now, so the
        // five-hour figures still come from the fixture logs.
        home.write(".tallyhawk/statusline/latest.json",
                   "{\"captured_at_epoch\": " + std::to_string(now - 60) +
                       ", \"rate_limits\": {\"seven_day\": {\"used_percentage\": 30.5, "
                       "\"resets_at\": 1737302400}}}");
        core::RunArgs args;
        args.plan = "pro";
        args.output = c.output;
        args.compact = c.compact;
        args.data_paths = {testing::fixture_path("snapshot/projects").string()};
        OnceContext context;
        // The epoch seconds are scaled by 1,000,000 into Instant's first field, so every form sees
        // the same clock.
        context.now = utils::Instant{now * 1'000'000, 0};
        context.stdout_is_terminal = false;
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_once_with(args, out, err, context), 0) << c.output;
        EXPECT_EQ(err.str(), "");
        std::string expected = read_text(testing::fixture_path(c.golden));
        // The golden files hold placeholders for the fixture path and version; both are filled in
        // before comparing the whole output byte for byte.
        replace_all(expected, "<DATA_DIR>",
                    fs::canonical(testing::fixture_path("snapshot/projects")).string());
        replace_all(expected, "<VERSION>", TALLYHAWK_VERSION);
        EXPECT_EQ(out.str(), expected) << c.golden;
    }
}

// One fixture, every form of the one-shot output (the styled screen is the dashboard's
// screen, the compact line the live --compact line): one forecast, or everywhere the word
// that the limit is reached.
TEST(OneForecast, EverySurfaceTellsTheSame) {
    const std::int64_t now = 1736942400;  // 2025-01-15T12:00:00Z
    struct Case {
        const char* name;
        // Empty means no status-line file is written and the forecast is local; otherwise the text
        // is placed inside rate_limits.
        std::string five_hour_capture;  // a status-line five-hour reading, or none
        int code;
        std::string json_at;
        std::string text_line;
        std::string compact_part;
        std::string screen_line;
        std::string title;
    };
    const Case cases[] = {
        {"local forecast", "", 0, "2025-01-15T13:08:36+00:00",
         "forecast.display=Today 13:08 (estimated)", " | out Today 13:08 | ",
         "Tokens will run out:", "Today 13:08"},
        {"official limit reached",
         "\"five_hour\": {\"used_percentage\": 100.0, \"resets_at\": " +
             std::to_string(now + 3600) + "}",
         11, "", "forecast.display=limit hit", " | limit reached | ", "Limit reached",
         "limit reached"},
    };
    for (const auto& c : cases) {
        TempHome home;
        if (!c.five_hour_capture.empty()) {
            home.write(".tallyhawk/statusline/latest.json",
                       "{\"captured_at_epoch\": " + std::to_string(now - 60) +
                           ", \"rate_limits\": {" + c.five_hour_capture + "}}");
        }
        // Builds the same arguments for each form; the terminal flag follows the title request,
        // since a title is only written on a terminal.
        const auto run = [&](const char* output, bool compact, bool title) {
            core::RunArgs args;
            args.plan = "pro";
            args.timezone = "UTC";
            args.time_format = "24h";
            args.output = output;
            args.compact = compact;
            args.set_terminal_title = title;
            // The title carries only the forecast, so the title check compares that one value
            // across cases.
            args.title_format = "{eta}";
            args.data_paths = {testing::fixture_path("snapshot/projects").string()};
            OnceContext context;
            context.now = utils::Instant{now * 1'000'000, 0};
            context.stdout_is_terminal = title;
            std::ostringstream out;
            std::ostringstream err;
            EXPECT_EQ(run_once_with(args, out, err, context), c.code) << c.name << " " << output;
            return out.str();
        };
        const Json forecast = Json::parse(run("json", false, false))["forecast"];
        EXPECT_EQ(forecast["predicted_tokens_exhausted_at"],
                  c.json_at.empty() ? Json() : Json(c.json_at))
            << c.name;
        EXPECT_NE(run("text", false, false).find(c.text_line), std::string::npos) << c.name;
        const std::string compact = run("rich", true, false);
        EXPECT_NE(compact.find(c.compact_part), std::string::npos) << c.name << ": " << compact;
        const std::string screen = run("rich", false, false);
        EXPECT_NE(screen.find(c.screen_line), std::string::npos) << c.name;
        // The exhaustion heading appears on the screen only when a local forecast exists.
        EXPECT_EQ(screen.find("Tokens will run out:") != std::string::npos, !c.json_at.empty())
            << c.name;
        if (!c.json_at.empty()) {
            EXPECT_NE(screen.find("Today 13:08 (estimated)"), std::string::npos) << c.name;
            // One burn rate, one label: the compact line cuts the screen's figure.
            EXPECT_NE(compact.find("| 242 tokens/min incl. cache |"), std::string::npos);
            // The screen shows 242.7 tokens/min while the compact line shows 242, truncated and
            // not rounded to 243.
            EXPECT_NE(screen.find("242.7"), std::string::npos);
            EXPECT_NE(screen.find("tokens/min incl. cache"), std::string::npos);
        }
        // A one-shot screen is printed once, so it carries no exit hint.
        EXPECT_EQ(screen.find("Ctrl+C to exit"), std::string::npos) << "printed once";
        const std::string titled = run("json", false, true);
        EXPECT_EQ(titled.rfind("\x1b]0;" + c.title + "\x07", 0), 0u) << c.name;
    }
}

// A custom limit is used only with the custom plan and only when positive; a missing or zero
// limit, or any other plan, keeps the estimate passed in.
TEST(SharedOnceHelpers, EffectiveTokenLimit) {
    struct Case {
        const char* plan;
        std::optional<std::int64_t> custom;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"custom", 50000, 50000},
        {"custom", std::nullopt, 37000},
        {"custom", 0, 37000},
        {"pro", 50000, 37000},
    };
    for (const auto& c : cases) {
        core::RunArgs args;
        args.plan = c.plan;
        args.custom_limit_tokens = c.custom;
        EXPECT_EQ(effective_token_limit(args, 37000), c.expected) << c.plan;
    }
}

// snapshot_options prefers the data_paths list, falls back to the single data_path, and otherwise
// yields an empty list, passing the plan through unchanged.
TEST(SharedOnceHelpers, SnapshotOptions) {
    struct Case {
        const char* name;
        std::vector<std::string> data_paths;
        std::optional<std::string> data_path;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"every directory", {"/d/one", "/d/two"}, "/d/one", {"/d/one", "/d/two"}},
        {"the one path", {}, "/only", {"/only"}},
        {"none", {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        core::RunArgs args;
        args.plan = "max5";
        args.data_paths = c.data_paths;
        args.data_path = c.data_path;
        const output::SnapshotOptions options = snapshot_options(args);
        EXPECT_EQ(options.data_paths, c.expected) << c.name;
        EXPECT_EQ(options.plan, "max5") << c.name;
    }
}

// A percentage in either the five-hour or seven-day window counts only when the readings are not
// stale; a reset time alone, a stale reading, or no readings count as nothing fresh.
TEST(SharedOnceHelpers, FreshLimitPercentage) {
    using output::OfficialLimits;
    using output::WindowReading;
    OfficialLimits with_five;
    with_five.five_hour = WindowReading{12.0, std::nullopt};
    OfficialLimits with_seven;
    with_seven.seven_day = WindowReading{5.0, 1};
    OfficialLimits without;
    without.five_hour = WindowReading{std::nullopt, 1};
    OfficialLimits stale = with_five;
    stale.stale = true;
    EXPECT_TRUE(has_fresh_limit_percentage(std::optional(with_five)));
    EXPECT_TRUE(has_fresh_limit_percentage(std::optional(with_seven)));
    EXPECT_FALSE(has_fresh_limit_percentage(std::optional(without)));
    EXPECT_FALSE(has_fresh_limit_percentage(std::optional(stale)));
    EXPECT_FALSE(has_fresh_limit_percentage(std::optional<OfficialLimits>()));
}

// Default RunArgs leave the API off, so the getter is never called and no limits come back.
TEST(SharedOnceHelpers, ApiOffMeansNoRequest) {
    core::RunArgs args;
    int requests = 0;
    const output::HttpGet request = [&](const output::HttpRequest&) {
        ++requests;
        return output::HttpResponse{500, "", std::nullopt};
    };
    EXPECT_FALSE(read_optional_api_limits(args, std::nullopt, 1, request));
    EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace tallyhawk::cli

namespace tallyhawk::cli {
namespace {

// The usage index of one-shot runs: kept in the cache unless --no-cache, never a reason for
// other output, whatever state the cache is in.
TEST_F(OnceRun, TheUsageIndexChangesNothingAndNoCacheLeavesItAlone) {
    // One fixed clock for every run, so output differences can only come from the cache or the
    // logs.
    const utils::Instant fixed{now * 1'000'000, 0};
    write_log({assistant_log_line(now - 600, 1000, 500, "a"),
               assistant_log_line(now - 300, 2000, 700, "b"), limit_log_line(now - 200)});
    const fs::path index = home.path() / ".tallyhawk" / "cache" / "usage-index";
    OnceContext context;
    context.now = fixed;

    args.no_cache = true;
    // The baseline with --no-cache, which every later cached run must match exactly.
    const RunResult fresh = run(context);
    EXPECT_FALSE(fs::exists(index)) << "--no-cache writes no index";

    // The cases run in order and build on each other: the second reads the index the first wrote,
    // and the third damages that same file.
    const struct {
        const char* name;
        std::function<void()> prepare;
        bool index_written;
    } cases[] = {
        {"no index yet", [] {}, true},
        {"a current index", [] {}, true},
        {"a damaged index",
         [&] {
             std::string bytes = read_text(index);
             // Flips the lowest bit of the middle byte, so the file keeps its size but no longer
             // matches what was written.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
             home.write(".tallyhawk/cache/usage-index", bytes);
         },
         true},
        {"a cache directory that is a file",
         [&] {
             fs::remove_all(index.parent_path());
             // With the cache path a regular file no index can be written, yet the output must
             // still match the baseline.
             home.write(".tallyhawk/cache", "not a directory");
         },
         false},
    };
    args.no_cache = false;
    for (const auto& c : cases) {
        c.prepare();
        const RunResult cached = run(context);
        EXPECT_EQ(cached.code, fresh.code) << c.name;
        EXPECT_EQ(cached.out, fresh.out) << c.name;
        EXPECT_EQ(cached.err, fresh.err) << c.name;
        EXPECT_EQ(fs::is_regular_file(index), c.index_written) << c.name;
    }

    // --no-cache neither reads the index nor touches it.
    fs::remove(home.path() / ".tallyhawk" / "cache");
    run(context);
    const std::string kept = read_text(index);
    // A new log file changes the usage, so a run that reads the logs must give output different
    // from the baseline.
    write_log({assistant_log_line(now - 100, 5, 5, "c")}, "p/t.jsonl");
    args.no_cache = true;
    const RunResult later = run(context);
    EXPECT_NE(later.out, fresh.out);
    // The --no-cache run sees the new entry, and the index bytes stay exactly as they were.
    EXPECT_EQ(read_text(index), kept);
}

}  // namespace
}  // namespace tallyhawk::cli
