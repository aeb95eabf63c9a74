/*
 * Tests the terminal table rendering of usage rows: the number, currency and sparkline formatters,
 * the short model name mapper, and render_usage_view across views and widths. Rows come from the
 * row helper, from fixture logs through the aggregator, or are built by hand. They are rendered
 * either through a themed console into a string, with escape codes stripped, or straight to lines
 * read as plain text, and then searched for expected substrings. The width sweep uses tokens_of to
 * list every figure a layout should show, then checks that no line is wider than asked and no
 * figure is split across lines.
 */
#include "tallyhawk/ui/table_views.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/output/usage_report.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/display_width.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::ui {
namespace {

// Removes CSI escape sequences (ESC, '[', digits, ';' or '?', then one letter) so that tests
// search only the characters the console printed; styling codes would otherwise sit inside the
// expected strings.
std::string strip_ansi(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;?]*[a-zA-Z]"), "");
}

// One period row as the aggregator builds it: input as given, 10 output tokens, two entries.
data::UsageRow row(std::string key, std::int64_t input,
                   std::vector<std::string> models = {"claude-sonnet-4-5"}, double cost = 1.25) {
    data::UsageRow result;
    result.period.period_key = std::move(key);
    result.period.stats.input_tokens = input;
    result.period.stats.output_tokens = 10;
    result.period.stats.cost = cost;
    result.period.stats.count = 2;
    // An empty models vector leaves models_used empty, which the daily view shows as "No models".
    result.period.models_used = {models.begin(), models.end()};
    return result;
}

TEST(TableFormatters, Numbers) {
    struct Case {
        double value;
        const char* plain;
        const char* abbreviated;
    };
    // Each case gives a value and its two renderings. The plain form drops the fraction: 1234567.9
    // gives "1,234,567" and -0.5 gives "0" with no sign. The abbreviated form picks its unit
    // before rounding, so 999950 becomes "1000k" and not a value in M.
    const Case cases[] = {
        {999, "999", "999"},
        {1000, "1,000", "1k"},
        {1500, "1,500", "1.5k"},
        {12345, "12,345", "12.3k"},
        {1234567.9, "1,234,567", "1.2M"},
        {2500000000.0, "2,500,000,000", "2.5B"},
        {-1500, "-1,500", "-1.5k"},
        {-1234, "-1,234", "-1.2k"},
        {999950, "999,950", "1000k"},
        {-0.5, "0", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_number(c.value), c.plain) << c.value;
        EXPECT_EQ(format_number_abbreviated(c.value), c.abbreviated) << c.value;
    }
    // The second argument sets decimal places: 1234.5678 at 2 places rounds to "1,234.57", keeping
    // the grouping on the integer part.
    EXPECT_EQ(format_number(1234.5678, 2), "1,234.57");
}

TEST(TableFormatters, CurrencyAndSparklines) {
    // 0.125 comes out as "$0.12", not "$0.13". A negative amount keeps its sign after the dollar
    // sign, and -0.001 rounds to "$0.00" with no sign.
    EXPECT_EQ(format_currency(0.125), "$0.12");
    EXPECT_EQ(format_currency(1234.567), "$1,234.57");
    EXPECT_EQ(format_currency(-0.5), "$-0.50");
    EXPECT_EQ(format_currency(-0.001), "$0.00");
    // A currency code other than the default goes after the amount instead of a leading symbol.
    EXPECT_EQ(format_currency(12.5, "EUR"), "12.50 EUR");
    // An empty series gives an empty string, and one value or all-equal values give the lowest
    // bar. Otherwise the minimum maps to the lowest bar and the maximum to the highest: 10, 30, 20
    // give low, full, middle.
    EXPECT_EQ(render_sparkline({}), "");
    EXPECT_EQ(render_sparkline({5}), "▁");
    EXPECT_EQ(render_sparkline({3, 3, 3}), "▁▁▁");
    EXPECT_EQ(render_sparkline({10, 30, 20}), "▁█▄");
}

class TableViewTest : public ::testing::Test {
  protected:
    // Prints through a console that writes to a string stream with the dark theme's sheet and the
    // given width (140 unless stated). The console's own sheet and width are what reach
    // render_usage_view.
    std::string render(const std::vector<data::UsageRow>& rows, std::string_view view,
                       const TableViewOptions& options, int width = 140) {
        std::ostringstream out;
        const terminal::Console console(
            out, terminal::get_themed_console("dark", out).shared_sheet(), width);
        console.print(render_usage_view(rows, view, options, console.sheet(), console.width()));
        return strip_ansi(out.str());
    }
};

// The two rows each add 10 output tokens, so the totals are 1000+10+30+10 = 1,050 tokens, 2×1.25 =
// $2.50 and 2+2 = 4 entries. The first row's five models show as two names plus "...and 3 more".
TEST_F(TableViewTest, DailyViewShowsSummaryRowsAndTotals) {
    TableViewOptions options;
    options.timezone = "Europe/Warsaw";
    options.abbreviate_tokens = true;
    options.sparklines = true;
    const std::string text =
        render({row("2025-03-01", 1000, {"a", "b", "c", "d", "e"}), row("2025-03-03", 30, {})},
               "daily", options);
    EXPECT_NE(text.find("📊 Daily Usage Summary - 2025-03-01 to 2025-03-03"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Total Tokens: 1,050"), std::string::npos);
    EXPECT_NE(text.find("Total Cost: $2.50"), std::string::npos);
    EXPECT_NE(text.find("Entries: 4"), std::string::npos);
    EXPECT_NE(text.find("Claude Code Token Usage Report - Daily (Europe/Warsaw)"),
              std::string::npos);
    EXPECT_NE(text.find("• ...and 3 more"), std::string::npos);
    EXPECT_NE(text.find("No models"), std::string::npos);
    EXPECT_NE(text.find("1k"), std::string::npos);
    EXPECT_NE(text.find("Trend"), std::string::npos);
    EXPECT_NE(text.find("█▁"), std::string::npos);  // running totals 1,010 then 1,050
    EXPECT_NE(text.find("Total"), std::string::npos);
    // The day between the two rows has no data and gets no row of its own.
    EXPECT_EQ(text.find("2025-03-02"), std::string::npos);
}

// A monthly key is read as the first day of its month and reformatted with date_format in the
// table, while the summary header keeps the raw keys.
TEST_F(TableViewTest, DateFormatRewritesPeriodsButNotTheSummary) {
    TableViewOptions options;
    options.date_format = "%d.%m.%Y";
    const std::string text = render({row("2025-03", 5, {"x"}, 1.0)}, "monthly", options);
    EXPECT_NE(text.find("01.03.2025"), std::string::npos) << text;
    EXPECT_NE(text.find("Monthly Usage Summary - 2025-03 to 2025-03"), std::string::npos);
    EXPECT_NE(text.find("Month"), std::string::npos);
}

TEST_F(TableViewTest, TableColumnsAndModelCells) {
    const TableViewOptions options;
    // Uses default options at width 120, so abbreviate_tokens is off and the total of 5+10 shows
    // as plain "15".
    const std::string text = render({row("2025-03-01", 5, {"m1", "m2"})}, "daily", options, 120);
    EXPECT_NE(text.find(" Date         "), std::string::npos) << text;
    EXPECT_NE(text.find(" Models "), std::string::npos);
    EXPECT_NE(text.find("• m1"), std::string::npos);
    EXPECT_NE(text.find("• m2"), std::string::npos);
    EXPECT_NE(text.find("Total Tokens: 15"), std::string::npos);
    // A view name the renderer does not know raises std::invalid_argument instead of producing
    // output.
    EXPECT_THROW(render({row("2025-03-01", 5)}, "hourly", options), std::invalid_argument);
}

TEST(ShortModelName, FamilyAndVersion) {
    struct Case {
        const char* model;
        const char* short_name;
    };
    // Short names drop the leading vendor part and any trailing date stamp. The older order
    // "3-5-sonnet" is turned into family then version, and names that do not match the pattern
    // come back unchanged.
    const Case cases[] = {
        {"claude-opus-4-6-20260201", "opus-4-6"},
        {"claude-sonnet-4-5-20250929", "sonnet-4-5"},
        {"claude-haiku-4-5", "haiku-4-5"},
        {"claude-opus-4-20250514", "opus-4"},
        {"claude-3-5-sonnet", "sonnet-3-5"},
        {"claude-3-opus", "opus-3"},
        {"unknown", "unknown"},
        {"gpt-4o", "gpt-4o"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(short_model_name(c.model), c.short_name) << c.model;
    }
}

// Every number, date, amount and model name that the rows show, by the column that shows it
// ("" for those that every layout shows).
std::map<std::string, std::vector<std::string>> tokens_of(const std::vector<data::UsageRow>& rows) {
    // Keys are column headers, so a key's figures are checked only when that column is shown. ""
    // holds the total tokens, cost and period label that every layout shows, and "model" holds
    // model names.
    std::map<std::string, std::vector<std::string>> tokens;
    const auto add_figures = [&](const data::AggregatedStats& stats) {
        const auto text = [](std::int64_t value) {
            return format_number(static_cast<double>(value));
        };
        tokens["Input"].push_back(text(stats.input_tokens));
        tokens["Output"].push_back(text(stats.output_tokens));
        tokens["Cache Create"].push_back(text(stats.cache_creation_tokens));
        tokens["Cache Read"].push_back(text(stats.cache_read_tokens));
        // The total is the sum of all four counts, so a layout that hides the cache columns must
        // still show it.
        tokens[""].push_back(text(stats.input_tokens + stats.output_tokens +
                                  stats.cache_creation_tokens + stats.cache_read_tokens));
        tokens[""].push_back(format_currency(stats.cost));
    };
    for (const data::UsageRow& row : rows) {
        add_figures(row.period.stats);
        // For block rows only the first ten characters of the key are expected, since the block
        // label shows its time in another form.
        tokens[""].push_back(row.block ? row.period.period_key.substr(0, 10)
                                       : row.period.period_key);
        for (const std::string& model : row.period.models_used) {
            tokens["model"].push_back(model);
        }
    }
    // Adds the totals row's figures as well, taken from output::totals_of over the same rows.
    add_figures(output::totals_of(rows).stats);
    return tokens;
}

TEST(RenderUsageView, NoWidthFrom40To200WrapsALineOrSplitsAToken) {
    // Holds TALLYHAWK_ASCII at no value for this test, since the column check below looks for the
    // "┃" header separator.
    const testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    const data::UsageAggregator aggregator(
        std::vector<std::string>{testing::fixture_path("tables/logs").string()});
    const auto entries = aggregator.load_entries();
    ASSERT_FALSE(entries.empty());
    const auto sheet = terminal::get_themed_console("dark").shared_sheet();
    // Five views × breakdown off and on × 161 widths give 1,610 renders, all from the one fixture
    // load.
    for (const char* view : {"daily", "weekly", "monthly", "blocks", "projects"}) {
        data::RowQuery query;
        query.view = view;
        const auto rows = aggregator.rows(entries, query);
        const auto tokens = tokens_of(rows);
        for (const bool breakdown : {false, true}) {
            TableViewOptions options;
            options.breakdown = breakdown;
            for (int width = 40; width <= 200; ++width) {
                std::string text;
                for (const auto& line : render_usage_view(rows, view, options, *sheet, width)) {
                    EXPECT_LE(line.width(), width)
                        << view << " at " << width << ": " << line.plain();
                    text += line.plain() + "\n";
                }
                for (const auto& [column, column_tokens] : tokens) {
                    // A column counts as shown if its header is followed by the "┃" separator, or
                    // if it appears as a "Name:" label in the narrow key-value layout.
                    const bool shown = text.find(column + " ┃") != std::string::npos ||
                                       text.find(column + ":") != std::string::npos;
                    // Model names are checked at every width. Each must appear whole, either full
                    // or in its short form.
                    if (column == "model") {
                        for (const std::string& model : column_tokens) {
                            EXPECT_TRUE(text.find(model) != std::string::npos ||
                                        text.find(short_model_name(model)) != std::string::npos)
                                << view << " at " << width << " splits " << model << "\n"
                                << text;
                        }
                        continue;
                    }
                    if (!column.empty() && !shown) {
                        // Figures under "" skip this check, so they must appear at every width.
                        continue;  // a column dropped to fit
                    }
                    for (const std::string& token : column_tokens) {
                        EXPECT_NE(text.find(token), std::string::npos)
                            << view << " at " << width << " splits " << token << "\n"
                            << text;
                    }
                }
                // Stops at the first width that fails, so one broken layout does not flood the
                // output with hundreds of reports.
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

// One row with large counts, rendered at falling widths. The full model name gives way to the
// short name at 120, and the cache columns go at 100 with a note. The input and output columns
// also go at 70, and at 40 the table becomes "Label: value" lines with no "┃" at all.
TEST(RenderUsageView, NarrowsInOrderAndSaysSo) {
    data::UsageRow row;
    row.period.period_key = "2026-12-16";
    core::UsageEntry entry;
    entry.model = std::string("claude-sonnet-4-5-20250929");
    entry.input_tokens = 123456789;
    entry.output_tokens = 1686746;
    entry.cache_creation_tokens = 250000;
    entry.cache_read_tokens = 1378537705;
    entry.cost_usd = 1231.08;
    // add() folds the entry into the row's stats and model set, so the row needs no manual totals.
    row.period.add(entry);
    const auto sheet = terminal::get_themed_console("dark").shared_sheet();
    struct Case {
        int width;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {160, {"claude-sonnet-4-5-20250929", "Cache Read"}, {"hidden"}},
        {120, {"sonnet-4-5", "Cache Read"}, {"claude-sonnet", "hidden"}},
        {100,
         {"Cache columns hidden to fit; Total Tokens includes them.", "Input"},
         {"Cache Read", "Cache Create"}},
        {70, {"Input, output and cache columns hidden to fit", "Total Tokens"}, {"│ Input"}},
        {40, {"Date: 2026-12-16", "Cache Read: 1,378,537,705", "Cost (USD): $1,231.08"}, {"┃"}},
    };
    for (const auto& c : cases) {
        std::string text;
        // Uses default options, so neither breakdown nor abbreviation changes the expected
        // figures.
        for (const auto& line : render_usage_view({row}, "daily", {}, *sheet, c.width)) {
            text += line.plain() + "\n";
        }
        for (const auto& wanted : c.present) {
            EXPECT_NE(text.find(wanted), std::string::npos) << c.width << ": " << wanted << "\n"
                                                            << text;
        }
        for (const auto& unwanted : c.absent) {
            EXPECT_EQ(text.find(unwanted), std::string::npos) << c.width << ": " << unwanted << "\n"
                                                              << text;
        }
    }
}

// A gap block followed by an active block. In the Europe/Warsaw zone in winter, the UTC starts of
// 11:00 and 20:00 show as 12:00 and 21:00.
TEST(RenderUsageView, BlocksShowGapsAndTheActiveBlockWithItsRates) {
    const auto at = [](const char* iso) {
        // parse_timestamp's result is dereferenced directly, so each literal here must parse.
        return *utils::TimezoneHandler("UTC").parse_timestamp(iso);
    };
    data::UsageRow gap;
    gap.period.period_key = "2026-12-01T11:00:00+00:00";
    gap.block = data::BlockSpan{};
    gap.block->start = at("2026-12-01T11:00:00Z");
    gap.block->end = at("2026-12-01T20:00:00Z");
    gap.block->is_gap = true;
    data::UsageRow active;
    active.period.period_key = "2026-12-01T20:00:00+00:00";
    core::UsageEntry entry;
    entry.model = std::string("claude-opus-4-6");
    entry.input_tokens = 1000;
    entry.cost_usd = 2.5;
    active.period.add(entry);
    active.block = data::BlockSpan{};
    active.block->start = at("2026-12-01T20:00:00Z");
    active.block->end = at("2026-12-02T01:00:00Z");
    active.block->is_active = true;
    // The burn rate of 1234.5 tokens per minute shows as "1,234", with the fraction dropped. The
    // 3.0 shows as "$3.00/hour", and the projection's 45678 tokens and 9.25 dollars appear in the
    // active-block sentence.
    active.block->burn_rate = core::BurnRate{1234.5, 3.0};
    active.block->projection = core::UsageProjection{45678, 9.25, 120.0};
    const auto sheet = terminal::get_themed_console("dark").shared_sheet();
    TableViewOptions options;
    options.timezone = "Europe/Warsaw";
    for (const int width : {120, 40}) {
        std::string text;
        for (const auto& line :
             render_usage_view({gap, active}, "blocks", options, *sheet, width)) {
            text += line.plain() + "\n";
        }
        for (const std::string wanted : {"2026-12-01 12:00", "2026-12-01 21:00", "active", "gap",
                                         "Active block:", "1,234", "45,678", "$9.25"}) {
            EXPECT_NE(text.find(wanted), std::string::npos) << width << ": " << wanted << "\n"
                                                            << text;
        }
        // Only the wide layout is held to the full summary header and the exact sentence; at 40
        // the pieces above must still appear somewhere.
        if (width == 120) {
            EXPECT_NE(text.find("Blocks Usage Summary - 2026-12-01 12:00 to 2026-12-01 21:00"),
                      std::string::npos);
            EXPECT_NE(text.find("Active block: 1,234 tokens/min, $3.00/hour; projected 45,678 "
                                "tokens, $9.25 by the block's end."),
                      std::string::npos)
                << text;
        }
    }
}

}  // namespace
}  // namespace tallyhawk::ui
