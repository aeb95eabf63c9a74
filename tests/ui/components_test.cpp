#include "tallyhawk/ui/components.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/temp_home.h"
#include "tallyhawk/terminal/themes.h"

namespace tallyhawk::ui {
namespace {

using utils::Json;

TEST(HeaderManager, FourLinesWithThePlanInLowerCaseAndTheCanonicalZone) {
    // The plan name is lowercased, the zone name passes through unchanged, and the fourth line is
    // an empty separator.
    const ScreenLines header = HeaderManager{}.create_header("MAX20", "America/New_York");
    const ScreenLines expected{
        "[header]\u2726 \u2727 \u2726 \u2727[/] [header]TALLYHAWK[/] [header]\u2726 \u2727 "
        "\u2726 \u2727[/]",
        "[table.border]" + std::string(60, '=') + "[/]",
        "[ max20 | America/New_York ]",
        "",
    };
    EXPECT_EQ(header, expected);
    // With no arguments the header uses pro and Europe/Warsaw; "etc/utc" is written out as "UTC".
    EXPECT_EQ(HeaderManager{}.create_header()[2], "[ pro | Europe/Warsaw ]");
    EXPECT_EQ(HeaderManager{}.create_header("pro", "etc/utc")[2], "[ pro | UTC ]");
}

TEST(ErrorDisplayComponent, FixedTextsAfterTheHeader) {
    const ScreenLines lines = format_error_screen("custom", "UTC");
    // Four header lines plus seven fixed lines make 11.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[2], "[ custom | UTC ]");
    const ScreenLines tail(lines.begin() + 4, lines.end());
    const ScreenLines expected{
        "[error]Failed to get usage data[/]",
        "",
        "[warning]Possible causes:[/]",
        "  \u2022 You're not logged into Claude",
        "  \u2022 Network connection issues",
        "",
        "[dim]Retrying in 3 seconds... (Ctrl+C to exit)[/]",
    };
    EXPECT_EQ(tail, expected);
}

TEST(LoadingScreenComponent, ShowsTheP90LineOnlyForTheCustomPlanWithoutMessage) {
    struct Case {
        std::string plan;
        std::optional<std::string> message;
        std::size_t size;
        std::string warning;
        bool p90_line;
    };
    // Only the custom plan gets the P90 line at index 9, and only when the message is absent or
    // empty, which gives 12 lines. A non-empty message replaces the warning text and drops that
    // line, leaving 10.
    const Case cases[] = {
        {"custom", std::nullopt, 12, "[warning]Fetching Claude usage data...[/]", true},
        {"custom", "Reading logs", 10, "[warning]Reading logs[/]", false},
        {"custom", "", 12, "[warning]Fetching Claude usage data...[/]", true},
        {"pro", std::nullopt, 10, "[warning]Fetching Claude usage data...[/]", false},
    };
    const LoadingScreenComponent component;
    for (const auto& c : cases) {
        const ScreenLines lines = component.create_loading_screen(c.plan, "UTC", c.message);
        ASSERT_EQ(lines.size(), c.size) << c.plan;
        EXPECT_EQ(lines[4], "");
        EXPECT_EQ(lines[5], "[info]\u23F3 Loading...[/]");
        EXPECT_EQ(lines[7], c.warning);
        // Comparing the match to the flag checks both that the line is present and that it is
        // absent.
        EXPECT_EQ(lines[9] == "[info]Calculating your P90 session limits from usage history...[/]",
                  c.p90_line);
        EXPECT_EQ(lines.back(), "[dim]This may take a few seconds[/]");
    }
}

TEST(Indicators, CostAndVelocity) {
    struct CostCase {
        double cost;
        std::string currency;
        std::string expected;
    };
    // The style level rises with cost: 0.1234 and 0 are low, 5 is medium and 12.5 is high. Amounts
    // show four decimals; USD becomes "$", and any other code is used as its own prefix.
    const CostCase costs[] = {
        {0.1234, "USD", "[cost.low]$0.1234[/]"},
        {12.5, "USD", "[cost.high]$12.5000[/]"},
        {5, "EUR", "[cost.medium]EUR5.0000[/]"},
        {0.0, "USD", "[cost.low]$0.0000[/]"},
    };
    for (const auto& c : costs) {
        EXPECT_EQ(CostIndicator::render(c.cost, c.currency), c.expected);
    }

    // Just under 50 gets a different emoji than 50; passing true adds the description after the
    // emoji.
    EXPECT_EQ(VelocityIndicator::render(49.99), "\U0001F40C");
    EXPECT_EQ(VelocityIndicator::render(50.0, true), "\u27A1\uFE0F Normal");
    EXPECT_EQ(VelocityIndicator::get_velocity_description(150.0), "Fast");
    EXPECT_EQ(VelocityIndicator::get_velocity_emoji(300.0), "\u26A1");
}

TEST(ScreenBufferManager, ParsesMarkupAndKeepsLiteralBrackets) {
    std::ostringstream out;
    ScreenBufferManager manager(
        terminal::Console(out, terminal::theme_manager().themes().at("classic").sheet));
    const terminal::Lines lines = manager.create_screen_renderable(
        {"[ pro | utc ]", "x [[cost.low]\u2588[/]] [value]1[/]", ""});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].plain(), "[ pro | utc ]");
    EXPECT_EQ(lines[1].plain(), "x [\u2588] 1");
    EXPECT_NE(lines[1].to_ansi(), lines[1].plain()) << "styles must reach the renderer";
    EXPECT_EQ(lines[2].plain(), "");
}

// A block of `tokens` input and output tokens; its cache tokens do not count.
core::SessionBlock block(std::int64_t tokens, double cost, std::int64_t messages,
                         bool active = false, bool gap = false) {
    core::SessionBlock block;
    block.is_active = active;
    block.is_gap = gap;
    // The first two counts split the tokens so they add back up (100 gives 67 and 33); the fixed
    // last two are cache counts.
    block.token_counts = {tokens - tokens / 3, tokens / 3, 4000, 40000};
    block.cost_usd = cost;
    block.sent_messages_count = messages;
    return block;
}

TEST(AdvancedCustomLimitDisplay, CollectsFinishedSessionsAndTheActiveOne) {
    const SessionSummary empty = AdvancedCustomLimitDisplay::collect_session_data({});
    EXPECT_TRUE(empty.all_sessions.empty());
    EXPECT_EQ(empty.total_sessions, 0);

    // Gap blocks are skipped even when they are active or have tokens.
    const std::vector<core::SessionBlock> gaps_only{block(50000, 1.0, 1, false, true),
                                                    block(0, 0.0, 0, true, true)};
    const SessionSummary gaps = AdvancedCustomLimitDisplay::collect_session_data(gaps_only);
    EXPECT_TRUE(gaps.all_sessions.empty());
    EXPECT_EQ(gaps.total_sessions, 0);
    EXPECT_EQ(gaps.active_sessions, 0);

    // Traced: the two active blocks are kept out of all_sessions, and the later one (300) becomes
    // current_session. The zero-token and default blocks are dropped, leaving 20000 as the only
    // finished session. total_sessions 3 matches the one finished session plus the two active
    // ones.
    const std::vector<core::SessionBlock> blocks{block(100, 0.5, 2, true), block(0, 0.0, 0),
                                                 block(20000, 3.0, 7), core::SessionBlock{},
                                                 block(300, 0.7, 4, true)};
    const SessionSummary summary = AdvancedCustomLimitDisplay::collect_session_data(blocks);
    EXPECT_EQ(summary.all_sessions, (std::vector<SessionRecord>{{20000, 3.0, 7}}));
    EXPECT_EQ(summary.limit_sessions, (std::vector<SessionRecord>{{20000, 3.0, 7}}));
    EXPECT_EQ(summary.current_session, (SessionRecord{300, 0.7, 4}));
    EXPECT_EQ(summary.active_sessions, 2);
    EXPECT_EQ(summary.total_sessions, 3);
}

TEST(AdvancedCustomLimitDisplay, LimitSessionThreshold) {
    // The cut-off is 18050 tokens, and it is inclusive.
    EXPECT_FALSE(AdvancedCustomLimitDisplay::is_limit_session({18049, 0.0, 0}));
    EXPECT_TRUE(AdvancedCustomLimitDisplay::is_limit_session({18050, 0.0, 0}));
    EXPECT_TRUE(AdvancedCustomLimitDisplay::is_limit_session({900000, 0.0, 0}));
}

TEST(AdvancedCustomLimitDisplay, PercentilesByLinearInterpolation) {
    const PercentileSummary three = AdvancedCustomLimitDisplay::calculate_session_percentiles(
        {{20000, 1.5, 10}, {100000, 10.0, 31}, {30000, 2.5, 20}});
    // Sorted tokens are 20000, 30000 and 100000, and percentile p sits at position p*(n-1). The
    // 50th falls on 30000, the 75th at 1.5 gives 30000 + 0.5*70000 = 65000, the 90th gives 86000
    // and the 95th gives 93000.
    EXPECT_EQ(three.tokens, (Percentiles<std::int64_t>{30000, 65000, 86000, 93000}));
    EXPECT_EQ(three.costs, (Percentiles<double>{2.5, 6.25, 8.5, 9.25}));
    // 20 + 0.5 * 11 = 25.5 and 20 + 0.8 * 11 = 28.8, 29.9: whole numbers cut, not rounded.
    EXPECT_EQ(three.messages, (Percentiles<std::int64_t>{20, 25, 28, 29}));
    // Averages are plain means: 150000 / 3 = 50000.
    EXPECT_DOUBLE_EQ(three.averages.tokens, 50000.0);
    EXPECT_DOUBLE_EQ(three.averages.cost, 14.0 / 3.0);
    EXPECT_DOUBLE_EQ(three.averages.messages, 61.0 / 3.0);
    EXPECT_EQ(three.count, 3u);

    const PercentileSummary one =
        AdvancedCustomLimitDisplay::calculate_session_percentiles({{42000, 4.2, 9}});
    // With one session every percentile equals its single value.
    EXPECT_EQ(one.tokens, (Percentiles<std::int64_t>{42000, 42000, 42000, 42000}));
    EXPECT_EQ(one.costs, (Percentiles<double>{4.2, 4.2, 4.2, 4.2}));

    const PercentileSummary none = AdvancedCustomLimitDisplay::calculate_session_percentiles({});
    // With no sessions, fixed fallback figures are used, each average equals the lowest fallback,
    // and the count is 0.
    EXPECT_EQ(none.tokens, (Percentiles<std::int64_t>{19000, 66000, 88000, 110000}));
    EXPECT_EQ(none.costs, (Percentiles<double>{100.0, 150.0, 200.0, 250.0}));
    EXPECT_EQ(none.messages, (Percentiles<std::int64_t>{150, 200, 250, 300}));
    EXPECT_DOUBLE_EQ(none.averages.tokens, 19000.0);
    EXPECT_DOUBLE_EQ(none.averages.cost, 100.0);
    EXPECT_DOUBLE_EQ(none.averages.messages, 150.0);
    EXPECT_EQ(none.count, 0u);
}

}  // namespace
}  // namespace tallyhawk::ui
