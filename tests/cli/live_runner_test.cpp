/*
 * Tests the live monitoring path from small helpers up to whole runs. First come the refresh-rate
 * log message, the loading-progress wrapper, and StopSignals, which blocks the stop and resize
 * signals and hands them to a waiter. Next, LiveUpdateHandler turns each data update into screen
 * lines, a terminal title and a state file, through sinks the fixture records. Last,
 * run_monitoring_with runs end to end, with a context that supplies the analysis and the wait for
 * a stop. The fixture writes one usage log shared by the handler tests and the whole-run tests.
 */
#include "tallyhawk/cli/live_runner.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/cli/live_updates.h"
#include "tallyhawk/cli/stop_signals.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/data/data_paths.h"
#include "tallyhawk/terminal/terminal_control.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/time_utils.h"

namespace tallyhawk::cli {
namespace {

namespace fs = std::filesystem;
using testing::assistant_log_line;
using testing::epoch_now;
using testing::read_text;
using testing::TempDir;
using testing::TempHome;
using utils::Json;

// The exact bytes print_themed writes for the text in the style, colour codes included.
std::string themed(const std::string& text, const std::string& style) {
    std::ostringstream out;
    terminal::print_themed(text, style, out);
    return out.str();
}

// Joins each line's text without styling, one per line, so tests can search a whole screen.
std::string plain(const terminal::Lines& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line.plain() + "\n";
    }
    return text;
}

// The search restarts one character after each match, so overlapping occurrences are counted too.
std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++n;
    }
    return n;
}

// SIG_BLOCK with a null set changes nothing and only reads the calling thread's current mask.
bool blocked_here(int signal_number) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal_number) == 1;
}

// ---- the refresh-rate log line ----------------------------------------------------------

TEST(LiveRefreshRate, MessageShowsRateAndRoundedPeriod) {
    // The period is 1000 / rate rounded to whole milliseconds: 0.75 Hz gives 1333.3 and prints
    // 1333, 3.0 Hz gives 333. The rate keeps at least one decimal, so 8 prints "8.0" and 0.75
    // prints "0.75".
    struct Case {
        double rate;
        const char* text;
    };
    const Case cases[] = {
        {8.0, "Display refresh rate: 8.0 Hz (125ms)"},
        {0.75, "Display refresh rate: 0.75 Hz (1333ms)"},
        {0.1, "Display refresh rate: 0.1 Hz (10000ms)"},
        {20.0, "Display refresh rate: 20.0 Hz (50ms)"},
        {3.0, "Display refresh rate: 3.0 Hz (333ms)"},
        {1.6, "Display refresh rate: 1.6 Hz (625ms)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_refresh_rate_message(c.rate), c.text);
    }
}

// ---- stop signals -----------------------------------------------------------------------

// Only the first read reaches the loading screen: later cycles would cover the dashboard.
TEST(LoadingProgress, OnlyTheFirstReadIsShown) {
    std::vector<bool> asked;
    // The wrapped analysis reports a progress of one file done on the first call only. The
    // callback checks that the report is forwarded unchanged.
    const monitoring::AnalyzeFunction analyze = with_loading_progress(
        [&](const data::AnalyzeOptions& options) {
            asked.push_back(static_cast<bool>(options.progress));
            if (options.progress) {
                options.progress({1, 2, 10, 20});
            }
            return std::optional(data::AnalysisResult{});
        },
        [&](const utils::Progress& progress) { EXPECT_EQ(progress.files_done, 1u); });
    analyze({});
    analyze({});
    analyze({});
    // Only the first call had a progress callback set; the next two ran without one.
    EXPECT_EQ(asked, (std::vector<bool>{true, false, false}));
}

// Nothing may be blocked before; the constructor blocks SIGINT and SIGTERM, and the destructor
// unblocks them at the closing brace.
TEST(StopSignalsTest, BlocksTheSignalsAndHandsThemToTheWaiter) {
    ASSERT_FALSE(blocked_here(SIGINT));
    {
        const StopSignals signals;
        EXPECT_TRUE(blocked_here(SIGINT));
        EXPECT_TRUE(blocked_here(SIGTERM));
        EXPECT_EQ(signals.take_pending(), std::nullopt);

        raise(SIGINT);  // blocked: queued instead of ending the test process
        // take_pending hands out a queued signal once and then reports nothing, without waiting.
        EXPECT_EQ(signals.take_pending(), SIGINT);
        EXPECT_EQ(signals.take_pending(), std::nullopt);

        raise(SIGTERM);
        // wait blocks until a stop signal is pending; SIGTERM was raised first, so it returns at
        // once.
        EXPECT_EQ(signals.wait(), SIGTERM);
    }
    EXPECT_FALSE(blocked_here(SIGINT));
    EXPECT_FALSE(blocked_here(SIGTERM));
}

// The block is set in the thread that builds StopSignals, and a thread created later starts with
// that thread's mask, so it cannot take the signals itself.
TEST(StopSignalsTest, ThreadsStartedAfterwardsInheritTheBlock) {
    const StopSignals signals;
    bool int_blocked = false;
    bool term_blocked = false;
    std::thread([&] {
        int_blocked = blocked_here(SIGINT);
        term_blocked = blocked_here(SIGTERM);
    }).join();
    EXPECT_TRUE(int_blocked);
    EXPECT_TRUE(term_blocked);
}

TEST(StopSignalsTest, ASignalLeftPendingIsDroppedNotDeliveredAtTheEnd) {
    {
        const StopSignals signals;
        raise(SIGINT);  // a second Ctrl+C during the clean-up
    }
    // Still alive: the default action of SIGINT would have ended the test process here.
    EXPECT_FALSE(blocked_here(SIGINT));
    sigset_t pending;
    // After the guard ends, SIGINT is neither blocked nor pending: the queued one was discarded,
    // not delivered.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGINT), 0);
}

// wait_for sorts events into resize (SIGWINCH), stop (SIGTERM or SIGINT) and timeout.
TEST(StopSignalsTest, WaitForTellsAResizeFromAStop) {
    const StopSignals signals;
    EXPECT_TRUE(blocked_here(SIGWINCH));
    raise(SIGWINCH);
    EXPECT_EQ(signals.wait_for(std::chrono::seconds(5)), SignalEvent::resize);
    raise(SIGTERM);
    EXPECT_EQ(signals.wait_for(std::chrono::seconds(5)), SignalEvent::stop);
    EXPECT_EQ(signals.wait_for(std::chrono::milliseconds(1)), SignalEvent::timeout);
    // A resize never ends the plain wait of the tables.
    raise(SIGWINCH);
    raise(SIGINT);
    // The SIGWINCH raised just before is passed over, and the plain wait returns the SIGINT after
    // it.
    EXPECT_EQ(signals.wait(), SIGINT);
}

#if defined(__linux__)
// The dashboard's wait: woken by a key, a signal or the time-out, whichever comes first.
TEST(StopSignalsTest, WaitForInputWakesOnAKeyASignalOrTheTimeOut) {
    const StopSignals signals;
    int input[2];
    // The read end is given to wait_for as the input to watch; the write end produces the keys.
    ASSERT_EQ(::pipe(input), 0);
    const auto after = [&](std::chrono::milliseconds timeout) {
        return signals.wait_for(timeout, input[0]);
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(after(std::chrono::milliseconds(120)), SignalEvent::timeout);
    // The timeout must really elapse: at least 120 ms pass before the timeout is reported.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(120));
    ASSERT_EQ(::write(input[1], "q", 1), 1);
    EXPECT_EQ(after(std::chrono::seconds(5)), SignalEvent::input);
    char key = 0;
    // Draining the key empties the pipe; without this, the later waits would report input instead
    // of the signals.
    ASSERT_EQ(::read(input[0], &key, 1), 1);
    raise(SIGWINCH);
    EXPECT_EQ(after(std::chrono::seconds(5)), SignalEvent::resize);
    raise(SIGTERM);
    EXPECT_EQ(after(std::chrono::seconds(5)), SignalEvent::stop);
    // Input that ended (its writer gone) no longer wakes the wait.
    ::close(input[1]);
    // The result of the first wait after the writer closed is not checked; the wait after it must
    // run to its time-out.
    after(std::chrono::milliseconds(1));
    EXPECT_EQ(after(std::chrono::milliseconds(50)), SignalEvent::timeout);
    ::close(input[0]);
}
#endif

// ---- one update ---------------------------------------------------------------------------

class LiveUpdates : public ::testing::Test {
  protected:
    // The two older lines form completed blocks; the line ten minutes old is the active block.
    void SetUp() override {
        utils::reset_logging_for_tests();
        // Completed blocks of 20,000 and 30,000 tokens (a P90 estimate of 37,000) and an
        // active block of 1,500 tokens.
        std::string text;
        for (const auto& line : {assistant_log_line(now - 30 * 3600, 15000, 5000, "a"),
                                 assistant_log_line(now - 20 * 3600, 20000, 10000, "b"),
                                 assistant_log_line(now - 600, 1000, 500, "c")}) {
            text += line + "\n";
        }
        home.write("logs/p/s.jsonl", text);
        // A custom plan with an explicit limit, so the tests can tell the explicit 50,000 from the
        // 37,000 a cycle passes in.
        args.plan = "custom";
        args.custom_limit_tokens = 50000;
        args.data_paths = {(home.path() / "logs").string()};
    }
    void TearDown() override { utils::reset_logging_for_tests(); }

    utils::Instant instant() const { return utils::Instant::from_epoch_seconds(double(now)); }

    // Runs the real analysis over the fixture's log at the fixed instant. The result is packed as
    // one monitoring update that carries the given limit, which plays the cycle's own estimate.
    monitoring::MonitoringUpdate update(std::int64_t token_limit = 37000) const {
        data::AnalyzeOptions options;
        options.hours_back = 192;
        options.data_path = args.data_paths;
        options.now = instant();
        monitoring::MonitoringUpdate result;
        result.data = std::make_shared<const data::AnalysisResult>(data::analyze_usage(options));
        result.token_limit = token_limit;
        return result;
    }

    // Each call builds a new handler whose sinks record into the fixture. The starting limit is
    // 19,000, and the clock runs `later` seconds ahead of `now`.
    LiveUpdateHandler handler(bool stdout_is_terminal = false) {
        LiveUpdateSinks sinks;
        sinks.show = [this](terminal::Lines content) {
            // Throws once and then clears the flag, so the update after a failure can succeed.
            if (fail_next_show) {
                fail_next_show = false;
                throw std::runtime_error("renderer gone");
            }
            shown.push_back(std::move(content));
        };
        sinks.emit = [this](std::string_view text) { emitted.emplace_back(text); };
        sinks.clock = [this] { return utils::Instant::from_epoch_seconds(double(now + later)); };
        sinks.stdout_is_terminal = stdout_is_terminal;
        return LiveUpdateHandler(args, 19000, std::make_shared<ui::DisplayController>(home.path()),
                                 sinks);
    }

    TempHome home;
    const std::int64_t now = epoch_now();
    std::int64_t later = 0;  // seconds the handler's clock runs ahead of `now`
    core::RunArgs args;
    std::vector<terminal::Lines> shown;
    std::vector<std::string> emitted;
    bool fail_next_show = false;
};

// The explicit limit wins only on the custom plan; otherwise the cycle's limit is used, and a
// cycle without one (0) falls back to the starting limit.
TEST_F(LiveUpdates, LimitOfAnUpdate) {
    struct Case {
        std::string plan;
        std::optional<std::int64_t> custom_limit;
        std::int64_t cycle_limit;  // 0: the cycle had none
        std::int64_t expected;
    };
    const Case cases[] = {
        {"custom", 50000, 37000, 50000},  // the explicit limit beats the P90 estimate
        {"custom", std::nullopt, 37000, 37000},
        {"custom", std::nullopt, 0, 19000},  // the starting limit
        {"max5", 50000, 88000, 88000},
        {"max5", std::nullopt, 0, 19000},
    };
    for (const auto& c : cases) {
        args.plan = c.plan;
        args.custom_limit_tokens = c.custom_limit;
        monitoring::MonitoringUpdate u;
        u.token_limit = c.cycle_limit;
        EXPECT_EQ(handler().token_limit_for(u), c.expected) << c.plan << " " << c.cycle_limit;
    }
}

// The full screen shows the active block against the explicit limit, and the compact mode shows a
// single line: 1,500 of 50,000 is 3.0%.
TEST_F(LiveUpdates, FullScreenOrCompactLineWithTheExplicitLimit) {
    handler().on_data_update(update());
    args.compact = true;
    handler().on_data_update(update());
    ASSERT_EQ(shown.size(), 2u);

    const std::string screen = plain(shown[0]);
    EXPECT_NE(screen.find("1,500 / 50,000"), std::string::npos) << screen;
    // The cycle's 37,000 must not appear anywhere on the screen.
    EXPECT_EQ(screen.find("37,000"), std::string::npos) << screen;

    ASSERT_EQ(shown[1].size(), 1u);
    EXPECT_EQ(shown[1][0].plain().rfind("claude 3.0% (1.5K/50.0K) | ", 0), 0u)
        << shown[1][0].plain();
}

// The sizes and the clock are read through lambdas over local variables, so the test can change
// them between redraws.
TEST_F(LiveUpdates, RedrawShowsTheLastUpdateAtTheNewSizeAndTime) {
    args.plan = "pro";
    args.timezone = "UTC";
    args.time_format = "24h";
    int columns = 120;
    int rows = 40;
    std::int64_t seconds = now;
    LiveUpdateSinks sinks;
    sinks.show = [this](terminal::Lines content) { shown.push_back(std::move(content)); };
    sinks.emit = [](std::string_view) {};
    sinks.clock = [&] { return utils::Instant::from_epoch_seconds(double(seconds)); };
    auto controller = std::make_shared<ui::DisplayController>(home.path());
    controller->set_columns([&] { return columns; });
    controller->set_rows([&] { return rows; });
    LiveUpdateHandler live(args, 19000, controller, sinks);

    live.redraw();
    // redraw has no stored update yet, so it shows nothing at all.
    EXPECT_TRUE(shown.empty()) << "nothing to redraw before the first update";
    live.on_data_update(update(19000));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_GT(shown[0].size(), 20u);

    // The logs are gone: a redraw cannot have read them.
    std::filesystem::remove_all(home.path() / "logs");
    columns = 60;
    rows = 16;
    seconds += 7;
    live.redraw();
    ASSERT_EQ(shown.size(), 2u);
    const std::string screen = plain(shown[1]);
    EXPECT_LE(shown[1].size(), 16u);
    for (const auto& line : shown[1]) {
        EXPECT_LE(line.width(), 60) << line.plain();
    }
    EXPECT_NE(screen.find("1,500 / 19,000"), std::string::npos) << screen;
    const std::string clock = utils::format_display_time(
        utils::Instant::from_epoch_seconds(double(seconds)), false, true);
    // The header's clock must show the advanced time, formatted the way the handler formats it.
    EXPECT_NE(screen.find(clock + " \U0001F4DD"), std::string::npos) << clock << "\n" << screen;

    rows = 10;  // below 60x16: the compact line
    live.redraw();
    ASSERT_EQ(shown.size(), 3u);
    ASSERT_EQ(shown[2].size(), 1u);
    // 1,500 of 19,000 is 7.89%, shown rounded as 7.9%.
    EXPECT_EQ(shown[2][0].plain().rfind("claude 7.9% (1.5K/19.0K) | ", 0), 0u)
        << shown[2][0].plain();
}

TEST_F(LiveUpdates, TheCalibrationIsReadAgainAfterAMinute) {
    // Three captures of the windows of the two older requests, each 30 % of a budget of
    // 100,000 tokens (by cost alike, one model): the active block's 1,500 tokens are 1.5 %.
    std::string history;
    // Each tuple is the capture time, the window's reset time and the used percentage. The record
    // is written as one JSON line of the status-line history.
    for (const auto& [captured, reset, pct] :
         {std::tuple{now - 29 * 3600, now - 28 * 3600, 20.0},
          std::tuple{now - 19 * 3600 - 1800, now - 18 * 3600, 30.0},
          std::tuple{now - 19 * 3600, now - 18 * 3600, 30.0}}) {
        history +=
            "{\"captured_at_epoch\": " + std::to_string(captured) +
            ", \"rate_limits\": {\"five_hour\": {\"used_percentage\": " + std::to_string(pct) +
            ", \"resets_at\": " + std::to_string(reset) + "}}}\n";
    }
    const fs::path file = home.write(".tallyhawk/statusline/history.jsonl", history);
    args.compact = true;
    // One handler is kept across the three updates, so any calibration it read can be reused.
    LiveUpdateHandler live = handler();
    live.on_data_update(update());
    // With the history file removed, only a handler that still holds its first read can show 1.5%.
    fs::remove(file);
    // At 59 seconds the first calibration is still used; at 60 it is read again, finds no file,
    // and the line falls back to 1,500 of 50,000 tokens, which is 3.0%.
    later = 59;
    live.on_data_update(update());
    later = 60;
    live.on_data_update(update());
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0][0].plain().rfind("claude 1.5% | ", 0), 0u) << shown[0][0].plain();
    EXPECT_EQ(shown[1][0].plain().rfind("claude 1.5% | ", 0), 0u) << shown[1][0].plain();
    EXPECT_EQ(shown[2][0].plain().rfind("claude 3.0% (1.5K/50.0K) | ", 0), 0u)
        << shown[2][0].plain();
}

// A title is emitted only when set_terminal_title is on and stdout is a terminal.
TEST_F(LiveUpdates, TitleOnlyWhenAskedAndOnATerminal) {
    args.compact = true;
    handler(true).on_data_update(update());
    EXPECT_TRUE(emitted.empty());  // not asked

    args.set_terminal_title = true;
    args.title_format = "{pct:.0f}% {plan}\x1b";
    handler(false).on_data_update(update());
    EXPECT_TRUE(emitted.empty());  // no terminal

    handler(true).on_data_update(update());
    // The percentage is formatted with no decimals (3.0 becomes "3"), the escape byte in the
    // format does not reach the title, and the text sits inside the terminal's title sequence.
    EXPECT_EQ(emitted, std::vector<std::string>{"\x1b]0;3% custom\x07"});
}

// Setting state_file alone writes nothing; the file appears only once write_state is on too.
TEST_F(LiveUpdates, StateFileWhenAsked) {
    const fs::path state = home.path() / "state" / "now.json";
    args.state_file = state.string();
    handler().on_data_update(update());
    EXPECT_FALSE(fs::exists(state));

    args.write_state = true;
    handler().on_data_update(update());
    const Json written = Json::parse(read_text(state));
    // The state records the explicit 50,000 and the run's data paths.
    EXPECT_EQ(written["limits"]["five_hour"]["token_limit"], 50000);
    EXPECT_EQ(written["source"]["data_paths"], Json(args.data_paths));
}

TEST_F(LiveUpdates, AFailedUpdateIsLoggedAndTheNextOneShows) {
    std::ostringstream log;
    const utils::ScopedUnconfiguredStream capture(log);
    LiveUpdateHandler live = handler();
    fail_next_show = true;
    // A sink that throws is caught inside on_data_update, logged and dropped; nothing reaches the
    // screen.
    EXPECT_NO_THROW(live.on_data_update(update()));
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(log.str().rfind("Display update error: renderer gone\n", 0), 0u) << log.str();

    live.on_data_update(update());
    EXPECT_EQ(shown.size(), 1u);
}

// ---- whole runs -----------------------------------------------------------------------------

struct RunResult {
    // Starts at -1, so a test can tell that run_monitoring_with never returned a code.
    int code = -1;
    std::string out;
    std::string err;
};

class LiveRun : public LiveUpdates {
  protected:
    RunResult run(LiveContext context) {
        // Unset context fields get defaults: output is not a terminal, and the home is the
        // fixture's temporary home.
        context.stdout_is_terminal = context.stdout_is_terminal.value_or(false);
        context.home = context.home.value_or(home.path());
        std::ostringstream out;
        std::ostringstream err;
        RunResult result;
        result.code = run_monitoring_with(args, out, err, context);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // Stops the run once the state file shows that an update went to the screen (the
    // region draws its last content when it is left), giving up after 30 seconds.
    std::function<void()> stop_after_first_update(const fs::path& state) {
        args.write_state = true;
        args.state_file = state.string();
        // The returned function is the run's wait_for_stop: returning from it ends the run. It
        // returns once the state file exists or the deadline passes.
        return [state] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!fs::exists(state) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
    }
};

TEST_F(LiveRun, DashboardRunsInTheAlternateScreenUntilStopped) {
    // The run uses a 20 Hz refresh rate and a Tokyo zone; every analysis call must receive that
    // zone.
    args.refresh_per_second = 20;
    args.timezone = "Asia/Tokyo";
    std::mutex seen_mutex;
    std::vector<std::optional<std::string>> seen_zones;  // the monitoring thread adds to it
    LiveContext context;
    context.wait_for_stop = stop_after_first_update(home.path() / "state.json");
    // The monitoring thread calls this concurrently with the test thread, so the recorded zones
    // are guarded by the mutex.
    context.analyze = [&](const data::AnalyzeOptions& options) {
        const std::lock_guard lock(seen_mutex);
        seen_zones.push_back(options.timezone);
        return data::analyze_usage(options);
    };
    const RunResult result = run(context);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
    // Limit messages are read in the user's zone, in the orchestrator's cycles too.
    ASSERT_FALSE(seen_zones.empty());
    for (const auto& zone : seen_zones) {
        EXPECT_EQ(zone, "Asia/Tokyo");
    }

    // The run rewrites the data paths in args to the canonical form of the logs directory, in both
    // the list and the single path.
    const fs::path logs = fs::canonical(home.path() / "logs");
    EXPECT_EQ(args.data_paths, std::vector<std::string>{logs.string()});
    EXPECT_EQ(args.data_path, logs.string());

    // The starting limit's line stays on the normal screen, before the dashboard.
    const std::string announced = themed("Using custom token limit: 50,000 tokens", "info");
    const std::string enter(terminal::ENTER_ALTERNATE_SCREEN);
    const std::string leave(terminal::LEAVE_ALTERNATE_SCREEN);
    // Output must start with the limit's announcement and then the switch to the alternate screen.
    ASSERT_EQ(result.out.rfind(announced + enter, 0), 0u) << result.out;

    // Loading text comes before the data, and the data before the switch back to the normal
    // screen.
    const std::size_t loading = result.out.find("Loading...");
    const std::size_t data = result.out.find("Token Usage:");
    const std::size_t restored = result.out.find(leave);
    EXPECT_NE(loading, std::string::npos);
    EXPECT_NE(data, std::string::npos);
    EXPECT_LT(loading, data);
    EXPECT_LT(data, restored);
    // The explicit limit, not the cycle's P90 estimate of 37,000.
    EXPECT_NE(result.out.find("50,000", data), std::string::npos);
    EXPECT_EQ(result.out.find("37,000"), std::string::npos);
    // Restored once, and nothing after the closing message moves the cursor.
    EXPECT_EQ(count(result.out, leave), 1u);
    // Everything after the switch back is exactly that switch followed by the themed stopped
    // message.
    EXPECT_EQ(result.out.substr(restored),
              leave + themed("\n\n" + std::string(MONITORING_STOPPED_MESSAGE), "info"));
}

// A data path that does not exist ends the run with code 0 before any wait, printing the
// diagnostic in the error style and then the switch back to the normal screen.
TEST_F(LiveRun, NoDataDirectoryPrintsTheDiagnosticOnTheNormalScreen) {
    const fs::path missing = home.path() / "nowhere";
    args.data_paths = {missing.string()};
    bool waited = false;
    LiveContext context;
    context.wait_for_stop = [&] { waited = true; };
    const RunResult result = run(context);
    EXPECT_EQ(result.code, 0);
    EXPECT_FALSE(waited);
    EXPECT_EQ(result.out,
              themed(data::no_data_diagnostic({missing.string()}, home.path()), "error") +
                  std::string(terminal::LEAVE_ALTERNATE_SCREEN));
}

TEST_F(LiveRun, SetUpErrorRestoresTheTerminalAndPropagates) {
    TempDir broken_home;
    // A file named .claude makes setting up the run fail with a filesystem error.
    broken_home.write(".claude", "a file where the notification memory wants a directory");
    bool waited = false;
    LiveContext context;
    context.home = broken_home.path();
    context.wait_for_stop = [&] { waited = true; };
    std::ostringstream out;
    std::ostringstream err;
    std::ostringstream log;
    context.stdout_is_terminal = false;
    {
        const utils::ScopedUnconfiguredStream capture(log);
        // The error escapes run_monitoring_with, but only after it was logged, reported on err and
        // the terminal restored.
        EXPECT_THROW(run_monitoring_with(args, out, err, context), fs::filesystem_error);
    }
    EXPECT_EQ(log.str().rfind("Terminal error: ", 0), 0u) << log.str();
    EXPECT_FALSE(waited);
    EXPECT_EQ(err.str().rfind("\n\nError: ", 0), 0u) << err.str();
    const std::string leave(terminal::LEAVE_ALTERNATE_SCREEN);
    // The output still ends with the switch back to the normal screen, and no stopped message is
    // printed.
    EXPECT_EQ(out.str().substr(out.str().size() - leave.size()), leave);
    EXPECT_EQ(out.str().find(MONITORING_STOPPED_MESSAGE), std::string::npos);
}

}  // namespace
}  // namespace tallyhawk::cli
