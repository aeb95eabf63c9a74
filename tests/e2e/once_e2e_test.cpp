// Runs the built program in one-shot mode against log trees written relative to the
// current time, in a temporary HOME, and checks one exit code per case.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process_run.h"
#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/utils/json.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::assistant_log_line;
using tallyhawk::testing::binary_dir;
using tallyhawk::testing::epoch_now;
using tallyhawk::testing::limit_log_line;
using tallyhawk::testing::ProcessResult;
using tallyhawk::testing::quoted;
using tallyhawk::testing::read_text;
using tallyhawk::testing::run_shell;
using tallyhawk::testing::TempDir;
using tallyhawk::utils::Json;

// Each test gets its own HOME and scratch directory, and runs the built program once as a shell
// command. It then checks the exit status and the captured output streams.
class OnceProcess : public ::testing::Test {
  protected:
    fs::path home() const { return m_home.path(); }
    fs::path logs() const { return m_home.path() / "logs"; }

    void write_log(const std::vector<std::string>& lines) const {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        // The lines are joined, each ending in a newline, into the project's one session file.
        m_home.write("logs/project/session.jsonl", text);
    }

    // tallyhawk --once --plan pro --data-paths <logs> <extra>
    ProcessResult run(const std::string& extra = "--output json", const fs::path& data = {}) const {
        // An empty `data` path falls back to the logs directory under the temporary HOME.
        return run_shell("HOME=" + quoted(home()) + " " + quoted(binary_dir() / "tallyhawk") +
                             " --once --plan pro --data-paths " +
                             quoted(data.empty() ? logs() : data) + " " + extra,
                         m_scratch);
    }

    // The exit status must match both the code and the label inside the JSON snapshot on stdout,
    // and nothing may go to stderr.
    void expect_status(const ProcessResult& result, int code, const char* label) const {
        EXPECT_EQ(result.status, code) << result.err;
        EXPECT_EQ(result.err, "");
        const Json snapshot = Json::parse(result.out);
        EXPECT_EQ(snapshot["status"]["code"], code);
        EXPECT_EQ(snapshot["status"]["label"], label);
    }

    const std::int64_t m_now = epoch_now();

  private:
    TempDir m_home;
    TempDir m_scratch;
};

TEST_F(OnceProcess, Ok) {
    write_log({assistant_log_line(m_now - 1800, 1000, 500, "a"),
               assistant_log_line(m_now - 600, 1000, 500, "b")});
    // The two requests total 3,000 tokens, far below the pro limit, so the status is "ok".
    expect_status(run(), 0, "ok");
}

TEST_F(OnceProcess, NearLimit) {
    // 15,000 + 3,500 = 18,500 of 19,000 tokens, about 97%, so the status is near_limit with code
    // 10.
    write_log({assistant_log_line(m_now - 1200, 15000, 3500, "a")});
    expect_status(run(), 10, "near_limit");
}

TEST_F(OnceProcess, LimitHit) {
    // A limit line five minutes ago gives limit_hit, even though only 1,500 tokens were used.
    write_log({assistant_log_line(m_now - 1200, 1000, 500, "a"), limit_log_line(m_now - 300)});
    expect_status(run(), 11, "limit_hit");
}

TEST_F(OnceProcess, NoActiveSession) {
    // The only request was eight hours ago, outside any active session, so the status is
    // no_active_session with code 20.
    write_log({assistant_log_line(m_now - 8 * 3600, 1000, 500, "a")});
    expect_status(run(), 20, "no_active_session");
}

TEST_F(OnceProcess, NoDataDirectory) {
    const fs::path missing = home() / "no-such-dir";
    const ProcessResult result = run("--output json", missing);
    // A missing data directory gives code 30, an empty stdout, and a stderr message that lists the
    // searched path.
    EXPECT_EQ(result.status, 30);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "No Claude data directory found.\n\nSearched:\n  - " + missing.string() +
                              "\n\nMake sure you have used Claude Code at least once so it has "
                              "written usage logs (JSONL), then run tallyhawk again.\n");
}

TEST_F(OnceProcess, StateFileAndCompactLine) {
    write_log({assistant_log_line(m_now - 600, 6000, 2000, "a")});
    const ProcessResult json = run("--output json --write-state");
    EXPECT_EQ(json.status, 0);
    // The state file holds the same JSON as stdout, except for stdout's trailing newline.
    EXPECT_EQ(read_text(home() / ".tallyhawk" / "state" / "latest.json") + "\n", json.out);

    const ProcessResult compact = run("--output rich --compact");
    EXPECT_EQ(compact.status, 0);
    // 6,000 + 2,000 = 8,000 of 19,000 tokens is 42.1%, which appears as 8.0K/19.0K.
    EXPECT_EQ(compact.out.rfind("claude 42.1% (8.0K/19.0K) | ", 0), 0u) << compact.out;
}

}  // namespace
