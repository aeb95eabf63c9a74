// Runs the built program as Claude Code runs its status-line command: a session record on
// standard input, a temporary HOME, one line expected on standard output.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/process_run.h"
#include "support/temp_home.h"
#include "support/usage_log_fixture.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::binary_dir;
using tallyhawk::testing::epoch_now;
using tallyhawk::testing::ProcessResult;
using tallyhawk::testing::quoted;
using tallyhawk::testing::read_text;
using tallyhawk::testing::run_shell;
using tallyhawk::testing::TempDir;

// Runs the program in status-line mode with HOME set to the given directory and the input string
// fed to standard input. Extra arguments follow --statusline.
ProcessResult run_hook(const TempDir& scratch, const fs::path& home, const std::string& input,
                       const std::string& extra_args = "") {
    return run_shell("HOME=" + quoted(home) + " " + quoted(binary_dir() / "tallyhawk") +
                         " --statusline " + extra_args,
                     scratch, &input);
}

// The capture holds the hook's clock reading; it must lie within the run.
void expect_capture(const fs::path& home, std::int64_t before, std::int64_t after,
                    const std::string& rate_limits) {
    // The capture lives under HOME/.tallyhawk/statusline, so each case's fresh HOME starts without
    // one.
    const fs::path capture = home / ".tallyhawk" / "statusline" / "latest.json";
    const std::string text = read_text(capture);
    std::smatch match;
    // regex_match must cover the whole file, so the capture has to begin with the epoch field; the
    // group takes its digits.
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\{"captured_at_epoch": (\d+), .*)")))
        << text;
    const std::int64_t captured = std::stoll(match[1].str());
    EXPECT_GE(captured, before);
    EXPECT_LE(captured, after);
    // Rebuilding the full text around the captured time pins every other byte, including the
    // spacing and the rate_limits JSON exactly as it came in the record.
    EXPECT_EQ(text, "{\"captured_at_epoch\": " + std::to_string(captured) +
                        ", \"rate_limits\": " + rate_limits + "}");
    std::vector<std::string> names;
    // Apart from the history, latest.json must be the only entry, so the write leaves no other
    // files in the directory.
    for (const auto& entry : fs::directory_iterator(capture.parent_path())) {
        if (entry.path().filename() == "history.jsonl") {
            continue;  // the history of captures, checked on its own
        }
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"latest.json"});
}

TEST(StatuslineHookProcess, PrintsTheLineAndCapturesTheLimits) {
    struct Case {
        std::string name;
        std::string input;
        std::string extra_args;
        std::string line;
        std::string rate_limits;
    };
    const std::vector<Case> cases = {
        {"typical record",
         R"({"session_id": "abc", "model": {"id": "claude-sonnet-4-20250514", "display_name": "Claude Sonnet 4"}, "rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": 1736953200}, "seven_day": {"used_percentage": 12.5, "resets_at": 1737500000}}})",
         "", "Claude Sonnet 4 \u00b7 5h 42% \u00b7 7d 12%\n",
         R"({"five_hour": {"used_percentage": 42, "resets_at": 1736953200}, "seven_day": {"used_percentage": 12.5, "resets_at": 1737500000}})"},
        {"other arguments are not parsed",
         R"({"model": {"display_name": "Opus"}, "rate_limits": {"five_hour": {"used_percentage": 100.6}}})",
         "--no-such-option --plan nonsense", "Opus \u00b7 5h 100%\n",
         R"({"five_hour": {"used_percentage": 100.6}})"},
        {"no rate limits", R"({"model": {"display_name": "Claude \u00e9"}})", "",
         "Claude \xc3\xa9\n", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own scratch directory and HOME, so one case's capture cannot satisfy
        // another case's checks.
        TempDir scratch;
        TempDir home;
        // Clock readings taken on both sides of the run bound the timestamp the capture may hold.
        const std::int64_t before = epoch_now();
        const ProcessResult result = run_hook(scratch, home.path(), c.input, c.extra_args);
        const std::int64_t after = epoch_now();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.line);
        EXPECT_EQ(result.err, "");
        expect_capture(home.path(), before, after, c.rate_limits);
    }
}

TEST(StatuslineHookProcess, UnwritableHomeStillPrintsAndExitsZero) {
    TempDir scratch;
    // HOME is a regular file, so nothing can be created beneath it. The run must still print and
    // exit 0.
    const fs::path home = scratch.write("home", "a file, not a directory");
    const ProcessResult result = run_hook(
        scratch, home,
        R"({"model": {"display_name": "Opus"}, "rate_limits": {"five_hour": {"used_percentage": 9}}})");
    EXPECT_EQ(result.status, 0);
    // With the capture unwritable, the expected line carries only the model name, without the 5h
    // figure from the record.
    EXPECT_EQ(result.out, "Opus\n");
    EXPECT_EQ(result.err, "");
    // The file given as HOME must keep its contents unchanged.
    EXPECT_EQ(read_text(home), "a file, not a directory");
}

// Claude Code redraws the status line with a fresh record all the time; input that is no
// record must not wipe the figures captured from the last one.
TEST(StatuslineHookProcess, InputThatIsNoRecordLeavesTheCaptureAlone) {
    // A capture written before the run; each case checks that it survives byte for byte.
    const std::string previous =
        R"({"captured_at_epoch": 1736940000, "rate_limits": {"five_hour": {"used_percentage": 50}}})";
    struct Case {
        std::string name;
        std::string input;
    };
    // The length argument keeps the embedded NUL bytes, which a C-string constructor would cut
    // off. The last input is valid JSON with rate limits, but its ten megabytes make it count as
    // no record too, so its seven-day figure never reaches the capture.
    const std::vector<Case> cases = {
        {"empty input", ""},
        {"garbage input", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
        {"ten megabytes", R"({"padding": ")" + std::string(10 * 1024 * 1024, 'x') +
                              R"(", "rate_limits": {"seven_day": {"used_percentage": 3}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        TempDir home;
        const fs::path capture = home.write(".tallyhawk/statusline/latest.json", previous);
        const ProcessResult result = run_hook(scratch, home.path(), c.input);
        EXPECT_EQ(result.status, 0);
        // With no usable record, the line falls back to the program name alone.
        EXPECT_EQ(result.out, "tallyhawk\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_text(capture), previous);
    }
}

}  // namespace
