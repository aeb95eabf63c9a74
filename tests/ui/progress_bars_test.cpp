/*
 * Tests the terminal progress bars: the base bar's width limits, cell counting, markup wrapping
 * and threshold styling, then the token, time and model-usage bars built on it. Expected strings
 * are assembled from the cells helper and the full and light-shade block glyphs, so each case
 * spells out exactly how many cells of each kind a bar draws. Tests that check glyphs set or clear
 * TALLYHAWK_ASCII first, because that variable swaps the block glyphs and icons for plain ASCII.
 */
#include "tallyhawk/ui/progress_bars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "support/temp_home.h"

namespace tallyhawk::ui {
namespace {

using testing::ScopedEnv;

// Repeats one cell string count times; a count of zero or less gives an empty string, which is how
// a bar part with no cells is written in the expected text.
std::string cells(std::string_view cell, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += cell;
    }
    return text;
}

// The filled and empty cell glyphs the bars draw when the ASCII fallback is off.
const std::string FULL = "\u2588";
const std::string EMPTY = "\u2591";

TEST(BaseProgressBar, AcceptsWidthsFromTenToTwoHundred) {
    EXPECT_EQ(BaseProgressBar(10).width(), 10);
    EXPECT_EQ(BaseProgressBar(200).width(), 200);
    EXPECT_EQ(BaseProgressBar().width(), 50);

    struct Case {
        int width;
        std::string message;
    };
    // A width of -1 reports the lower-bound message, so negative widths fall under the same check
    // as 9.
    const Case cases[] = {
        {9, "Progress bar width must be at least 10 characters"},
        {201, "Progress bar width must not exceed 200 characters"},
        {-1, "Progress bar width must be at least 10 characters"},
    };
    for (const auto& c : cases) {
        try {
            // The derived token bar enforces the same width bounds as the base bar; reaching the
            // next line means no exception was thrown.
            TokenProgressBar bar(c.width);
            ADD_FAILURE() << "width " << c.width << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(BaseProgressBar, FilledSegmentsTruncateAndClamp) {
    struct Case {
        double percentage;
        double max_value;
        int filled;
    };
    // Filled cells are width times percentage over max_value, rounded down and clamped to the
    // width: 45.67 of 100 at width 50 is 22.835, so 22; 1.99 is 0.995, so 0; 30 of 60 is 25; 150
    // clamps to 50 and -5 to 0. NaN yields no cells and infinity a full bar.
    const Case cases[] = {
        {45.67, 100.0, 22},
        {99.9, 100.0, 49},
        {100.0, 100.0, 50},
        {150.0, 100.0, 50},
        {-5.0, 100.0, 0},
        {0.0, 100.0, 0},
        {1.99, 100.0, 0},
        {2.0, 100.0, 1},
        {30.0, 60.0, 25},
        {std::nan(""), 100.0, 0},
        {std::numeric_limits<double>::infinity(), 100.0, 50},
    };
    const BaseProgressBar bar(50);
    for (const auto& c : cases) {
        EXPECT_EQ(bar.calculate_filled_segments(c.percentage, c.max_value), c.filled)
            << c.percentage << " of " << c.max_value;
    }
}

TEST(BaseProgressBar, RenderBarWrapsEachStyledPartEvenWhenEmpty) {
    const BaseProgressBar bar(10);
    // Each styled part keeps its tags even with no cells in it, so an empty or full bar still
    // shows an empty [style][/] pair.
    EXPECT_EQ(bar.render_bar(3, FULL, EMPTY, "cost.low", "table.border"),
              "[cost.low]" + cells(FULL, 3) + "[/][table.border]" + cells(EMPTY, 7) + "[/]");
    EXPECT_EQ(bar.render_bar(0, FULL, EMPTY, "cost.low", "table.border"),
              "[cost.low][/][table.border]" + cells(EMPTY, 10) + "[/]");
    EXPECT_EQ(bar.render_bar(10, FULL, EMPTY, "cost.high", "cost.medium"),
              "[cost.high]" + cells(FULL, 10) + "[/][cost.medium][/]");
    // With no styles given the cells come out bare, with no tags at all.
    EXPECT_EQ(bar.render_bar(4), cells(FULL, 4) + cells(EMPTY, 6));
    // render_bar does not clamp: twelve filled cells at width 10 draw twelve cells and no empty
    // part.
    EXPECT_EQ(bar.render_bar(12, "=", "."), cells("=", 12));
}

TEST(BaseProgressBar, AsciiFallbackReplacesTheCells) {
    const ScopedEnv ascii("TALLYHAWK_ASCII", "1");
    const BaseProgressBar bar(10);
    // Under the fallback filled cells become # and empty ones -, and a missing empty style leaves
    // that part without tags.
    EXPECT_EQ(bar.render_bar(3, FULL, EMPTY, "x", std::nullopt), "[x]###[/]-------");
}

TEST(BaseProgressBar, FormatPercentageAndThresholdStyles) {
    // One decimal by default; the second argument sets the decimals, and values above 100 or below
    // zero print as they are.
    EXPECT_EQ(BaseProgressBar::format_percentage(45.67), "45.7%");
    EXPECT_EQ(BaseProgressBar::format_percentage(123.4), "123.4%");
    EXPECT_EQ(BaseProgressBar::format_percentage(2.0, 0), "2%");
    EXPECT_EQ(BaseProgressBar::format_percentage(-5.0), "-5.0%");

    // Thresholds are listed from highest to lowest; a value takes the style of the first threshold
    // it reaches, with 90.0 counting as reaching 90.
    const ThresholdConfig thresholds[] = {{90.0, "high"}, {50.0, "medium"}, {0.0, "low"}};
    struct Case {
        double value;
        std::string_view style;
    };
    // -3.0 is below every threshold yet still gets the last style.
    const Case cases[] = {{95.0, "high"},   {90.0, "high"}, {89.9, "medium"},
                          {50.0, "medium"}, {0.0, "low"},   {-3.0, "low"}};
    for (const auto& c : cases) {
        EXPECT_EQ(BaseProgressBar::get_color_style_by_threshold(c.value, thresholds), c.style)
            << c.value;
    }
    // With no thresholds the style is the empty string.
    EXPECT_EQ(BaseProgressBar::get_color_style_by_threshold(5.0, {}), "");
}

TEST(TokenProgressBar, StylesIconsAndFiguresByThreshold) {
    const ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    struct Case {
        double percentage;
        std::string expected;
    };
    // Below 50 is low, 50 up to 90 medium, 90 and over high; the high level paints the empty part
    // in the medium style instead of the border style. 89.99 gives floor(44.995) = 44 cells and
    // prints 90.0% yet stays medium, because the level comes from the raw value, not the rounded
    // text.
    const Case cases[] = {
        {45.67, "\U0001F7E2 [[cost.low]" + cells(FULL, 22) + "[/][table.border]" +
                    cells(EMPTY, 28) + "[/]] 45.7%"},
        {0.0, "\U0001F7E2 [[cost.low][/][table.border]" + cells(EMPTY, 50) + "[/]] 0.0%"},
        {50.0, "\U0001F7E1 [[cost.medium]" + cells(FULL, 25) + "[/][table.border]" +
                   cells(EMPTY, 25) + "[/]] 50.0%"},
        {89.99, "\U0001F7E1 [[cost.medium]" + cells(FULL, 44) + "[/][table.border]" +
                    cells(EMPTY, 6) + "[/]] 90.0%"},
        {90.0, "\U0001F534 [[cost.high]" + cells(FULL, 45) + "[/][cost.medium]" + cells(EMPTY, 5) +
                   "[/]] 90.0%"},
        {150.0, "\U0001F534 [[cost.high]" + cells(FULL, 50) + "[/][cost.medium][/]] 150.0%"},
        {-5.0, "\U0001F7E2 [[cost.low][/][table.border]" + cells(EMPTY, 50) + "[/]] -5.0%"},
    };
    // Default width of 50 cells, which every expected string here assumes.
    const TokenProgressBar bar;
    for (const auto& c : cases) {
        EXPECT_EQ(bar.render(c.percentage), c.expected) << c.percentage;
    }
}

TEST(TimeProgressBar, FillsByElapsedShareAndShowsTheRemainingTime) {
    const ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    struct Case {
        double elapsed;
        double total;
        int filled;
        std::string remaining;
    };
    // Elapsed and total are minutes: 75 of 300 fills floor(12.5) = 12 cells and leaves 225
    // minutes, shown as 3h 45m, while 240 minutes drops the zero minutes and shows 4h. Elapsed
    // past the total fills the bar and shows 0m; a zero or negative total draws no cells.
    const Case cases[] = {
        {0.0, 0.0, 0, "0m"},       {60.0, 300.0, 10, "4h"},  {75.0, 300.0, 12, "3h 45m"},
        {255.0, 300.0, 42, "45m"}, {400.0, 300.0, 50, "0m"}, {10.0, -5.0, 0, "0m"},
    };
    const TimeProgressBar bar;
    for (const auto& c : cases) {
        EXPECT_EQ(bar.render(c.elapsed, c.total),
                  "\u23F0 [[progress.bar]" + cells(FULL, c.filled) + "[/][table.border]" +
                      cells(EMPTY, 50 - c.filled) + "[/]] " + c.remaining)
            << c.elapsed << " of " << c.total;
    }
}

// Builds a model list whose usage sets only input tokens, so each given count is exactly the share
// the bar should draw.
core::ModelStatsList stats(std::initializer_list<std::pair<const char*, std::int64_t>> tokens) {
    core::ModelStatsList list;
    for (const auto& [model, count] : tokens) {
        core::ModelUsageStats usage;
        usage.input_tokens = count;
        usage.cache_read_tokens = 1000;  // never counted
        list.emplace_back(model, usage);
    }
    return list;
}

TEST(ModelUsageBar, AllotsEveryCellByLargestRemainder) {
    const ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    struct Case {
        std::string name;
        core::ModelStatsList models;
        std::string expected;
    };
    // Each family gets its share of cells rounded down, and the cells left over go to the largest
    // remainders. For 2:1 at width 50 the shares are 33.33 and 16.67: floors give 49, and the
    // spare cell goes to the 0.67 remainder, making 33 and 17. Three equal shares of 16.67 leave
    // two spare cells, which go to the first two families in the bar's fixed family order, not the
    // input order. At 1000:1 the small family gets no cell and no tagged part, yet the text still
    // lists its 0.1%.
    const Case cases[] = {
        {"two to one", stats({{"claude-sonnet-4", 2}, {"claude-opus-4", 1}}),
         "[info]" + cells(FULL, 33) + "[/][warning]" + cells(FULL, 17) +
             "[/]] Sonnet 66.7% | Opus 33.3%"},
        {"three equal families, ties in family order",
         stats({{"claude-3-haiku", 1}, {"claude-opus-4", 1}, {"claude-sonnet-4", 1}}),
         "[info]" + cells(FULL, 17) + "[/][warning]" + cells(FULL, 17) + "[/][success]" +
             cells(FULL, 16) + "[/]] Sonnet 33.3% | Opus 33.3% | Haiku 33.3%"},
        {"models of one family add up; both words count as sonnet",
         stats({{"claude-opus-sonnet-mix", 3}, {"claude-3-5-sonnet", 1}, {"gpt-4o", 4}}),
         "[info]" + cells(FULL, 25) + "[/][dim]" + cells(FULL, 25) +
             "[/]] Sonnet 50.0% | Other 50.0%"},
        {"a family too small for a cell is still summarised",
         stats({{"claude-sonnet-4", 1000}, {"claude-3-haiku", 1}}),
         "[info]" + cells(FULL, 50) + "[/]] Sonnet 99.9% | Haiku 0.1%"},
    };
    const ModelUsageBar bar;
    for (const auto& c : cases) {
        EXPECT_EQ(bar.render(c.models), "\U0001F916 [" + c.expected) << c.name;
    }
}

TEST(ModelUsageBar, EmptyAndZeroStatistics) {
    const ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    const ModelUsageBar bar(10);
    const std::string empty_bar = "[table.border]" + cells(EMPTY, 10) + "[/]";
    // An empty list and a list whose tokens add up to zero both draw a fully empty bar, told apart
    // only by the text after it.
    EXPECT_EQ(bar.render({}), "\U0001F916 [" + empty_bar + "] No model data");
    EXPECT_EQ(bar.render(stats({{"claude-sonnet-4", 0}})),
              "\U0001F916 [" + empty_bar + "] No tokens used");
}

TEST(ModelUsageBar, FamilyRules) {
    struct Case {
        std::string_view model;
        std::string_view family;
    };
    // Family matching ignores case, and a name containing both family words goes to the family
    // tested first; names matching neither, including the empty name, fall into Other.
    const Case cases[] = {{"claude-3-5-SONNET-20241022", "Sonnet"},
                          {"opus-and-sonnet", "Sonnet"},
                          {"claude-opus-4-1", "Opus"},
                          {"claude-3-haiku", "Haiku"},
                          {"gpt-4o", "Other"},
                          {"", "Other"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ModelUsageBar::family_for(c.model), c.family) << c.model;
    }
}

TEST(ProgressBars, AsciiFallbackFormsOfEveryBar) {
    const ScopedEnv ascii("TALLYHAWK_ASCII", "1");
    // Under the fallback the icons become the words or ! shown here and the cells # and -; 150 of
    // 300 minutes fills half of ten cells and leaves 2h 30m.
    EXPECT_EQ(TokenProgressBar(10).render(50.0),
              "! [[cost.medium]#####[/][table.border]-----[/]] 50.0%");
    EXPECT_EQ(TimeProgressBar(10).render(150.0, 300.0),
              "time [[progress.bar]#####[/][table.border]-----[/]] 2h 30m");
    EXPECT_EQ(ModelUsageBar(10).render(stats({{"claude-opus-4", 5}})),
              "model [[warning]##########[/]] Opus 100.0%");
    EXPECT_EQ(ModelUsageBar(10).render({}), "model [[table.border]----------[/]] No model data");
}

}  // namespace
}  // namespace tallyhawk::ui
