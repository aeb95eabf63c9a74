/*
 * Tests the session screens: the active dashboard and the idle screen are checked against stored
 * golden lines, and focused cases pin down gauge arithmetic, column alignment, layout variants,
 * emoji removal, confidence suffixes, the choice of bar width and column for a terminal, and how a
 * usage snapshot is read into a limit overlay. record builds one active session whose figures give
 * round shares: 12,345 of 19,000 tokens is about 65 percent and 9 of 18 dollars is 50. Each test
 * clears or sets TALLYHAWK_ASCII first, since the fallback changes icons and cells.
 */
#include "tallyhawk/ui/session_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "support/snapshot_fixture.h"
#include "support/temp_home.h"
#include "tallyhawk/utils/display_width.h"
#include "tallyhawk/utils/timezone.h"
#include "ui/golden.h"

namespace tallyhawk::ui {
namespace {

using testing::ScopedEnv;
using utils::Json;

// Same helper as in the progress bar tests: count copies of one cell string.
std::string cells(std::string_view cell, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += cell;
    }
    return text;
}

const std::string FULL = "\u2588";
const std::string EMPTY = "\u2591";

// Two models with 8,000 and 4,345 tokens between input and output.
core::ModelStatsList models() {
    core::ModelUsageStats sonnet;
    sonnet.input_tokens = 6000;
    sonnet.output_tokens = 2000;
    core::ModelUsageStats opus;
    opus.input_tokens = 3000;
    opus.output_tokens = 1345;
    return {{"claude-sonnet-4-20250514", sonnet}, {"claude-opus-4-20250514", opus}};
}

// tokens_left is 19,000 - 12,345 = 6,655 and the usage 12,345 / 19,000 = 64.97%, given as 65.0;
// 120 of 300 elapsed minutes leaves 3h.
SessionDisplayData record(std::string plan) {
    SessionDisplayData data;
    data.plan = std::move(plan);
    data.timezone = "Europe/Warsaw";
    data.tokens_used = 12345;
    data.token_limit = 19000;
    data.usage_percentage = 65.0;
    data.tokens_left = 6655;
    data.elapsed_session_minutes = 120.0;
    data.total_session_minutes = 300.0;
    data.burn_rate = 98.7;
    data.velocity_rate = 98.7;
    data.session_cost = 9.0;
    data.per_model_stats = models();
    data.sent_messages = 42;
    data.predicted_end_str = "Today 14:30 (estimated)";
    data.reset_time_str = "15:00";
    data.current_time_str = "12:00:00";
    return data;
}

// Sets the p90 cost and message limits that the cost and message gauges divide by.
SessionDisplayOptions plan_options(double cost_limit, std::int64_t messages) {
    SessionDisplayOptions options;
    options.cost_limit_p90 = cost_limit;
    options.messages_limit_p90 = messages;
    return options;
}

// The first line that contains `needle`.
std::string line_with(const ScreenLines& lines, std::string_view needle) {
    // An empty string is returned when nothing matches, so a missing line fails the comparison
    // instead of dereferencing end.
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    });
    return it == lines.end() ? std::string() : *it;
}

TEST(SessionScreen, ActiveScreensMatchTheirGoldenLines) {
    const ScopedEnv plain("TALLYHAWK_ASCII", std::nullopt);
    struct Case {
        std::string golden;
        SessionDisplayData data;
        SessionDisplayOptions options;
        bool ascii = false;
    };
    // Each case renders under its own ASCII setting, and the golden name picks the stored lines to
    // compare against.
    std::vector<Case> cases;
    cases.push_back({"active_pro", record("pro"), plan_options(18.0, 250)});
    {
        Case c{"active_pro_no_emoji", record("pro"), plan_options(18.0, 250)};
        c.options.no_emoji = true;
        cases.push_back(c);
    }
    cases.push_back({"active_pro_ascii", record("pro"), plan_options(18.0, 250), true});
    {
        // $250 against a $200 limit, 12,345 of 50,000 tokens = 24.7%, both notification flags on
        // and the model section hidden.
        Case c{"active_custom_notifications", record("custom"), plan_options(200.0, 250)};
        c.data.session_cost = 250.0;
        c.data.token_limit = 50000;
        c.data.tokens_left = 37655;
        c.data.usage_percentage = 24.7;
        c.data.show_exceed_notification = true;
        c.data.show_tokens_will_run_out = true;
        c.options.hide_model_distribution = true;
        cases.push_back(c);
    }
    {
        // Usage past 100%, no models, and an official but stale limit with a token label.
        Case c{"active_team_official_stale", record("team"), plan_options(18.0, 250)};
        c.data.usage_percentage = 150.0;
        c.data.elapsed_session_minutes = 174.3;
        c.data.per_model_stats = {};
        c.options.limit_confidence = "official";
        c.options.limit_stale = true;
        c.options.limit_tokens_label = "local estimate";
        cases.push_back(c);
    }
    {
        Case c{"active_max20_no_header", record("max20"), plan_options(140.0, 2000)};
        c.data.session_cost = 0.42;
        c.data.sent_messages = 0;
        c.data.burn_rate = 420.0;
        c.data.velocity_rate = 420.0;
        c.options.no_header = true;
        c.options.limit_confidence = "local_estimate";
        cases.push_back(c);
    }
    {
        // A negative tokens_left, as when usage has passed the limit.
        Case c{"active_other_plan", record("enterprise"), plan_options(18.0, 250)};
        c.data.tokens_left = -1200;
        c.options.limit_confidence = "experimental";
        c.options.limit_tokens_label = "local estimate";
        cases.push_back(c);
    }
    const SessionDisplayComponent component;
    for (const auto& c : cases) {
        // This inner setting overrides the outer one for just this case.
        const ScopedEnv ascii("TALLYHAWK_ASCII",
                              c.ascii ? std::optional<std::string>("1") : std::nullopt);
        testing::expect_golden(component.format_active_session_screen(c.data, c.options), c.golden);
    }
}

TEST(SessionScreen, WideGaugesOfThePlanLayout) {
    const ScopedEnv plain("TALLYHAWK_ASCII", std::nullopt);
    const SessionDisplayComponent component;

    // In the plan layout each gauge fills by its own share: 9 of 18 dollars is 50%, so 25 of 50
    // cells and the medium icon.
    const ScreenLines lines =
        component.format_active_session_screen(record("pro"), plan_options(18.0, 250));
    // 50 %: yellow icon, 25 cells in the same level's colour.
    EXPECT_EQ(line_with(lines, "Cost Usage"),
              "\U0001F4B0 [value]Cost Usage:[/]" + std::string(11, ' ') +
                  "\U0001F7E1 [[cost.medium]" + cells(FULL, 25) + "[/][table.border]" +
                  cells(EMPTY, 25) + "[/]] 50.0%    [value]$9.00[/] / [dim]$18.00[/]");
    // The prefix pads icon, space and label to 25 cells: 2 + 1 + 11 for Cost Usage, then 11
    // spaces.
    EXPECT_EQ(utils::display_width(metric_prefix("\U0001F4B0", "Cost Usage")), 25);
    EXPECT_EQ(utils::display_width(metric_prefix("\u23F1", "Time to Reset")), 25);
    // The third argument sets the width: 2 + 1 + 15 = 18 cells of icon, space and label, plus one
    // space, reaches 19.
    EXPECT_EQ(metric_prefix("\U0001F4E8", "Messages Usage", 19),
              "\U0001F4E8 [value]Messages Usage:[/] ");

    struct Case {
        double cost;
        std::string icon;
        int filled;
        std::string fill_style;
        std::string figure;
    };
    // Cost levels break at 50 and 80 percent, not the token bar's 90: 14.22 / 18 = 79.0% stays
    // medium while 14.4 / 18 = 80.0% turns high. The figure follows a space and is right-aligned
    // in four characters, so 5.0 gets two spaces and 100.0 runs one wider. $0.09 is 0.5%, a
    // quarter of a cell, so no cells; $40 is 222%, yet cells and figure both stop at 100.
    const Case cases[] = {
        {0.9, "\U0001F7E2", 2, "cost.low", "  5.0"},  // leading space inside the field
        {0.09, "\U0001F7E2", 0, "cost.low", "  0.5"},
        {8.82, "\U0001F7E2", 24, "cost.low", " 49.0"},
        {9.0, "\U0001F7E1", 25, "cost.medium", " 50.0"},
        {14.22, "\U0001F7E1", 39, "cost.medium", " 79.0"},
        {14.4, "\U0001F534", 40, "cost.high", " 80.0"},
        {18.0, "\U0001F534", 50, "cost.high", " 100.0"},  // five characters
        {40.0, "\U0001F534", 50, "cost.high", " 100.0"},  // capped at 100
    };
    for (const auto& c : cases) {
        SessionDisplayData data = record("pro");
        data.session_cost = c.cost;
        const std::string line = line_with(
            component.format_active_session_screen(data, plan_options(18.0, 250)), "Cost Usage");
        // A full gauge has no empty part at all, not even empty tags.
        const std::string empty_part =
            c.filled == 50 ? "" : "[table.border]" + cells(EMPTY, 50 - c.filled) + "[/]";
        EXPECT_NE(line.find(c.icon + " [[" + c.fill_style + "]" + cells(FULL, c.filled) + "[/]" +
                            empty_part + "]" + c.figure + "%    "),
                  std::string::npos)
            << c.cost << ": " << line;
    }

    // 174.3 of 300 minutes elapsed leaves 125.7, shown as 2h 5m, so the partial minute is dropped.
    SessionDisplayData over = record("pro");
    over.usage_percentage = 150.0;
    over.elapsed_session_minutes = 300.0 - 125.7;
    // A message limit of zero shows 0.0% and an empty low gauge.
    SessionDisplayOptions no_messages = plan_options(18.0, 0);
    const ScreenLines full = component.format_active_session_screen(over, no_messages);
    EXPECT_NE(line_with(full, "Token Usage")
                  .find("\U0001F534 [[cost.high]" + cells(FULL, 50) + "[/]] 150.0%    "),
              std::string::npos);
    EXPECT_NE(line_with(full, "Time to Reset").find("] 2h 5m"), std::string::npos);
    EXPECT_NE(line_with(full, "Messages Usage")
                  .find("\U0001F7E2 [[cost.low][/][table.border]" + cells(EMPTY, 50) +
                        "[/]]  0.0%    [value]42[/] / [dim]0[/]"),
              std::string::npos);
    // Past the message limit the figure shows the real share, as the token gauge does.
    const ScreenLines many = component.format_active_session_screen(over, plan_options(18.0, 28));
    // 42 messages against a limit of 28 is 150%, drawn as a full high gauge with no empty part.
    EXPECT_NE(line_with(many, "Messages Usage")
                  .find("\U0001F534 [[cost.high]" + cells(FULL, 50) +
                        "[/]] 150.0%    [value]42[/] / [dim]28[/]"),
              std::string::npos)
        << line_with(many, "Messages Usage");
}

TEST(SessionScreen, GaugesStartInOneColumnWithAndWithoutEmoji) {
    struct Case {
        bool no_emoji;
        std::optional<std::string> ascii;
        int column;
    };
    // Gauges start at column 25 with emoji and 23 without, whether emoji are turned off by option
    // or by the ASCII fallback; the measured width then adds the gauge's own icon.
    const Case cases[] = {{false, std::nullopt, 25}, {true, std::nullopt, 23}, {false, "1", 23}};
    for (const auto& c : cases) {
        const ScopedEnv ascii("TALLYHAWK_ASCII", c.ascii);
        SessionDisplayOptions options = plan_options(18.0, 250);
        options.no_emoji = c.no_emoji;
        const ScreenLines lines =
            SessionDisplayComponent().format_active_session_screen(record("pro"), options);
        for (const std::string label :
             {"Cost Usage", "Token Usage", "Messages Usage", "Time to Reset"}) {
            const std::string line = line_with(lines, label);
            const std::size_t gauge = line.find(" [[");
            ASSERT_NE(gauge, std::string::npos) << line;
            // The gauge's icon (2 cells, or "!" and a space under ASCII) ends where the frame
            // starts.
            const int icon_cells = c.ascii ? 1 : (c.no_emoji ? 0 : 2);
            EXPECT_EQ(utils::display_width(line.substr(0, gauge)), c.column + icon_cells)
                << label << (c.no_emoji ? " without emoji" : "");
        }
    }
}

TEST(SessionScreen, LayoutVariants) {
    const ScopedEnv plain("TALLYHAWK_ASCII", std::nullopt);
    const SessionDisplayComponent component;
    const auto find = [](const ScreenLines& lines, std::string_view needle) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        });
    };

    // With the model section hidden, Time to Reset is followed directly by a blank line and the
    // separator.
    SessionDisplayOptions hidden = plan_options(18.0, 250);
    hidden.hide_model_distribution = true;
    const ScreenLines lines = component.format_active_session_screen(record("pro"), hidden);
    const auto time = find(lines, "Time to Reset");
    ASSERT_NE(time, lines.end());
    EXPECT_EQ(*(time + 1), "");
    EXPECT_EQ(*(time + 2), separator_line());
    EXPECT_EQ(find(lines, "Model Distribution"), lines.end());

    // Screen rows 4 and 5 are blank on every plan; only the team plan follows them with its
    // unverified-limits warning and a separator.
    for (const std::string plan : {"pro", "max5", "max20", "team"}) {
        const ScreenLines screen =
            component.format_active_session_screen(record(plan), plan_options(18.0, 250));
        EXPECT_EQ(screen[4], "");
        EXPECT_EQ(screen[5], "");
        const bool team = plan == "team";
        EXPECT_EQ(screen[6].rfind("[warning]Team limits are unverified", 0) == 0, team) << plan;
        EXPECT_EQ(screen[7] == separator_line(), team) << plan;
    }

    // A plan outside the listed ones and no models: a Tokens: line is shown and no Model Usage
    // line.
    SessionDisplayData other = record("enterprise");
    other.per_model_stats = {};
    const ScreenLines without_models = component.format_active_session_screen(other);
    EXPECT_EQ(find(without_models, "Model Usage"), without_models.end());
    EXPECT_NE(find(without_models, "Tokens:"), without_models.end());
}

TEST(SessionScreen, EmojiRemoval) {
    const ScopedEnv plain("TALLYHAWK_ASCII", std::nullopt);
    SessionDisplayOptions options = plan_options(18.0, 250);
    options.no_emoji = true;
    const ScreenLines lines =
        SessionDisplayComponent().format_active_session_screen(record("pro"), options);
    // The four header symbols are removed and the three spaces between them remain.
    EXPECT_EQ(lines[0], "[header]   [/] [header]TALLYHAWK[/] [header]   [/]");
    // The burn rate emoji is removed but the space after it stays, which leaves the leading space.
    EXPECT_EQ(
        line_with(lines, "Burn Rate"),
        " [value]Burn Rate:[/]              [warning]98.7[/] [dim]tokens/min incl. cache[/] ");
    // 65% of 50 cells is 32.5, so 32 filled cells in the medium style.
    EXPECT_NE(line_with(lines, "Token Usage").find("[[cost.medium]" + cells(FULL, 32)),
              std::string::npos);
    // The warning sign goes together with its variation selector, the regional-indicator pair goes
    // whole, and the star and stopwatch go; the bullet, the box-drawing line and the spaces
    // between them stay.
    EXPECT_EQ(remove_emoji("\u26A0\uFE0F  x \u2022 \u2500 \U0001F1FA\U0001F1F8 \u2B50 \u23F1"),
              "  x \u2022 \u2500   ");
    // A byte that is not valid UTF-8 passes through untouched while the emoji after it is still
    // removed.
    EXPECT_EQ(remove_emoji("bad \xff byte \U0001F916"), "bad \xff byte ");
}

TEST(SessionScreen, PredictionAndStatusLineVariants) {
    const ScopedEnv plain("TALLYHAWK_ASCII", std::nullopt);
    const SessionDisplayComponent component;
    SessionDisplayData reached = record("pro");
    reached.limit_reached = true;
    SessionDisplayOptions once = plan_options(18.0, 250);
    once.exit_hint = false;
    struct Case {
        const char* name;
        ScreenLines lines;
        std::string prediction;  // the line after "Predictions:"
        std::string status;      // the last line
    };
    // Reaching the limit replaces the forecast with a Limit reached line, and exit_hint false
    // drops the exit hint from the status line.
    const Case cases[] = {
        {"live, forecast", component.format_active_session_screen(record("pro")),
         "   [info]Tokens will run out:[/] [warning]Today 14:30 (estimated)[/]",
         "⏰ [dim]12:00:00[/] 📝 [success]Active session[/] | [dim]Ctrl+C to exit[/] "
         "🟢"},
        {"limit reached, printed once", component.format_active_session_screen(reached, once),
         "   [info]Token limit:[/]         [error]Limit reached[/]",
         "⏰ [dim]12:00:00[/] 📝 [success]Active session[/] 🟢"},
    };
    for (const auto& c : cases) {
        const auto heading = std::find_if(
            c.lines.begin(), c.lines.end(),
            [](const std::string& line) { return line.find("Predictions:") != std::string::npos; });
        ASSERT_NE(heading, c.lines.end()) << c.name;
        EXPECT_EQ(*(heading + 1), c.prediction) << c.name;
        EXPECT_EQ(c.lines.back(), c.status) << c.name;
    }
    ScreenOptions args;
    args.timezone = "UTC";
    // With no time given, the idle clock shows dashes and the burn rate reads 0.0.
    const ScreenLines idle = component.format_no_active_session_screen(
        "pro", "UTC", 19000, std::nullopt, &args, nullptr, false);
    EXPECT_EQ(idle.back(), "⏰ [dim]--:--:--[/] 📝 [info]No active session[/] 🟨");
    EXPECT_EQ(line_with(idle, "Burn Rate"),
              "🔥 [value]Burn Rate:[/]      [warning]0.0[/] [dim]tokens/min incl. "
              "cache[/]");
}

TEST(SessionScreen, Suffixes) {
    struct Case {
        std::optional<std::string> confidence;
        bool stale;
        std::string expected;
    };
    // The confidence name is shown with underscores as spaces, and ", stale" is added when
    // flagged; "estimated" and a missing confidence give no suffix even when stale.
    const Case cases[] = {
        {"official", true, " [dim](official, stale)[/]"},
        {"official", false, " [dim](official)[/]"},
        {"experimental", false, " [dim](experimental)[/]"},
        {"local_estimate", false, " [dim](local estimate)[/]"},
        {"calibrated", false, " [dim](calibrated)[/]"},
        {"calibrated", true, " [dim](calibrated, stale)[/]"},
        {"unknown", true, " [dim](unknown, stale)[/]"},
        {"estimated", false, ""},
        {std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(limit_confidence_suffix(c.confidence, c.stale), c.expected);
    }
    EXPECT_EQ(token_detail_suffix("local estimate"), " [dim](local estimate)[/]");
    // Empty and missing labels both give no suffix.
    EXPECT_EQ(token_detail_suffix(""), "");
    EXPECT_EQ(token_detail_suffix(std::nullopt), "");
}

TEST(SessionScreen, NoActiveSessionScreensMatchTheirGoldenLines) {
    const ScopedEnv plain("TALLYHAWK_ASCII", std::nullopt);
    const auto now = utils::Instant::from_epoch_seconds(1736953445);  // 2025-01-15 15:04:05Z
    ScreenOptions args;
    args.plan = "max5";
    args.timezone = "America/New_York";
    args.time_format = "24h";
    ScreenOptions twelve = args;
    twelve.time_format = "12h";
    ScreenOptions bare = args;
    bare.no_emoji = true;
    bare.no_header = true;
    ScreenOptions unknown_zone = args;
    unknown_zone.timezone = "Mars/Olympus";

    using output::Confidence;
    // five_hour_snapshot takes the used percentage, confidence, stale flag, tokens used and token
    // limit, as the overlay test reads them back; 105,600 of 88,000 tokens is the 120% of the
    // counted case.
    const auto official = testing::five_hour_snapshot(42.0, Confidence::official);
    const auto experimental_stale =
        testing::five_hour_snapshot(97.5, Confidence::experimental, true);
    const auto local =
        testing::five_hour_snapshot(std::nullopt, Confidence::unknown, false, std::nullopt, 88000);
    const auto counted =
        testing::five_hour_snapshot(120.0, Confidence::unknown, false, 105600, 88000);

    struct Case {
        std::string golden;
        const ScreenOptions* args;
        std::optional<utils::Instant> now;
        const output::UsageSnapshot* snapshot;
        bool ascii = false;
    };
    // The first case passes no options, time or snapshot at all, and an unknown timezone name
    // still renders a screen.
    const Case cases[] = {
        {"idle_bare", nullptr, std::nullopt, nullptr},
        {"idle_official_12h", &twelve, now, &official},
        {"idle_experimental_stale", &args, now, &experimental_stale},
        {"idle_local_window", &args, now, &local},
        {"idle_counted_no_emoji_no_header", &bare, now, &counted},
        {"idle_unknown_zone", &unknown_zone, now, nullptr},
        {"idle_ascii", &args, now, &official, true},
    };
    const SessionDisplayComponent component;
    for (const auto& c : cases) {
        const ScopedEnv ascii("TALLYHAWK_ASCII",
                              c.ascii ? std::optional<std::string>("1") : std::nullopt);
        testing::expect_golden(component.format_no_active_session_screen(
                                   "max5", "America/New_York", 88000, c.now, c.args, c.snapshot),
                               c.golden);
    }
}

TEST(SessionScreen, GaugeLayoutFitsTheTerminal) {
    const ScopedEnv plain("TALLYHAWK_ASCII", std::nullopt);
    // Returns a function from a layout to the rendered team or pro screen, so the fitting code can
    // try each layout on the real output.
    const auto screen = [](std::string plan, std::optional<std::string> confidence) {
        return [plan, confidence](const GaugeLayout& layout) {
            SessionDisplayOptions options = plan_options(18.0, 250);
            options.limit_confidence = confidence;
            return SessionDisplayComponent(layout.bar_width, layout.bar_column)
                .format_active_session_screen(record(plan), options);
        };
    };
    // Only lines holding bar cells count, so a wide text line without a gauge does not steer the
    // layout.
    const auto widest_gauge_line = [](const ScreenLines& lines) {
        int widest = 0;
        for (const std::string& line : lines) {
            if (line.find(FULL) != std::string::npos || line.find(EMPTY) != std::string::npos) {
                widest = std::max(widest, utils::display_width(line));
            }
        }
        return widest;
    };
    // The team guidance line is wider than 80 cells but holds no gauge: it does not count.
    struct Case {
        std::optional<std::string> confidence;
        int columns;
        GaugeLayout expected;
    };
    // With no suffix and the column at 25, the widest gauge line is 56 cells plus the bar width:
    // 106 columns fit 50 cells, 105 only 49 and 80 only 24. Bars shrink to 20 first, then the
    // column from 25 to 23, then the bars down to 10; when nothing fits the result is 10 cells at
    // column 23.
    const Case cases[] = {
        // clang-format off
        {std::nullopt, 200, {50, 25}},
        {std::nullopt, 106, {50, 25}},
        {std::nullopt, 105, {49, 25}},
        {std::nullopt, 80, {24, 25}},     // the bars give room first
        {"official", 85, {20, 24}},       // then the column
        {"official", 84, {20, 23}},
        {"official", 80, {16, 23}},       // then the bars again
        {"local_estimate", 80, {10, 23}},
        {"local_estimate", 40, {10, 23}}, // nothing fits: the narrowest layout
        // clang-format on
    };
    for (const auto& c : cases) {
        const auto format = screen("team", c.confidence);
        const GaugeLayout layout = fit_gauge_layout(format, c.columns);
        EXPECT_EQ(layout, c.expected) << c.columns << " " << c.confidence.value_or("-");
        // format_fitting_gauges must give exactly the lines of formatting with the fitted layout.
        EXPECT_EQ(format_fitting_gauges(format, c.columns), format(c.expected))
            << c.columns << " " << c.confidence.value_or("-");
        // Below 80 columns the narrowest layout is not checked against the width.
        if (c.columns >= 80) {
            EXPECT_LE(widest_gauge_line(format(layout)), c.columns);
        }
    }

    // At the narrowest column the gauges and the model bar still start in one column.
    const ScreenLines close = screen("pro", std::nullopt)({20, 23});
    for (const std::string label : {"Messages Usage", "Model Distribution"}) {
        const std::string line = line_with(close, label);
        EXPECT_EQ(utils::display_width(line.substr(0, line.find(" [["))), 25) << line;
    }
}

TEST(SessionScreen, LimitOverlayReading) {
    using output::Confidence;
    // An empty snapshot and a NaN percentage both give no overlay.
    EXPECT_FALSE(read_limit_overlay(output::UsageSnapshot{}));
    EXPECT_FALSE(read_limit_overlay(testing::five_hour_snapshot(
        std::numeric_limits<double>::quiet_NaN(), Confidence::official)));

    struct Case {
        const char* name;
        output::UsageSnapshot snapshot;
        Confidence confidence;
        bool stale;
        std::optional<std::int64_t> tokens_used;
        std::optional<std::int64_t> token_limit;
    };
    // Only official and experimental readings keep their stale flag; local and calibrated readings
    // are never stale. A token limit of 0 becomes no limit while the tokens used stay.
    const Case cases[] = {
        {"only external figures go stale",
         testing::five_hour_snapshot(10.0, Confidence::local_estimate, true, 1999, 0),
         Confidence::local_estimate, false, 1999, std::nullopt},
        {"stale official", testing::five_hour_snapshot(10.0, Confidence::official, true),
         Confidence::official, true, std::nullopt, std::nullopt},
        {"stale experimental",
         testing::five_hour_snapshot(10.0, Confidence::experimental, true, 5, 19000),
         Confidence::experimental, true, 5, 19000},
        {"calibrated never stale", testing::five_hour_snapshot(10.0, Confidence::calibrated, true),
         Confidence::calibrated, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto overlay = read_limit_overlay(c.snapshot);
        ASSERT_TRUE(overlay);
        EXPECT_DOUBLE_EQ(overlay->used_percentage, 10.0);
        EXPECT_EQ(overlay->confidence, c.confidence);
        EXPECT_EQ(overlay->stale, c.stale);
        EXPECT_EQ(overlay->tokens_used, c.tokens_used);
        EXPECT_EQ(overlay->token_limit, c.token_limit);
    }
}

}  // namespace
}  // namespace tallyhawk::ui
