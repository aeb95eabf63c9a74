// Runs the built dashboard in a detached tmux session (a real terminal) against log trees
// written relative to the current time, in a temporary HOME: the first frame, a new request
// showing up, Ctrl+C and the restored terminal; the compact line; no data directory; the
// daily and monthly tables on a terminal and into a pipe.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_run.h"
#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/utils/display_width.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tallyhawk::testing::assistant_log_line;
using tallyhawk::testing::binary_dir;
using tallyhawk::testing::epoch_now;
using tallyhawk::testing::output_of;
using tallyhawk::testing::quoted;
using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;
using tallyhawk::utils::display_width;

// Generous for the sanitizer build, yet bounded: a hung dashboard fails the test.
constexpr auto START_TIMEOUT = std::chrono::seconds(60);
constexpr auto STEP_TIMEOUT = std::chrono::seconds(30);

bool tmux_available() {
    return std::system("command -v tmux > /dev/null 2>&1") == 0;
}

// Polls `ready` every 100 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& ready, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ready()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// One tmux server of our own (its own socket, no user configuration) with one pane, 120x40
// unless asked otherwise; the server is killed with everything in it when the object goes.
class TmuxPane {
  public:
    explicit TmuxPane(const std::string& shell_command, int columns = 120, int rows = 40)
        : m_socket("tallyhawk-live-" + std::to_string(::getpid()) + "-" +
                   std::to_string(s_next++)) {
        m_started = std::system((tmux() + " new-session -d -x " + std::to_string(columns) + " -y " +
                                 std::to_string(rows) + " " + single_quoted(shell_command))
                                    .c_str()) == 0;
    }
    // The pane's lines with wrapped lines joined (a line longer than the pane wrapped).
    std::vector<std::string> joined_lines() const {
        std::vector<std::string> lines;
        std::istringstream text(output_of(tmux() + " capture-pane -p -J 2>/dev/null"));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) {
            lines.pop_back();
        }
        return lines;
    }
    void resize(int columns, int rows) const {
        std::system((tmux() + " resize-window -x " + std::to_string(columns) + " -y " +
                     std::to_string(rows))
                        .c_str());
    }
    ~TmuxPane() { std::system((tmux() + " kill-server > /dev/null 2>&1").c_str()); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return m_started; }
    std::string capture() const { return output_of(tmux() + " capture-pane -p 2>/dev/null"); }
    // A pane variable such as alternate_on or cursor_flag.
    std::string pane_flag(const std::string& name) const {
        std::string value = output_of(tmux() + " display-message -p '#{" + name + "}'");
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
            value.pop_back();
        }
        return value;
    }
    void send_keys(const std::string& keys) const {
        std::system((tmux() + " send-keys " + keys).c_str());
    }
    bool shows(const std::string& text, Clock::duration timeout = STEP_TIMEOUT) const {
        return eventually([&] { return capture().find(text) != std::string::npos; }, timeout);
    }

  private:
    std::string tmux() const { return "tmux -L " + m_socket + " -f /dev/null"; }
    static std::string single_quoted(const std::string& text) {
        std::string quoted = "'";
        for (const char c : text) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return quoted + "'";
    }

    static inline std::atomic<int> s_next{0};
    std::string m_socket;
    bool m_started = false;
};

class LiveProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tmux_available()) {
            GTEST_SKIP() << "tmux is not installed";
        }
    }

    fs::path home() const { return m_home.path(); }
    fs::path logs() const { return m_home.path() / "logs"; }
    fs::path exit_file() const { return m_scratch.path() / "exit.txt"; }

    void write_log(const std::vector<std::string>& lines, const std::string& file) const {
        std::ofstream out(logs() / file, std::ios::app);
        for (const auto& line : lines) {
            out << line << '\n';
        }
    }

    // The shell line tmux runs: a marker on the normal screen, the terminal settings before
    // and after, the dashboard, its exit status; then the pane stays for inspection.
    std::string shell_line(const std::string& options, const fs::path& data) const {
        const fs::path scratch = m_scratch.path();
        return "echo BEFORE-THE-DASHBOARD; stty -g > " + quoted(scratch / "stty-before") +
               "; HOME=" + quoted(home()) + " TZ=UTC " + quoted(binary_dir() / "tallyhawk") +
               " --plan pro --timezone UTC --time-format 24h --theme dark --data-paths " +
               quoted(data) + " " + options + "; echo EXIT=$? > " + quoted(exit_file()) +
               "; stty -g > " + quoted(scratch / "stty-after") + "; sleep 600";
    }
    std::string shell_line(const std::string& options) const { return shell_line(options, logs()); }

    // Ctrl+C (or `stop`), then the exit status, the restored terminal and the closing message.
    void stop_and_expect_restored(const TmuxPane& pane, const std::string& closing,
                                  const std::function<void()>& stop = {}) const {
        if (stop) {
            stop();
        } else {
            pane.send_keys("C-c");
        }
        ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); }, STEP_TIMEOUT))
            << pane.capture();
        ASSERT_TRUE(eventually([&] { return read_text(exit_file()) == "EXIT=0\n"; },
                               std::chrono::seconds(5)))
            << read_text(exit_file());
        // The shell creates the file before stty writes into it: wait for its content.
        ASSERT_TRUE(eventually(
            [&] {
                const fs::path after = m_scratch.path() / "stty-after";
                return fs::exists(after) && !read_text(after).empty();
            },
            std::chrono::seconds(5)));
        const std::string screen = pane.capture();
        EXPECT_NE(screen.find("BEFORE-THE-DASHBOARD"), std::string::npos) << screen;
        EXPECT_NE(screen.find(closing), std::string::npos) << screen;
        EXPECT_EQ(pane.pane_flag("alternate_on"), "0");
        EXPECT_EQ(pane.pane_flag("cursor_flag"), "1");
        // Echo and line editing are back as they were.
        EXPECT_EQ(read_text(m_scratch.path() / "stty-after"),
                  read_text(m_scratch.path() / "stty-before"));
    }

    const std::int64_t m_now = epoch_now();

  private:
    TempDir m_home;
    TempDir m_scratch;
};

TEST_F(LiveProcess, DashboardFollowsNewRequestsAndStopsOnCtrlC) {
    fs::create_directories(logs() / "project");
    write_log({assistant_log_line(m_now - 1800, 600, 400, "a"),
               assistant_log_line(m_now - 600, 400, 100, "b")},
              "project/session.jsonl");
    const TmuxPane pane(shell_line("--refresh-rate 1 --refresh-per-second 4"));
    ASSERT_TRUE(pane.started());

    ASSERT_TRUE(pane.shows("1,500 / 19,000", START_TIMEOUT)) << pane.capture();
    const std::string frame = pane.capture();
    EXPECT_EQ(pane.pane_flag("alternate_on"), "1");
    EXPECT_EQ(pane.pane_flag("cursor_flag"), "0");
    EXPECT_EQ(frame.find("BEFORE-THE-DASHBOARD"), std::string::npos) << frame;
    for (const char* key : {"TALLYHAWK", "[ pro | UTC ]", "Token Usage:", "Cost Usage:",
                            "Burn Rate:", "Messages Usage:", "Ctrl+C to exit"}) {
        EXPECT_NE(frame.find(key), std::string::npos) << key << "\n" << frame;
    }

    // A new request: the figures change on a later cycle, without any key pressed.
    write_log({assistant_log_line(epoch_now(), 2000, 1000, "c")}, "project/session.jsonl");
    const auto appended = Clock::now();
    ASSERT_TRUE(pane.shows("4,500 / 19,000")) << pane.capture();
    const double seconds = std::chrono::duration<double>(Clock::now() - appended).count();
    std::cout << "new request shown after " << seconds << " s\n";

    stop_and_expect_restored(pane, "Monitoring stopped.");
    EXPECT_EQ(pane.capture().find("Token Usage:"), std::string::npos);
}

TEST_F(LiveProcess, CompactLine) {
    fs::create_directories(logs() / "project");
    write_log({assistant_log_line(m_now - 600, 1000, 500, "a")}, "project/session.jsonl");
    const TmuxPane pane(shell_line("--compact --refresh-rate 1 --refresh-per-second 4"));
    ASSERT_TRUE(pane.started());

    ASSERT_TRUE(pane.shows("claude 7.9% (1.5K/19.0K) | ", START_TIMEOUT)) << pane.capture();
    const std::string frame = pane.capture();
    EXPECT_EQ(frame.rfind("claude ", 0), 0u) << frame;  // the region's only line, at the top
    EXPECT_EQ(frame.find("Token Usage:"), std::string::npos) << frame;
    stop_and_expect_restored(pane, "Monitoring stopped.");
}

// Every line of the pane within `columns` cells and unwrapped, at most `rows` of them.
void expect_fits(const TmuxPane& pane, int columns, int rows, const std::string& where) {
    const std::vector<std::string> lines = pane.joined_lines();
    EXPECT_LE(lines.size(), static_cast<std::size_t>(rows)) << where;
    for (const std::string& line : lines) {
        EXPECT_LE(display_width(line), columns) << where << ": " << line;
    }
}

TEST_F(LiveProcess, FitsTheTerminalWithoutWrappingOrScrolling) {
    fs::create_directories(logs() / "project");
    // 189,802 tokens against the 88,000 of max5: 215.7 %, the limit reached.
    write_log({assistant_log_line(m_now - 3000, 150000, 20000, "a"),
               assistant_log_line(m_now - 600, 15000, 4802, "b")},
              "project/session.jsonl");
    struct Size {
        int columns;
        int rows;
        bool full;  // the dashboard; else the compact line
    };
    for (const Size size : {Size{80, 24, true}, Size{60, 16, true}, Size{100, 15, false}}) {
        const std::string where = std::to_string(size.columns) + "x" + std::to_string(size.rows);
        SCOPED_TRACE(where);
        fs::remove(exit_file());
        const TmuxPane pane(shell_line("--plan max5 --refresh-per-second 4"), size.columns,
                            size.rows);
        ASSERT_TRUE(pane.started());
        ASSERT_TRUE(pane.shows(size.full ? "Active session" : "claude 215.7%", START_TIMEOUT))
            << pane.capture();
        expect_fits(pane, size.columns, size.rows, where);
        const std::vector<std::string> lines = pane.joined_lines();
        ASSERT_FALSE(lines.empty());
        if (size.full) {
            // The title row is still on the screen: nothing scrolled it away.
            EXPECT_NE(lines.front().find("TALLYHAWK"), std::string::npos) << pane.capture();
            EXPECT_NE(lines.back().find("Active session"), std::string::npos) << pane.capture();
            const std::string screen = pane.capture();
            EXPECT_NE(screen.find("215.7%"), std::string::npos) << screen;
        } else {
            EXPECT_EQ(lines.size(), 1u) << pane.capture();
            EXPECT_EQ(lines.front().rfind("claude 215.7% (189.8K/88.0K) | ", 0), 0u)
                << pane.capture();
        }
        stop_and_expect_restored(pane, "Monitoring stopped.", [&] { pane.send_keys("q"); });
    }
}

TEST_F(LiveProcess, ResizeRedrawsTheLastUpdateAtOnce) {
    fs::create_directories(logs() / "project");
    write_log({assistant_log_line(m_now - 1800, 600, 400, "a")}, "project/session.jsonl");
    // No data refresh within the test: the next cycle is a minute away.
    const TmuxPane pane(shell_line("--refresh-rate 60 --refresh-per-second 0.1"), 120, 40);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.shows("1,000 / 19,000", START_TIMEOUT)) << pane.capture();
    ASSERT_GT(pane.joined_lines().size(), 17u) << "the wide layout first";

    // A new request lands in the log, then the terminal shrinks.
    write_log({assistant_log_line(epoch_now(), 2000, 1000, "b")}, "project/session.jsonl");
    const auto resized = Clock::now();
    pane.resize(70, 17);
    // The new layout: title and status line both on the 17 rows (the old frame, cropped by
    // the terminal, would have kept only its first 17 lines).
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<std::string> lines = pane.joined_lines();
            return !lines.empty() && lines.front().find("TALLYHAWK") != std::string::npos &&
                   lines.back().find("Active session") != std::string::npos;
        },
        std::chrono::seconds(1)))
        << pane.capture();
    std::cout << "new layout shown after "
              << std::chrono::duration<double>(Clock::now() - resized).count() << " s\n";
    expect_fits(pane, 70, 17, "70x17");
    const std::string screen = pane.capture();
    EXPECT_NE(screen.find("1,000 / 19,000"), std::string::npos) << "the last update" << screen;
    EXPECT_EQ(screen.find("4,000"), std::string::npos) << "no refresh in between" << screen;
    stop_and_expect_restored(pane, "Monitoring stopped.");
}

TEST_F(LiveProcess, SigtermStopsLikeCtrlC) {
    fs::create_directories(logs() / "project");
    write_log({assistant_log_line(m_now - 600, 1000, 500, "a")}, "project/session.jsonl");
    const TmuxPane pane(shell_line("--compact"));
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.shows("claude 7.9%", START_TIMEOUT)) << pane.capture();
    // The pane runs sh, and the dashboard is its child.
    const std::string pid =
        output_of("pgrep -x tallyhawk -P " + pane.pane_flag("pane_pid") + " | head -n 1");
    ASSERT_FALSE(pid.empty());
    stop_and_expect_restored(pane, "Monitoring stopped.",
                             [&] { std::system(("kill -TERM " + pid).c_str()); });
}

TEST_F(LiveProcess, NoDataDirectory) {
    const fs::path missing = home() / "no-such-dir";
    const TmuxPane pane(shell_line("", missing));
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); }, START_TIMEOUT))
        << pane.capture();
    EXPECT_TRUE(
        eventually([&] { return read_text(exit_file()) == "EXIT=0\n"; }, std::chrono::seconds(5)));
    const std::string screen = pane.capture();
    EXPECT_NE(screen.find("No Claude data directory found."), std::string::npos) << screen;
    EXPECT_NE(screen.find("  - " + missing.string()), std::string::npos) << screen;
    EXPECT_NE(screen.find("BEFORE-THE-DASHBOARD"), std::string::npos) << screen;

    // The bytes themselves: the diagnostic in the error style, never the alternate screen.
    const fs::path out = exit_file().parent_path() / "no-data.out";
    const int raw =
        std::system(("HOME=" + quoted(home()) + " " + quoted(binary_dir() / "tallyhawk") +
                     " --plan pro --timezone UTC --theme dark --data-paths " + quoted(missing) +
                     " > " + quoted(out) + " < /dev/null")
                        .c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    const std::string bytes = read_text(out);
    EXPECT_EQ(bytes.find("\x1b[?1049h"), std::string::npos);
    EXPECT_EQ(bytes.rfind("\x1b[", 0), 0u) << bytes;  // styled from its first character
}

TEST_F(LiveProcess, TablesWaitForCtrlCOnATerminal) {
    fs::create_directories(logs() / "project");
    write_log({assistant_log_line(m_now - 3 * 86400, 1000, 500, "a"),
               assistant_log_line(m_now - 600, 2000, 1000, "b")},
              "project/session.jsonl");
    struct Case {
        const char* view;
        const char* title;
    };
    for (const Case c : {Case{"daily", "Claude Code Token Usage Report - Daily (UTC)"},
                         Case{"monthly", "Claude Code Token Usage Report - Monthly (UTC)"}}) {
        SCOPED_TRACE(c.view);
        fs::remove(exit_file());
        const TmuxPane pane(shell_line(std::string("--view ") + c.view));
        ASSERT_TRUE(pane.started());
        ASSERT_TRUE(pane.shows("Press Ctrl+C to exit", START_TIMEOUT)) << pane.capture();
        const std::string table = pane.capture();
        for (const std::string& key : {std::string(c.title), std::string("Summary"),
                                       std::string("Total Tokens: 4,500"), std::string("Total")}) {
            EXPECT_NE(table.find(key), std::string::npos) << key << "\n" << table;
        }
        EXPECT_EQ(pane.pane_flag("alternate_on"), "0");
        EXPECT_FALSE(fs::exists(exit_file()));  // still waiting
        stop_and_expect_restored(pane, "Exiting...");
    }
}

TEST_F(LiveProcess, TablesIntoAPipeReturnAtOnce) {
    fs::create_directories(logs() / "project");
    write_log({assistant_log_line(m_now - 600, 2000, 1000, "b")}, "project/session.jsonl");
    for (const std::string view : {"daily", "weekly", "monthly", "blocks", "projects"}) {
        const fs::path out = exit_file().parent_path() / (view + ".out");
        const fs::path status = exit_file().parent_path() / (view + ".status");
        // `timeout` turns a hang into a failure instead of a stuck test run.
        std::system(("(HOME=" + quoted(home()) + " timeout 120 " +
                     quoted(binary_dir() / "tallyhawk") +
                     " --plan pro --timezone UTC --theme dark --view " + view + " --data-paths " +
                     quoted(logs()) + " < /dev/null; echo $? > " + quoted(status) + ") | cat > " +
                     quoted(out))
                        .c_str());
        EXPECT_EQ(read_text(status), "0\n") << view;
        const std::string text = read_text(out);
        EXPECT_NE(text.find("Claude Code Token Usage Report"), std::string::npos) << view;
        EXPECT_NE(text.find("3,000"), std::string::npos) << view;
        EXPECT_EQ(text.find("Press Ctrl+C to exit"), std::string::npos) << view;
        // Plain text: no colour, cursor or alternate-screen sequence anywhere.
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << view << "\n" << text;
    }
}

}  // namespace
