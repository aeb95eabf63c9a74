// Runs the built program in one-shot mode against log trees written relative to the
// current time, in a temporary HOME, and checks one exit code per case.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/utils/json.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::assistant_log_line;
using tallyhawk::testing::epoch_now;
using tallyhawk::testing::limit_log_line;
using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;
using tallyhawk::utils::Json;

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";  // temporary paths hold no quotes
}

class OnceProcess : public ::testing::Test {
  protected:
    fs::path home() const { return m_home.path(); }
    fs::path logs() const { return m_home.path() / "logs"; }

    void write_log(const std::vector<std::string>& lines) const {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        m_home.write("logs/project/session.jsonl", text);
    }

    // tallyhawk --once --plan pro --data-paths <logs> <extra>
    ProcessResult run(const std::string& extra = "--output json", const fs::path& data = {}) const {
        const fs::path out = m_scratch.path() / "stdout.txt";
        const fs::path err = m_scratch.path() / "stderr.txt";
        const std::string command = "HOME=" + quoted(home()) + " " +
                                    quoted(tallyhawk::testing::binary_dir() / "tallyhawk") +
                                    " --once --plan pro --data-paths " +
                                    quoted(data.empty() ? logs() : data) + " " + extra + " > " +
                                    quoted(out) + " 2> " + quoted(err);
        const int raw = std::system(command.c_str());
        ProcessResult result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = read_text(out);
        result.err = read_text(err);
        return result;
    }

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
    expect_status(run(), 0, "ok");
}

TEST_F(OnceProcess, NearLimit) {
    write_log({assistant_log_line(m_now - 1200, 15000, 3500, "a")});
    expect_status(run(), 10, "near_limit");
}

TEST_F(OnceProcess, LimitHit) {
    write_log({assistant_log_line(m_now - 1200, 1000, 500, "a"), limit_log_line(m_now - 300)});
    expect_status(run(), 11, "limit_hit");
}

TEST_F(OnceProcess, NoActiveSession) {
    write_log({assistant_log_line(m_now - 8 * 3600, 1000, 500, "a")});
    expect_status(run(), 20, "no_active_session");
}

TEST_F(OnceProcess, NoDataDirectory) {
    const fs::path missing = home() / "no-such-dir";
    const ProcessResult result = run("--output json", missing);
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
    EXPECT_EQ(read_text(home() / ".tallyhawk" / "state" / "latest.json") + "\n", json.out);

    const ProcessResult compact = run("--output rich --compact");
    EXPECT_EQ(compact.status, 0);
    EXPECT_EQ(compact.out.rfind("claude 42.1% (8.0K/19.0K) | ", 0), 0u) << compact.out;
}

}  // namespace
