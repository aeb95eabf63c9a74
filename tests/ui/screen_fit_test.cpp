/*
 * Tests how screens are fitted to a terminal: single lines are shortened to a column count, whole
 * screens lose optional lines to fit a row count, and the dashboard controller is driven at many
 * sizes to check both limits at once. Widths are measured with display_width, which leaves markup
 * tags out and counts a wide emoji as two cells. The dashboard test compares every number on a
 * fitted screen with the numbers of a reference render of the same data, so a cut that splits a
 * number shows up as a number the reference never had.
 */
#include "tallyhawk/ui/screen_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "support/temp_home.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/ui/display_controller.h"
#include "tallyhawk/utils/display_width.h"

namespace tallyhawk::ui {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using utils::Instant;
using utils::Json;

TEST(ScreenFit, LinesAreCutBetweenWords) {
    struct Case {
        std::string line;
        int columns;
        std::string expected;
    };
    // Shortening goes in stages: drop dim notes, the last first; narrow the gap after a percentage
    // to one space; then cut between words, taking a dangling separator along with the cut part.
    // In the 20-column case dropping the note leaves 5 + 4 + 14 = 23 cells, and narrowing the gap
    // gives 5 + 1 + 14 = 20, which fits.
    const Case cases[] = {
        {"short line", 20, "short line"},
        {"no limit at all", 0, "no limit at all"},
        // The number is not split: the whole "/ 88,000" goes, with the dangling slash.
        {"[value]189,802[/] / [dim]88,000[/]", 12, "[value]189,802[/]"},
        // Notes go first, the last first; then the gap after a percentage narrows.
        {"42.1% [dim](local estimate)[/]    1,500", 14, "42.1%    1,500"},
        {"42.1% [dim](official)[/]    1,500 [dim](local estimate)[/]", 26,
         "42.1% [dim](official)[/]    1,500"},
        {"42.1% [dim](local estimate)[/]    1,500 / 19,000", 20, "42.1% 1,500 / 19,000"},
        {"42.1% [dim](a)[/]    [value]1,500[/] / 19,000", 12, "42.1% [value]1,500[/]"},
        {"Sonnet 66.7% | Opus 33.3%", 18, "Sonnet 66.7%"},
        {"ab (x) [[cost.low]\u2588\u2588\u2588\u2588[/]]", 8, "ab (x)"},  // a cut bar frame goes
        {"\U0001F4CA wide emoji count two", 8, "\U0001F4CA wide"},
        {"oneverylongword", 4, "onev"},  // nothing to cut between: cut inside
    };
    for (const auto& c : cases) {
        const std::string fitted = fit_to_columns(c.line, c.columns);
        EXPECT_EQ(fitted, c.expected) << c.line << " at " << c.columns;
        // A limit of zero means no limit, so there is no width to check.
        if (c.columns > 0) {
            EXPECT_LE(utils::display_width(fitted), c.columns) << c.line;
        }
    }
}

TEST(ScreenFit, OptionalLinesGoInTheirFixedOrder) {
    // A 13-line screen shaped like the dashboard: title, rule, plan line, three blank spacers, and
    // the optional blocks between the usage line and the status line.
    const ScreenLines screen{
        "[header]\u2726 \u2727 \u2726 \u2727[/] [header]TALLYHAWK[/] [header]\u2726 \u2727 "
        "\u2726 \u2727[/]",
        "[table.border]======[/]",
        "[ pro | utc ]",
        "",
        "Token Usage: 42%",
        "",
        "\U0001F916 [value]Model Distribution:[/] x",
        "\U0001F4B2 [value]Cost Rate:[/] $0.01",
        "\U0001F52E [value]Predictions:[/]",
        "   [info]Tokens will run out:[/] [warning]Today 14:00 (estimated)[/]",
        "   [info]Limit resets at:[/]     [success]15:00[/]",
        "",
        "status",
    };
    struct Case {
        int rows;
        std::vector<std::string> gone;  // a distinctive part of each dropped line
    };
    // Lines go in a fixed order as rows shrink: spacers from the bottom up, then the model line,
    // the cost line, the two prediction lines, the prediction heading and finally the rule. Title,
    // plan, usage and status are never dropped, so the result never has fewer than four lines even
    // when fewer rows are asked for.
    const Case cases[] = {
        {13, {}},
        {11, {}},  // two of the three spacers, from the bottom up
        {10, {}},  // all spacers
        {9, {"Model Distribution"}},
        {8, {"Model Distribution", "Cost Rate"}},
        {6, {"Model Distribution", "Cost Rate", "Limit resets", "Tokens will run out"}},
        {5, {"Model Distribution", "Cost Rate", "Predictions"}},
        {4, {"Model Distribution", "Cost Rate", "Predictions", "======"}},
        {2, {"Model Distribution", "Cost Rate", "Predictions", "======"}},  // essentials stay
    };
    for (const auto& c : cases) {
        const ScreenLines fitted = fit_to_rows(screen, c.rows);
        EXPECT_EQ(fitted.size(), std::max<std::size_t>(c.rows, 4)) << c.rows;
        const long spacers = std::count(fitted.begin(), fitted.end(), "");
        // Each row taken away removes one spacer until none are left: at 11 rows 3 - (13 - 11) = 1
        // spacer remains.
        EXPECT_EQ(spacers, std::max(0, 3 - (13 - c.rows))) << c.rows;
        for (const std::string& gone : c.gone) {
            for (const std::string& line : fitted) {
                EXPECT_EQ(line.find(gone), std::string::npos) << c.rows << ": " << line;
            }
        }
        // The status line is essential and appears exactly once at every size.
        EXPECT_EQ(std::count(fitted.begin(), fitted.end(), "status"), 1) << c.rows;
        EXPECT_EQ(std::count_if(fitted.begin(), fitted.end(),
                                [](const std::string& l) {
                                    return l.find("TALLYHAWK") != std::string::npos;
                                }),
                  1)
            << "the title row stays at " << c.rows;
    }
    // Without its rule the title row also loses its sparkles.
    EXPECT_EQ(fit_to_rows(screen, 4).front(), "[header]TALLYHAWK[/]");
    // At 5 rows the rule is still there, and the title keeps its sparkles.
    EXPECT_EQ(fit_to_rows(screen, 5).front(), screen.front());
}

// The numbers of a screen: maximal runs of digits, commas and points.
std::multiset<std::string> numbers_of(const ScreenLines& lines) {
    // A match must start and end with a digit, so a trailing comma or point is left out of the
    // number, and a lone digit matches by the second branch.
    static const std::regex number("[0-9][0-9,.]*[0-9]|[0-9]");
    std::multiset<std::string> found;
    for (const std::string& line : lines) {
        const std::string plain = utils::strip_markup(line);
        for (auto it = std::sregex_iterator(plain.begin(), plain.end(), number);
             it != std::sregex_iterator(); ++it) {
            found.insert(it->str());
        }
    }
    return found;
}

// 2025-01-15T12:00:00Z.
const Instant NOW = Instant::from_epoch_seconds(1736942400);

// An active block two hours in with three to go. The first two figures of each model's stats add
// up to 130,000, 49,000 and 10,802, 189,802 in all, the same sum as the first two token counts.
core::SessionBlock busy_block() {
    core::SessionBlock block;
    block.id = "2025-01-15T10:00:00+00:00";
    block.is_active = true;
    block.start_time = NOW - std::chrono::hours(2);
    block.end_time = NOW + std::chrono::hours(3);
    block.actual_end_time = block.start_time + std::chrono::minutes(115);
    block.token_counts = {150000, 39802, 1000000, 15000000};
    block.cost_usd = 42.5;
    block.burn_rate_snapshot = core::BurnRate{147384.2, 22.1};
    block.per_model_stats = {{"claude-sonnet-4-20250514", {100000, 30000, 0, 0, 0.0, 0}},
                             {"claude-opus-4-20250514", {40000, 9000, 0, 0, 0.0, 0}},
                             {"claude-3-5-haiku-20241022", {10000, 802, 0, 0, 0.0, 0}}};
    block.sent_messages_count = 1234;
    return block;
}

TEST(ScreenFit, DashboardFitsEveryTerminalSize) {
    const TempDir home;
    const ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    data::AnalysisResult data;
    data.blocks = {busy_block()};
    struct Plan {
        std::string plan;
        std::int64_t limit;
        bool official;
    };
    // Only the team plan gets an official five-hour reading; the others pass no official limits.
    const Plan plans[] = {{"max5", 88000, false},
                          {"custom", 44000, false},
                          {"team", 19000, true},
                          {"pro", 19000, false}};
    struct Size {
        int columns;
        int rows;
    };
    // Sizes sit on both sides of the 60 by 16 threshold, such as 60x16 against 59x40 and 100x15,
    // plus tiny and very large terminals.
    const Size sizes[] = {{60, 16},  {61, 17},  {70, 18}, {80, 24},  {100, 16}, {60, 40},
                          {120, 40}, {250, 60}, {59, 40}, {100, 15}, {20, 5}};
    for (const Plan& p : plans) {
        ScreenOptions args;
        args.plan = p.plan;
        args.timezone = "America/New_York";
        args.time_format = "12h";
        std::optional<output::OfficialLimits> official;
        if (p.official) {
            official = output::OfficialLimits{};
            official->five_hour = output::WindowReading{63.0, 1736956800};
        }
        const output::UsageSnapshot snapshot = output::build_snapshot(
            data, output::SnapshotOptions{args.plan, {}}, p.limit, official, {}, NOW);
        DisplayController wide(home.path());
        // The render with no sizes set is the reference whose numbers every fitted screen must
        // reuse.
        const ScreenLines full = wide.screen_lines(&data, args, p.limit, &snapshot, NOW);
        const std::multiset<std::string> full_numbers = numbers_of(full);
        for (const Size& size : sizes) {
            // Each size gets its own controller with its own column and row callbacks.
            DisplayController controller(home.path());
            controller.set_columns([&] { return size.columns; });
            controller.set_rows([&] { return size.rows; });
            const ScreenLines lines = controller.screen_lines(&data, args, p.limit, &snapshot, NOW);
            const std::string where =
                p.plan + " at " + std::to_string(size.columns) + "x" + std::to_string(size.rows);
            EXPECT_LE(lines.size(), static_cast<std::size_t>(size.rows)) << where;
            for (const std::string& line : lines) {
                EXPECT_LE(utils::display_width(line), size.columns) << where << ": " << line;
            }
            // Below 60 columns or 16 rows the dashboard gives way to a single compact line.
            const bool full_screen = size.columns >= 60 && size.rows >= 16;
            if (!full_screen) {
                ASSERT_EQ(lines.size(), 1u) << where;
                // rfind at position 0 only tests whether the line starts with the prefix.
                EXPECT_EQ(lines[0].rfind("claude ", 0), 0u) << where << ": " << lines[0];
                continue;
            }
            EXPECT_NE(lines.front().find("TALLYHAWK"), std::string::npos) << where;
            const auto has = [&](std::string_view text) {
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.find(text) != std::string::npos;
                });
            };
            EXPECT_TRUE(has("Token Usage:")) << where;
            EXPECT_TRUE(has("Active session")) << where;
            // Every number is one the wide screen shows too: none was cut in two.
            for (const std::string& number : numbers_of(lines)) {
                // The multiset is used only for membership, so a number shown more often than on
                // the reference still passes.
                EXPECT_TRUE(full_numbers.contains(number)) << where << ": " << number;
            }
        }
    }
}

}  // namespace
}  // namespace tallyhawk::ui
