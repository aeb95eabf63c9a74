// The built status-line hook is run as Claude Code runs it, a few times while the user
// works; a one-shot run then reads the history it left. The one-shot run gets its clock
// injected, so the captures can age past their ten minutes without a wait.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_run.h"
#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/cli/once_runner.h"
#include "tallyhawk/utils/json.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::assistant_log_line;
using tallyhawk::testing::binary_dir;
using tallyhawk::testing::epoch_now;
using tallyhawk::testing::ProcessResult;
using tallyhawk::testing::quoted;
using tallyhawk::testing::read_text;
using tallyhawk::testing::run_shell;
using tallyhawk::testing::TempDir;
using tallyhawk::testing::TempHome;
using tallyhawk::utils::Json;

constexpr std::int64_t MINUTE = 60;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t TOKENS_PER_REQUEST = 12000;
constexpr double TOKEN_BUDGET = 100000.0;

class CalibrationProcess : public ::testing::Test {
  protected:
    fs::path logs() const { return m_home.path() / "logs"; }

    void add_request(std::int64_t at) {
        m_log += assistant_log_line(at, 10000, 2000, std::to_string(m_ids++)) + "\n";
        m_home.write("logs/project/session.jsonl", m_log);
    }

    // Claude Code's session record for a five-hour window resetting at `reset`, whose share
    // is the tokens of that window so far over the budget.
    std::string session_record(std::int64_t reset, int requests_in_window) const {
        const double share = 100.0 * requests_in_window * TOKENS_PER_REQUEST / TOKEN_BUDGET;
        const Json record = {
            {"session_id", "abc"},
            {"model", {{"id", "claude-sonnet-4-20250514"}, {"display_name", "Claude Sonnet 4"}}},
            {"rate_limits",
             {{"five_hour", {{"used_percentage", share}, {"resets_at", reset}}},
              {"seven_day", {{"used_percentage", 5}, {"resets_at", m_now + 3 * 86400}}}}}};
        return record.dump();
    }

    void run_hook(const std::string& input) const {
        const ProcessResult result =
            run_shell("HOME=" + quoted(m_home.path()) + " " + quoted(binary_dir() / "tallyhawk") +
                          " --statusline",
                      m_scratch, &input);
        ASSERT_EQ(result.status, 0);
        ASSERT_EQ(result.out.rfind("Claude Sonnet 4 \u00b7 5h ", 0), 0u) << result.out;
    }

    // tallyhawk --once --output json --plan pro, at `now` seconds since the epoch.
    Json run_once(std::int64_t now, int& code) const {
        tallyhawk::core::RunArgs args;
        args.plan = "pro";
        args.output = "json";
        args.data_paths = {logs().string()};
        tallyhawk::cli::OnceContext context;
        context.now = tallyhawk::utils::Instant{now * 1'000'000, 0};
        context.stdout_is_terminal = false;
        std::ostringstream out;
        std::ostringstream err;
        code = tallyhawk::cli::run_once_with(args, out, err, context);
        EXPECT_EQ(err.str(), "");
        return Json::parse(out.str());
    }

    TempHome m_home;
    TempDir m_scratch;
    std::string m_log;
    int m_ids = 0;
    const std::int64_t m_now = epoch_now();
};

TEST_F(CalibrationProcess, HookCapturesThenACalibratedOneShotOnceTheyAreStale) {
    for (const std::int64_t ago : {270, 210, 150, 90, 30}) {
        add_request(m_now - ago * MINUTE);
    }
    // Three captures of windows that began 4, 3 and 2 hours ago (4, 3 and 2 requests so
    // far), the last one twice: only changed figures make a history line.
    run_hook(session_record(m_now + HOUR, 4));
    run_hook(session_record(m_now + 2 * HOUR, 3));
    run_hook(session_record(m_now + 3 * HOUR, 2));
    run_hook(session_record(m_now + 3 * HOUR, 2));
    const fs::path history = m_home.path() / ".tallyhawk" / "statusline" / "history.jsonl";
    std::istringstream lines(read_text(history));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_NO_THROW(Json::parse(line)) << line;
    }
    EXPECT_EQ(count, 3u);

    // The user goes on working after the last capture.
    add_request(m_now + 5 * MINUTE);

    int code = -1;
    const Json fresh = run_once(m_now + 5 * MINUTE, code);
    EXPECT_EQ(fresh["limits"]["five_hour"]["confidence"], "official");

    const Json stale = run_once(m_now + 11 * MINUTE, code);
    const Json& five = stale["limits"]["five_hour"];
    EXPECT_EQ(five["confidence"], "calibrated") << five.dump(2);
    EXPECT_EQ(five["source"]["kind"], "calibration");
    EXPECT_EQ(five["source"]["samples"], 3);
    // The window of the last capture began two hours before it: three requests since.
    EXPECT_NEAR(five["used_percentage"].get<double>(),
                100.0 * 3 * TOKENS_PER_REQUEST / TOKEN_BUDGET, 0.5);
    EXPECT_EQ(five["resets_at_epoch"], m_now + 3 * HOUR);
    EXPECT_EQ(five["resets_at_confidence"], "official");
    EXPECT_EQ(five["calibration"]["samples"], 3);
    EXPECT_EQ(five["calibration"]["implied_budgets"].size(), 3u);
    EXPECT_EQ(stale["confidence"], "calibrated");
    EXPECT_EQ(stale["limits"]["seven_day"]["calibration"], nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(stale["status"]["code"], 0);
}

}  // namespace
