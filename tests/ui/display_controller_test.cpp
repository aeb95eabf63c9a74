/*
 * Drives DisplayController through screen_lines, create_data_display, the loading screen, the live
 * region and render_once_screen, always with a fixed render time of NOW. Most tests build
 * SessionBlock records with block(), wrap them with analysis() and ask a Fixture for screen lines.
 * The Fixture owns a temporary home and a shared wall clock. A snapshot argument overlays official
 * or estimated figures on the local ones. Golden files pin whole screens, while the other tests
 * search single lines with has_line and line_with for cost warnings, gauges, prediction wording
 * and the notification memory kept on disk.
 */
#include "tallyhawk/ui/display_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "support/snapshot_fixture.h"
#include "support/temp_home.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/display_width.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/timezone.h"
#include "ui/golden.h"

namespace tallyhawk::ui {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using utils::Instant;
using utils::Json;

// 2025-01-15T12:00:00Z, a Wednesday.
const Instant NOW = Instant::from_epoch_seconds(1736942400);

// Formats an instant as ISO text; block() uses it so each block's id is its own start time.
std::string iso(const Instant& instant) {
    return utils::to_iso(instant);
}

// The defaults describe the usual test block. It began two hours before NOW and runs 300 minutes,
// so it resets at 15:00 UTC. It has spent $3.00 over 40 messages and is still active.
struct BlockSpec {
    std::chrono::minutes started_ago = 120min;
    std::chrono::minutes length = 300min;
    std::int64_t tokens = 9500;
    double cost = 3.0;
    std::int64_t messages = 40;
    bool active = true;
};

// A block of `tokens` input and output tokens (and cache tokens, which a limit does not
// count) with two entries.
core::SessionBlock block(const BlockSpec& block_spec) {
    // started_ago may be negative, which puts the start after NOW; the prediction screens rely on
    // this.
    const Instant start = NOW - block_spec.started_ago;
    core::SessionBlock record;
    record.id = iso(start);
    record.is_active = block_spec.active;
    record.start_time = start;
    record.end_time = start + block_spec.length;
    // Finished blocks get an actual end 100 minutes after their start, whatever their length.
    if (!block_spec.active) {
        record.actual_end_time = start + 100min;
    }
    // Three quarters of the tokens are input and the rest output, so the default 9,500 splits into
    // 7,125 and 2,375. The fixed 700 and 7,000 in the last two fields are the cache counts. They
    // are why the shown burn rate differs from the figure behind the speed icon.
    record.token_counts = {block_spec.tokens * 3 / 4, block_spec.tokens - block_spec.tokens * 3 / 4,
                           700, 7000};
    record.cost_usd = block_spec.cost;
    // A single model entry holds the block's input and output tokens, with zero cache tokens and
    // cost.
    record.per_model_stats = {{"claude-sonnet-4-20250514",
                               {block_spec.tokens * 3 / 4, block_spec.tokens / 4, 0, 0, 0.0, 0}}};
    record.sent_messages_count = block_spec.messages;
    // Entries are default-constructed; only their count is set.
    record.entries.resize(2);
    return record;
}

data::AnalysisResult analysis(std::vector<core::SessionBlock> blocks) {
    data::AnalysisResult result;
    result.blocks = std::move(blocks);
    return result;
}

// Builds ScreenOptions for a plan, in UTC with a 24h clock unless a zone or clock is given.
ScreenOptions run_args(std::string plan, std::string zone = "UTC", std::string clock = "24h") {
    ScreenOptions args;
    args.plan = std::move(plan);
    args.timezone = std::move(zone);
    args.time_format = std::move(clock);
    return args;
}

using output::Confidence;

// Each test makes its own Fixture, so every screen gets a fresh temporary home and notification
// file.
struct Fixture {
    TempDir home;
    // Shared so that a test can move the time the controller reads by writing *wall; the lambda
    // below holds its own copy of the pointer.
    std::shared_ptr<utils::WallClockTime> wall =
        std::make_shared<utils::WallClockTime>(NOW.local());
    // The controller stores notification state under home and reads wall-clock time only through
    // this lambda, which is how a test steps past cooldowns.
    DisplayController controller{home.path(), [wall = wall] { return *wall; }};
    // Keeps TALLYHAWK_ASCII unset while the fixture lives, so the test run's environment cannot
    // change the lines.
    ScopedEnv ascii{"TALLYHAWK_ASCII", std::nullopt};

    // Defaults fit the pro plan tests: a 19,000 token limit, no snapshot and NOW as the render
    // time.
    ScreenLines screen(const data::AnalysisResult& data, const ScreenOptions& args,
                       std::int64_t limit = 19000, const output::UsageSnapshot* snapshot = nullptr,
                       Instant now = NOW) {
        return controller.screen_lines(&data, args, limit, snapshot, now);
    }
};

// Matches substrings of the raw markup, so needles must carry the style tags they expect.
bool has_line(const ScreenLines& lines, std::string_view needle) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    });
}

// Returns an empty string when nothing matches, so a later find fails the expectation instead of
// dereferencing end().
std::string line_with(const ScreenLines& lines, std::string_view needle) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    });
    return it == lines.end() ? std::string() : *it;
}

// Exact markup the screen uses for the error and cost notifications; tests check only whether each
// is present.
const std::string ERROR_LINE = "[error]Failed to get usage data[/]";
const std::string EXCEED_LINE = "[error]You have exceeded the maximum cost limit![/]";
const std::string RUN_OUT_LINE = "[warning]Cost limit will be exceeded before reset![/]";

// Each case renders in a fresh Fixture and compares the joined lines with
// tests/fixtures/ui/<golden>.txt.
TEST(DisplayController, FullScreensMatchTheirGoldenLines) {
    // Finished blocks of 20,000, 30,000 and 500 tokens. The idle case shows them with no active
    // block, and the custom case adds a default active block.
    const std::vector<core::SessionBlock> finished_limit_sessions{
        block({.started_ago = 1200min,
               .tokens = 20000,
               .cost = 10.0,
               .messages = 100,
               .active = false}),
        block({.started_ago = 900min,
               .tokens = 30000,
               .cost = 20.0,
               .messages = 200,
               .active = false}),
        block({.started_ago = 600min, .tokens = 500, .cost = 0.5, .messages = 3, .active = false}),
    };
    std::vector<core::SessionBlock> custom_blocks = finished_limit_sessions;
    custom_blocks.push_back(block({}));

    // A local estimate of 50% whose counts, 9,500 of 19,000, match the default block.
    const auto local =
        testing::five_hour_snapshot(50.0, Confidence::local_estimate, false, 9500, 19000);
    const auto official = testing::five_hour_snapshot(42.0, Confidence::official);
    const auto experimental_stale =
        testing::five_hour_snapshot(97.0, Confidence::experimental, true);
    // A snapshot that carries no forecast and no figures: the screen shows the local ones.
    const output::UsageSnapshot bare{};

    struct Case {
        std::string golden;
        data::AnalysisResult data;
        ScreenOptions args;
        std::int64_t limit;
        const output::UsageSnapshot* snapshot;
    };
    // Tokyo zone with emoji and the model distribution both switched off.
    ScreenOptions no_emoji = run_args("max20", "Asia/Tokyo");
    no_emoji.no_emoji = true;
    no_emoji.hide_model_distribution = true;
    const Case cases[] = {
        {"controller_pro_local", analysis({block({})}), run_args("pro", "Europe/Warsaw"), 19000,
         &local},
        {"controller_custom_p90", analysis(custom_blocks), run_args("custom"), 44000, &bare},
        {"controller_max5_official_12h", analysis({block({.cost = 40.0})}),
         run_args("max5", "America/New_York", "12h"), 88000, &official},
        {"controller_team_experimental_stale", analysis({block({})}), run_args("team"), 19000,
         &experimental_stale},
        {"controller_max20_no_emoji", analysis({block({})}), no_emoji, 220000, &bare},
        {"controller_idle_official", analysis(finished_limit_sessions), run_args("pro"), 19000,
         &official},
    };
    for (const auto& c : cases) {
        Fixture f;
        testing::expect_golden(f.screen(c.data, c.args, c.limit, c.snapshot), c.golden);
    }
}

// With null data the controller returns exactly the error screen built for the same plan and zone.
TEST(DisplayController, ErrorAndNoActiveSessionScreens) {
    Fixture f;
    const ScreenOptions args = run_args("max5", "Europe/Berlin");
    EXPECT_EQ(f.controller.screen_lines(nullptr, args, 19000, nullptr, NOW),
              format_error_screen("max5", "Europe/Berlin"));

    // Both an empty analysis and one holding only finished blocks give the idle screen, which
    // still shows the current time in the run's zone.
    const ScreenLines idle = f.screen(analysis({}), args);
    EXPECT_TRUE(has_line(idle, "[info]No active session[/]"));
    EXPECT_TRUE(has_line(idle, "\u23F0 [dim]13:00:00[/]")) << "Berlin is UTC+1 in January";

    const ScreenLines finished = f.screen(analysis({block({.active = false})}), args);
    EXPECT_TRUE(has_line(finished, "[info]No active session[/]"));
}

TEST(DisplayController, FirstActiveBlockWinsAndCustomLimitsApply) {
    Fixture f;
    // Both blocks are active, and the line shows 1,111, so the first active block in the list is
    // the one displayed.
    const data::AnalysisResult two = analysis({block({.tokens = 1111}), block({.tokens = 2222})});
    EXPECT_TRUE(has_line(f.screen(two, run_args("pro")), "[value]1,111[/] / [dim]19,000[/]"));

    ScreenOptions custom = run_args("custom");
    // custom_limit_tokens overrides the limit argument of 44,000 for the token gauge, which reads
    // 50,000.
    custom.custom_limit_tokens = 50000;
    const ScreenLines limited = f.screen(two, custom, 44000);
    EXPECT_TRUE(has_line(limited, "[value]1,111[/] / [dim]50,000[/]"));
    // No finished block of 18,050 tokens or more: the fixed p90 figures.
    EXPECT_TRUE(has_line(limited, "[/] / [dim]$200.00[/]"));
    // The default block's 40 messages are set against the fixed figure of 250.
    EXPECT_TRUE(has_line(limited, "[value]40[/] / [dim]250[/]"));
}

TEST(DisplayController, CostPredictionAndNotifications) {
    struct Case {
        std::string name;
        BlockSpec block;
        bool exceed;
        bool run_out;
        std::string cost_rate;
    };
    // The pro cost limit is $18.00, and the rate is cost over elapsed minutes. $9 after 60 minutes
    // is $0.15 a minute, so the remaining $9 lasts 60 minutes. With four hours to the reset that
    // brings a run-out warning; with 30 minutes left it does not. At exactly $18 neither line
    // shows.
    const Case cases[] = {
        {"$9 after an hour, reset in four hours",
         {.started_ago = 60min, .cost = 9.0},
         false,
         true,
         "[cost.low]$0.1500[/]"},
        {"$9 after an hour, reset in 30 minutes",
         {.started_ago = 60min, .length = 90min, .cost = 9.0},
         false,
         false,
         "[cost.low]$0.1500[/]"},
        {"$20 over the $18 limit: the prediction falls back to the reset",
         {.started_ago = 60min, .cost = 20.0},
         true,
         false,
         "[cost.low]$0.3333[/]"},
        {"exactly at the limit",
         {.started_ago = 60min, .cost = 18.0},
         false,
         false,
         "[cost.low]$0.3000[/]"},
        {"nothing elapsed yet",
         {.started_ago = 0min, .cost = 5.0},
         false,
         false,
         "[cost.low]$0.0000[/]"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const ScreenLines lines = f.screen(analysis({block(c.block)}), run_args("pro"));
        EXPECT_EQ(has_line(lines, EXCEED_LINE), c.exceed) << c.name;
        EXPECT_EQ(has_line(lines, RUN_OUT_LINE), c.run_out) << c.name;
        EXPECT_NE(line_with(lines, "Cost Rate").find(c.cost_rate), std::string::npos)
            << c.name << ": " << line_with(lines, "Cost Rate");
    }

    // At NOW + 30s the block has run half a minute, yet the rate is $5 rather than $10. At $5,
    // between $1 and $10, it gets cost.medium.
    Fixture f;
    const ScreenLines half_minute = f.screen(analysis({block({.started_ago = 0min, .cost = 5.0})}),
                                             run_args("pro"), 19000, nullptr, NOW + 30s);
    EXPECT_NE(line_with(half_minute, "Cost Rate").find("[cost.medium]$5.0000[/]"),
              std::string::npos)
        << "under a minute, the whole cost is the rate";
}

// The controller creates the config directory when it is built but writes the state file only when
// a notification is first marked.
TEST(DisplayController, NotificationMemoryLivesInTheHomeConfigDirectory) {
    Fixture f;
    const data::AnalysisResult over = analysis({block({.started_ago = 60min, .cost = 20.0})});
    const data::AnalysisResult fine = analysis({block({.started_ago = 60min, .cost = 1.0})});
    const auto file = f.home.path() / ".claude" / "config" / "notification_states.json";
    ASSERT_TRUE(std::filesystem::is_directory(file.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(file));

    // The first exceed is shown and marked with the wall time of 12:00.
    EXPECT_TRUE(has_line(f.screen(over, run_args("pro")), EXCEED_LINE));
    const std::string first = testing::read_text(file);
    EXPECT_NE(first.find("\"exceed_max_limit\": {\n    \"triggered\": true,\n    \"timestamp\": "
                         "\"2025-01-15T12:00:00\""),
              std::string::npos)
        << first;

    *f.wall += 1h;
    // One hour later the condition still holds and the line shows, while the 24 hour cooldown
    // leaves the stored mark as it was.
    EXPECT_TRUE(has_line(f.screen(over, run_args("pro")), EXCEED_LINE)) << "still active";
    EXPECT_EQ(testing::read_text(file), first) << "no new mark within the cooldown";
    // A block costing $1 clears the condition, so the line is gone even though the mark stays
    // stored.
    EXPECT_FALSE(has_line(f.screen(fine, run_args("pro")), EXCEED_LINE))
        << "shown only while the condition holds";

    *f.wall += 24h;
    // 25 hours after the first mark the cooldown has passed, so a fresh timestamp of 13:00 on the
    // next day is written.
    EXPECT_TRUE(has_line(f.screen(over, run_args("pro")), EXCEED_LINE));
    EXPECT_NE(testing::read_text(file).find("\"2025-01-16T13:00:00\""), std::string::npos);

    // The run-out key is asked for the first time here and reaches the file with its mark.
    f.screen(analysis({block({.started_ago = 60min, .cost = 9.0})}), run_args("pro"));
    // The $9 block from the prediction cases raises the run-out warning, stored under
    // cost_will_exceed. Marking it saves the whole map with this new key.
    EXPECT_NE(testing::read_text(file).find("\"cost_will_exceed\": {\n    \"triggered\": true"),
              std::string::npos);
}

TEST(DisplayController, TimeFigures) {
    const SessionCalculator calculator;
    const auto at = [](std::string_view text) {
        return *utils::TimezoneHandler("UTC").parse_timestamp(text);
    };
    struct Case {
        std::string name;
        std::string start;
        std::string end;
        double to_reset;
        double total;
        double elapsed;
    };
    // NOW is 12:00 UTC. The second reset passed an hour ago: it gives -60, and elapsed reaches
    // 360, beyond the 300-minute total. The third starts at 13:00 UTC, an hour ahead, so elapsed
    // stays 0 while 360 minutes remain to its 18:00 reset.
    const Case cases[] = {
        {"start and end", "2025-01-15T10:00:00+00:00", "2025-01-15T15:00:00+00:00", 180.0, 300.0,
         120.0},
        {"a passed reset", "2025-01-15T06:00:00+00:00", "2025-01-15T11:00:00+00:00", -60.0, 300.0,
         360.0},
        {"a future start elapses nothing", "2025-01-15T14:00:00+01:00", "2025-01-15T19:00:00+01:00",
         360.0, 300.0, 0.0},
    };
    for (const auto& c : cases) {
        const TimeData time = calculator.calculate_time_data(at(c.start), at(c.end), NOW);
        EXPECT_DOUBLE_EQ(time.minutes_to_reset, c.to_reset) << c.name;
        EXPECT_DOUBLE_EQ(time.total_session_minutes, c.total) << c.name;
        EXPECT_DOUBLE_EQ(time.elapsed_session_minutes, c.elapsed) << c.name;
        // Start and reset come back at offset zero even when parsed from +01:00 text.
        EXPECT_EQ(time.start_time->offset_s, 0) << c.name;
        EXPECT_EQ(time.reset_time.offset_s, 0) << c.name;
    }
}

TEST(DisplayController, PredictionWording) {
    const auto at = [](std::string_view text) {
        return *utils::TimezoneHandler("UTC").parse_timestamp(text);
    };
    struct Case {
        std::string predicted;
        std::string now;
        std::string expected;
    };
    // Labels compare the calendar dates of the two instants. The next date reads Tomorrow, the
    // same date Today, and anything further the ISO date. The year boundary in the fourth case
    // still counts as Tomorrow.
    const Case cases[] = {
        {"2025-01-16T01:10:00+00:00", "2025-01-15T23:50:00+00:00", "Tomorrow X (estimated)"},
        {"2025-01-15T23:59:00+00:00", "2025-01-15T00:00:00+00:00", "Today X (estimated)"},
        {"2025-01-17T01:10:00+00:00", "2025-01-15T23:50:00+00:00", "2025-01-17 X (estimated)"},
        {"2025-01-01T00:10:00+00:00", "2024-12-31T23:50:00+00:00", "Tomorrow X (estimated)"},
        // Dates are compared in the instants' own zone: 23:30 UTC is already the 16th in Tokyo.
        {"2025-01-16T08:30:00+09:00", "2025-01-15T20:00:00+09:00", "Tomorrow X (estimated)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prediction_time_label(at(c.predicted), at(c.now), "X"), c.expected)
            << c.predicted;
    }

    // The screen words the snapshot's forecast in the run's zone and clock, at 23:50 UTC.
    struct Screen {
        output::Forecast forecast;
        ScreenOptions args;
        std::string line;
    };
    // The display text never appears in the expected lines; the screen words exhausted_at itself.
    const auto forecast_at = [&](const char* when) {
        output::Forecast forecast;
        forecast.exhausted_at = at(when);
        forecast.display = "anything";
        return forecast;
    };
    output::Forecast reached;
    reached.display = "limit hit";
    reached.limit_reached = true;
    // late is 23:50 UTC, so 01:20 UTC on the 16th reads Tomorrow. In New York, five hours behind
    // in January, that instant is 20:20 on the 15th while now is 18:50, hence Today 8:20 PM. An
    // empty forecast shows --, and limit_reached swaps the label for Token limit.
    const Screen screens[] = {
        {forecast_at("2025-01-16T01:20:00+00:00"), run_args("pro"),
         "   [info]Tokens will run out:[/] [warning]Tomorrow 01:20 (estimated)[/]"},
        {forecast_at("2025-01-18T10:50:00+00:00"), run_args("pro"),
         "   [info]Tokens will run out:[/] [warning]2025-01-18 10:50 (estimated)[/]"},
        {forecast_at("2025-01-16T01:20:00+00:00"), run_args("pro", "America/New_York", "12h"),
         "   [info]Tokens will run out:[/] [warning]Today 8:20 PM (estimated)[/]"},
        {output::Forecast{}, run_args("pro"), "   [info]Tokens will run out:[/] [warning]--[/]"},
        {reached, run_args("pro"), "   [info]Token limit:[/]         [error]Limit reached[/]"},
    };
    const Instant late = NOW + 11h + 50min;
    for (const auto& screen : screens) {
        Fixture f;
        // A started_ago of minus 650 minutes puts the start at 22:50 UTC, one hour before late, so
        // the block is active when rendered.
        const data::AnalysisResult data = analysis({block({.started_ago = -(10h + 50min)})});
        output::UsageSnapshot snapshot;
        snapshot.forecast = screen.forecast;
        const ScreenLines lines = f.screen(data, screen.args, 19000, &snapshot, late);
        const auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Predictions:") != std::string::npos;
        });
        ASSERT_NE(heading, lines.end());
        // The forecast line sits directly under the Predictions: heading.
        EXPECT_EQ(*(heading + 1), screen.line);
    }

    Fixture f;
    // An unknown zone name falls back to another zone, in which the default block's 15:00 UTC
    // reset reads 16:00.
    ScreenOptions unknown = run_args("pro", "Not/AZone");
    const ScreenLines fallback = f.screen(analysis({block({})}), unknown, 19000, nullptr, NOW);
    EXPECT_TRUE(has_line(fallback, "\u23F0 [dim]13:00:00[/]")) << "Europe/Warsaw is UTC+1";
    EXPECT_TRUE(has_line(fallback, "[success]16:00[/]"));
}

TEST(DisplayController, SnapshotOverlay) {
    struct Case {
        std::string name;
        output::UsageSnapshot snapshot;
        std::string token_line_part;
    };
    // A NaN percentage leaves the local 50.0%, which is 9,500 of 19,000. Official, calibrated and
    // unknown figures keep the local counts and tag them (local estimate); local_estimate figures
    // carry no tag. The percentage takes one decimal in a five-wide field, so 7.25 reads 7.2 with
    // a leading space.
    const Case cases[] = {
        {"not a number keeps the local figures",
         testing::five_hour_snapshot(std::numeric_limits<double>::quiet_NaN(),
                                     Confidence::official),
         "] 50.0%    [value]9,500[/] / [dim]19,000[/]"},
        {"local figures, tokens left clamped",
         testing::five_hour_snapshot(125.0, Confidence::local_estimate, false, 23750, 19000),
         "] 125.0% [dim](local estimate)[/]    [value]23,750[/] / [dim]19,000[/]"},
        {"official percentage with local counts",
         testing::five_hour_snapshot(42.0, Confidence::official, true),
         "] 42.0% [dim](official, stale)[/]    [value]9,500[/] / [dim]19,000[/] [dim](local "
         "estimate)[/]"},
        {"calibrated percentage with local counts",
         testing::five_hour_snapshot(61.7, Confidence::calibrated),
         "] 61.7% [dim](calibrated)[/]    [value]9,500[/] / [dim]19,000[/] [dim](local "
         "estimate)[/]"},
        {"unknown confidence", testing::five_hour_snapshot(7.25, Confidence::unknown),
         "]  7.2% [dim](unknown)[/]    [value]9,500[/] / [dim]19,000[/] [dim](local estimate)[/]"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const ScreenLines lines =
            f.screen(analysis({block({})}), run_args("pro"), 19000, &c.snapshot);
        EXPECT_NE(line_with(lines, "Token Usage").find(c.token_line_part), std::string::npos)
            << c.name << ": " << line_with(lines, "Token Usage");
    }
}

// The icon beside the burn rate measures input and output tokens per minute since the block
// began, the figure its categories were set for; the shown rate counts cache tokens too.
TEST(DisplayController, SpeedIconFollowsInputAndOutputTokens) {
    struct Case {
        std::int64_t tokens;  // over the 120 minutes since the block began
        const char* icon;
    };
    // Over 120 minutes, 1,200 tokens is 10 a minute (Slow), 12,000 is 100 (Normal) and 60,000 is
    // 500 (Very fast). The snapshot's 150,000 would put all three in Very fast.
    const Case cases[] = {{1200, "\U0001F40C"}, {12000, "\u27A1\uFE0F"}, {60000, "\u26A1"}};
    for (const auto& c : cases) {
        Fixture f;
        output::UsageSnapshot snapshot = testing::five_hour_snapshot(10.0, Confidence::official);
        snapshot.local.burn_rate_tokens_per_minute = 150000.0;
        const ScreenLines lines =
            f.screen(analysis({block({.tokens = c.tokens})}), run_args("pro"), 19000, &snapshot);
        const std::string line = line_with(lines, "Burn Rate");
        EXPECT_NE(line.find("150000.0"), std::string::npos) << line;
        // The icon ends the line, after the shown rate.
        EXPECT_TRUE(line.ends_with(c.icon)) << c.tokens << ": " << line;
    }
}

TEST(DisplayController, AnOfficialResetTimeSetsTheTimeGauge) {
    // The local block began two hours ago and ends in three; the official window resets
    // in 90 minutes.
    const auto window = [](Confidence confidence, std::optional<Instant> resets_at,
                           std::optional<Confidence> resets_at_confidence = std::nullopt) {
        output::UsageSnapshot snapshot = testing::five_hour_snapshot(40.0, confidence);
        snapshot.five_hour.resets_at = resets_at;
        snapshot.five_hour.resets_at_confidence = resets_at_confidence;
        return snapshot;
    };
    const Instant reset = NOW + 90min;
    struct Case {
        std::string name;
        output::UsageSnapshot snapshot;
        std::string time_left;
    };
    // An official reset replaces the block's 15:00 reset. It counts as official either from
    // official figures or through resets_at_confidence. A reset at NOW, or 5h 1s ahead, is
    // ignored, and the gauge keeps 3h 0m.
    const Case cases[] = {
        {"reset kept from a stale capture",
         window(Confidence::calibrated, reset, Confidence::official), "] 1h 30m"},
        {"official figures", window(Confidence::official, reset), "] 1h 30m"},
        {"official reset in another offset", window(Confidence::official, reset.with_offset(3600)),
         "] 1h 30m"},
        {"local reset time", window(Confidence::local_estimate, reset), "] 3h 0m"},
        {"no reset time", window(Confidence::official, std::nullopt), "] 3h 0m"},
        {"official reset already passed", window(Confidence::official, NOW), "] 3h 0m"},
        {"official reset further than one window ahead",
         window(Confidence::official, NOW + 5h + 1s), "] 3h 0m"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const ScreenLines lines =
            f.screen(analysis({block({})}), run_args("pro"), 19000, &c.snapshot);
        EXPECT_NE(line_with(lines, "Time to Reset").find(c.time_left), std::string::npos)
            << c.name << ": " << line_with(lines, "Time to Reset");
    }
}

TEST(DisplayController, StyledLinesAndTheLiveRegion) {
    Fixture f;
    std::ostringstream out;
    // Styled output goes to the stream through the light theme.
    f.controller.use_console(
        terminal::Console(out, terminal::theme_manager().themes().at("light").sheet));
    const data::AnalysisResult data = analysis({block({})});
    const terminal::Lines lines =
        f.controller.create_data_display(&data, run_args("pro"), 19000, nullptr, NOW);
    const ScreenLines markup =
        f.controller.screen_lines(&data, run_args("pro"), 19000, nullptr, NOW);
    // create_data_display gives one styled line per markup line from screen_lines; index 2 holds
    // the plan and zone banner.
    ASSERT_EQ(lines.size(), markup.size());
    EXPECT_EQ(lines[2].plain(), "[ pro | UTC ]");

    const terminal::Lines loading = f.controller.create_loading_display("custom", "UTC");
    EXPECT_EQ(loading.size(), 12u);

    // The manager keeps the region it creates. Updating it with the loading lines between start
    // and stop writes them to the console stream.
    auto region = f.controller.live_manager().create_live_display(false, nullptr, 2.0);
    ASSERT_TRUE(region);
    EXPECT_EQ(f.controller.live_manager().live_display(), region);
    region->start();
    region->update(loading, true);
    region->stop();
    EXPECT_NE(out.str().find("Loading..."), std::string::npos);
}

// At 80 columns every line holding a gauge cell fits in 80 display cells, and the Cost Usage gauge
// shrinks to 26 cells; at 300 columns it stops at 50.
TEST(DisplayController, FitsGaugesIntoNarrowTerminals) {
    Fixture f;
    const data::AnalysisResult data = analysis({block({})});
    f.controller.set_columns([] { return 80; });
    for (const std::string& line : f.screen(data, run_args("pro"))) {
        if (line.find("\u2591") != std::string::npos) {
            EXPECT_LE(utils::display_width(line), 80) << line;
        }
    }
    // Counts occurrences of the two gauge cell characters, scanning for each in turn.
    const auto gauge_cells = [](const std::string& line) {
        std::size_t count = 0;
        for (const std::string_view cell : {"\u2588", "\u2591"}) {
            for (auto at = line.find(cell); at != std::string::npos; at = line.find(cell, at + 1)) {
                ++count;
            }
        }
        return count;
    };
    EXPECT_EQ(gauge_cells(line_with(f.screen(data, run_args("pro")), "Cost Usage")), 26u);
    f.controller.set_columns([] { return 300; });
    EXPECT_EQ(gauge_cells(line_with(f.screen(data, run_args("pro")), "Cost Usage")), 50u);
}

TEST(DisplayController, RenderOnceScreenPrintsWithTheRunTheme) {
    const testing::TempHome home;
    const ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    ScreenOptions args = run_args("pro");
    args.theme = "Classic";
    std::ostringstream out;
    // Prints straight to out with the theme named in args, and creates the config directory under
    // the temporary home.
    render_once_screen(analysis({block({})}), args, 19000, output::UsageSnapshot{}, out, NOW);
    const std::string text = out.str();
    EXPECT_NE(text.find("TALLYHAWK"), std::string::npos);
    EXPECT_NE(text.find("\x1b[36m"), std::string::npos) << "classic header is cyan";
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".claude" / "config"));
    // Forget the theme this run selected, so later automatic selections detect again.
    terminal::theme_manager().get_theme("not-a-theme");
}

TEST(DisplayController, RenderOnceScreenWithNoColorIsThePlainText) {
    const testing::TempHome home;
    const ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    ScreenOptions args = run_args("pro");
    args.theme = "classic";
    std::ostringstream styled;
    render_once_screen(analysis({block({})}), args, 19000, output::UsageSnapshot{}, styled, NOW);
    args.no_color = true;
    std::ostringstream plain;
    render_once_screen(analysis({block({})}), args, 19000, output::UsageSnapshot{}, plain, NOW);
    EXPECT_EQ(plain.str().find('\x1b'), std::string::npos) << plain.str();
    // The plain text must equal the styled text after every SGR sequence (ESC [ digits and
    // semicolons m) is removed, so colour is the only difference.
    EXPECT_EQ(plain.str(), std::regex_replace(styled.str(), std::regex("\x1b\\[[0-9;]*m"), ""));
    terminal::theme_manager().get_theme("not-a-theme");
}

}  // namespace
}  // namespace tallyhawk::ui
