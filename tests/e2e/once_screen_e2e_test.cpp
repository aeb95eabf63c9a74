// Runs the built program's styled one-shot screen (--once with the default rich output) in a
// temporary HOME: through a pipe for the options that change the screen, and inside tmux to
// see that the screen fits a narrow terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_run.h"
#include "support/temp_home.h"
#include "support/usage_log_fixture.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::assistant_log_line;
using tallyhawk::testing::epoch_now;
using tallyhawk::testing::ProcessResult;
using tallyhawk::testing::quoted;
using tallyhawk::testing::read_text;
using tallyhawk::testing::run_shell;
using tallyhawk::testing::TempDir;

// Removes ANSI SGR sequences (ESC, '[', digits and semicolons, 'm') so that text checks ignore
// colour. The regex is static, so it is compiled only once.
std::string without_sgr(const std::string& text) {
    static const std::regex sgr("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, sgr, "");
}

// Gives each test a fresh HOME holding a usage log, plus a separate scratch directory, and builds
// the command line that runs the program once against that log.
class OnceScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both entries are stamped relative to the current time, 20 and 10 minutes back, so they
        // fall in a session that is still active when the program runs.
        const std::int64_t now = epoch_now();
        // The counts written here add up to 4000 + 1000 + 2000 + 1000 = 8,000, the figure the
        // screen must show. The first entry's 5,000 is 62.5% of that and the second's 3,000 is
        // 37.5%, which matches the expected model split.
        m_home.write("logs/project/session.jsonl",
                     assistant_log_line(now - 1200, 4000, 1000, "a") + "\n" +
                         assistant_log_line(now - 600, 2000, 1000, "b", "claude-opus-4-20250514") +
                         "\n");
    }

    // Pins the time zone and the 24-hour clock so that the output does not depend on the host. If
    // the extra string names --timezone, both defaults are dropped, so such a caller must also
    // pass its own --time-format.
    std::string command(const std::string& extra) const {
        return "HOME=" + quoted(m_home.path()) + " " +
               quoted(tallyhawk::testing::binary_dir() / "tallyhawk") +
               " --once --plan pro --data-paths " + quoted(m_home.path() / "logs") + " " +
               (extra.find("--timezone") == std::string::npos ? "--timezone UTC --time-format 24h "
                                                              : "") +
               extra;
    }

    // The environment string goes before the command, so shell assignments such as
    // TALLYHAWK_ASCII=1 apply to the program alone. An empty string only adds a space.
    ProcessResult run(const std::string& extra = "", const std::string& environment = "") const {
        return run_shell(environment + " " + command(extra), m_scratch);
    }

    TempDir m_home;
    TempDir m_scratch;
};

TEST_F(OnceScreen, PrintsTheDashboardScreenOnce) {
    const ProcessResult result = run("--theme dark");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string plain = without_sgr(result.out);
    EXPECT_NE(plain.find("\u2726 \u2727 \u2726 \u2727 TALLYHAWK \u2726 \u2727 \u2726 \u2727\n"),
              std::string::npos)
        << plain;
    // The header shows the plan and the zone pinned by command().
    EXPECT_NE(plain.find("[ pro | UTC ]\n"), std::string::npos);
    // 19,000 is the limit for the pro plan chosen by --plan pro.
    EXPECT_NE(plain.find("% (local estimate)    8,000 / 19,000\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Sonnet 62.5% | Opus 37.5%\n"), std::string::npos) << plain;
    // Printed once: nothing waits for Ctrl+C.
    EXPECT_NE(plain.find("Active session \U0001F7E2"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Ctrl+C"), std::string::npos) << plain;
    // This check reads the raw output, because without_sgr would erase the sequence. The
    // 256-colour foreground code marks the dark theme's header.
    EXPECT_NE(result.out.find("\x1b[38;5;117m"), std::string::npos) << "dark header colour";
    // The program creates this directory under HOME, so a run with the temporary HOME must leave
    // it behind.
    EXPECT_TRUE(fs::is_directory(m_home.path() / ".claude" / "config"));
}

TEST_F(OnceScreen, OptionsChangeTheScreen) {
    struct Case {
        std::string extra;
        std::string environment;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Each case lists text that must appear and text that must not. In the 12-hour case, "M
    // (estimated)" matches both an AM and a PM ending, so it passes whatever the hour of the run.
    const Case cases[] = {
        {"--no-emoji", "", {"    TALLYHAWK    ", "\u2588"}, {"\U0001F4B0", "\u2726", "\U0001F7E2"}},
        {"", "TALLYHAWK_ASCII=1", {"! [#", "model [#", "------"}, {"\u2588", "\u2591", "\u2500"}},
        {"--no-header --hide-model-distribution",
         "",
         {"Cost Usage"},
         {"TALLYHAWK", "Model Distribution", "[ pro"}},
        {"--theme classic", "", {"\x1b[36m"}, {"\x1b[38;5;"}},
        {"--theme light", "", {"\x1b[38;5;17m"}, {"\x1b[38;5;117m"}},
        {"--timezone America/New_York --time-format 12h",
         "",
         {"[ pro | America/New_York ]", "M (estimated)"},
         {}},
    };
    for (const auto& c : cases) {
        const ProcessResult result = run(c.extra, c.environment);
        EXPECT_EQ(result.status, 0) << c.extra << c.environment << result.err;
        for (const auto& text : c.present) {
            // A string that starts with ESC is a colour code, which the stripped copy no longer
            // holds, so it is looked for in the raw output.
            const std::string& haystack =
                text.find('\x1b') == 0 ? result.out : without_sgr(result.out);
            EXPECT_NE(haystack.find(text), std::string::npos)
                << c.extra << c.environment << ": " << text;
        }
        for (const auto& text : c.absent) {
            const std::string& haystack =
                text.find('\x1b') == 0 ? result.out : without_sgr(result.out);
            EXPECT_EQ(haystack.find(text), std::string::npos)
                << c.extra << c.environment << ": " << text;
        }
    }
}

TEST_F(OnceScreen, NoActiveSessionScreenAndItsExitCode) {
    // The only entry lies seven hours back, so no session is active and the screen shows dashes
    // instead of token figures.
    m_home.write("logs/project/session.jsonl",
                 assistant_log_line(epoch_now() - 7 * 3600, 4000, 1000, "old") + "\n");
    const ProcessResult result = run();
    // Status 20, not 0, reports the no-active-session outcome even though the screen still prints.
    EXPECT_EQ(result.status, 20) << result.err;
    const std::string plain = without_sgr(result.out);
    EXPECT_NE(plain.find("-- / ~19,000 (-- left)"), std::string::npos) << plain;
    EXPECT_NE(plain.find("No active session \U0001F7E8"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Ctrl+C"), std::string::npos) << plain;
}

// Inside a terminal of 80 columns every gauge line fits: tmux shows each on one row.
TEST_F(OnceScreen, FitsAnEightyColumnTerminal) {
    // std::system runs the check through the shell; a non-zero status means tmux cannot be found,
    // and the test is skipped instead of failed.
    if (std::system("command -v tmux > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    // Putting the process id in the socket name gives this run its own tmux server, so parallel
    // runs neither share panes nor kill each other's server.
    const std::string socket = "tallyhawk-screen-test-" + std::to_string(::getpid());
    const fs::path done = m_scratch.path() / "done";
    // The touch marks that the program has finished writing. The sleep keeps the pane open so that
    // capture-pane can still read it afterwards.
    const std::string inner = command("--theme dark") + "; touch " + quoted(done) + "; sleep 30";
    // Fixes the detached pane at 80 columns by 40 rows, the terminal size the screen has to fit.
    const std::string start =
        "tmux -L " + socket + " new-session -d -s once -x 80 -y 40 \"" + inner + "\"";
    ASSERT_EQ(std::system(start.c_str()), 0);
    // Polls every 100 ms for at most 100 rounds, about ten seconds, for the marker file.
    for (int i = 0; i < 100 && !fs::exists(done); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const fs::path capture = m_scratch.path() / "capture.txt";
    const int captured = std::system(
        ("tmux -L " + socket + " capture-pane -t once -p > " + quoted(capture)).c_str());
    // The server is killed before any ASSERT can return early, so a failed check never leaves tmux
    // running. The status of the kill is ignored.
    [[maybe_unused]] const int killed =
        std::system(("tmux -L " + socket + " kill-server > /dev/null 2>&1").c_str());
    ASSERT_EQ(captured, 0);
    ASSERT_TRUE(fs::exists(done));

    std::istringstream rows(read_text(capture));
    std::string row;
    int gauge_rows = 0;
    // A wrapped gauge would push its closing ']' onto the next row, so every row that carries a
    // gauge label must also carry the bracket.
    while (std::getline(rows, row)) {
        if (row.find("Usage:") != std::string::npos ||
            row.find("Time to Reset:") != std::string::npos) {
            ++gauge_rows;
            EXPECT_NE(row.find(']'), std::string::npos) << "the gauge wrapped: " << row;
        }
    }
    // Exactly four rows must carry one of the two labels.
    EXPECT_EQ(gauge_rows, 4);
    const std::string text = read_text(capture);
    // The figures must end their row with a newline, which fails if they are split across two
    // rows.
    EXPECT_NE(text.find("8,000 / 19,000\n"), std::string::npos) << "the token figures wrapped:\n"
                                                                << text;
}

}  // namespace
