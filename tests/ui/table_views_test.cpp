#include "tallyhawk/ui/table_views.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/terminal/themes.h"

namespace tallyhawk::ui {
namespace {

using utils::Json;

std::string plain(const terminal::Lines& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line.plain() + "\n";
    }
    return text;
}

std::string strip_ansi(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;?]*[a-zA-Z]"), "");
}

Json row(std::string key, std::int64_t input,
         std::vector<std::string> models = {"claude-sonnet-4-5"}, double cost = 1.25,
         const char* key_name = "date") {
    return Json{{key_name, std::move(key)},   {"input_tokens", input},  {"output_tokens", 10},
                {"cache_creation_tokens", 0}, {"cache_read_tokens", 0}, {"total_cost", cost},
                {"models_used", models},      {"entries_count", 2}};
}

TEST(TableFormatters, Numbers) {
    struct Case {
        double value;
        const char* plain;
        const char* abbreviated;
    };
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
    EXPECT_EQ(format_number(1234.5678, 2), "1,234.57");
}

TEST(TableFormatters, CurrencyAndSparklines) {
    EXPECT_EQ(format_currency(0.125), "$0.12");
    EXPECT_EQ(format_currency(1234.567), "$1,234.57");
    EXPECT_EQ(format_currency(-0.5), "$-0.50");
    EXPECT_EQ(format_currency(-0.001), "$0.00");
    EXPECT_EQ(format_currency(12.5, "EUR"), "12.50 EUR");
    EXPECT_EQ(render_sparkline({}), "");
    EXPECT_EQ(render_sparkline({5}), "▁");
    EXPECT_EQ(render_sparkline({3, 3, 3}), "▁▁▁");
    EXPECT_EQ(render_sparkline({10, 30, 20}), "▁█▄");
}

class TableViewTest : public ::testing::Test {
  protected:
    std::string render(const std::vector<Json>& rows, std::string_view view,
                       const TableViewOptions& options) {
        std::ostringstream out;
        const terminal::Console console(
            out, terminal::get_themed_console("dark", out).shared_sheet(), 140);
        TableViewsController(&console).display_aggregated_view(rows, view, options);
        return strip_ansi(out.str());
    }
};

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
    EXPECT_EQ(text.find("2025-03-02"), std::string::npos);
}

TEST_F(TableViewTest, DateFormatRewritesPeriodsButNotTheSummary) {
    TableViewOptions options;
    options.date_format = "%d.%m.%Y";
    const std::string text = render({row("2025-03", 5, {"x"}, 1.0, "month")}, "monthly", options);
    EXPECT_NE(text.find("01.03.2025"), std::string::npos) << text;
    EXPECT_NE(text.find("Monthly Usage Summary - 2025-03 to 2025-03"), std::string::npos);
    EXPECT_NE(text.find("Month"), std::string::npos);
}

TEST_F(TableViewTest, TableColumnsAndModelCells) {
    const TableViewsController controller;
    TableViewOptions options;
    const Json totals = table_totals({row("2025-03-01", 5)});
    EXPECT_EQ(totals["total_tokens"], 15);
    const auto sheet = terminal::get_themed_console("dark").shared_sheet();
    const std::string text =
        plain(controller.create_daily_table({row("2025-03-01", 5, {"m1", "m2"})}, totals, options)
                  .render(*sheet, 120));
    EXPECT_NE(text.find(" Date         "), std::string::npos) << text;
    EXPECT_NE(text.find(" Models "), std::string::npos);
    EXPECT_NE(text.find("• m1"), std::string::npos);
    EXPECT_NE(text.find("• m2"), std::string::npos);
    EXPECT_THROW(controller.create_aggregate_table({}, totals, "weekly", options),
                 std::invalid_argument);
}

TEST(RunTableView, PrintsNoDataWarningAndErrorsWithoutThrowing) {
    testing::TempDir dir;
    core::RunArgs args;
    std::ostringstream out;
    const auto console = terminal::get_themed_console("dark", out);
    run_table_view(args, {(dir.path() / "missing").string()}, "daily", console);
    EXPECT_EQ(strip_ansi(out.str()), "No usage data found for daily view\n");

    dir.write(
        "p/s.jsonl",
        R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","requestId":"r","message":{"id":"m",)"
        R"("model":"claude-sonnet-4-5","usage":{"input_tokens":100,"output_tokens":50}}})"
        "\n");
    std::ostringstream table_out;
    const auto table_console = terminal::get_themed_console("dark", table_out);
    bool waited = false;
    run_table_view(args, {dir.path().string()}, "weekly", table_console,
                   {nullptr, [&] { waited = true; }, {}});
    EXPECT_EQ(strip_ansi(table_out.str()),
              "Error displaying weekly view: Invalid aggregation mode: weekly\n");
    EXPECT_FALSE(waited);

    std::ostringstream daily_out;
    const auto daily_console = terminal::get_themed_console("dark", daily_out);
    std::vector<utils::Progress> reports;
    run_table_view(args, {dir.path().string()}, "daily", daily_console,
                   {[] { return 19000; }, [&] { waited = true; },
                    [&](const utils::Progress& p) { reports.push_back(p); }});
    EXPECT_TRUE(waited);
    // The read of the history told how it went, and ended complete.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().files_total, 1u);
    EXPECT_TRUE(reports.back().complete());
    const std::string daily = strip_ansi(daily_out.str());
    EXPECT_NE(daily.find("Press Ctrl+C to exit"), std::string::npos);
    EXPECT_NE(daily.find("Exiting..."), std::string::npos);
}

}  // namespace
}  // namespace tallyhawk::ui
