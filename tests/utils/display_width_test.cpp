/*
 * Checks the helpers that lay out marked-up terminal text. Markup tags are stripped, the visible
 * characters are counted in terminal cells under both the default platform measure and the builtin
 * one, and padding adds blanks up to a target width. Only the exact value "1" of TALLYHAWK_ASCII
 * turns the ASCII fallback on.
 */
#include "tallyhawk/utils/display_width.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_home.h"

namespace tallyhawk::utils {
namespace {

TEST(StripMarkup, RemovesTagsAndKeepsLiteralBrackets) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    // Bracketed text stays unless it reads as a tag. "[ pro | europe/warsaw ]", "[1]", an unclosed
    // "[bold" and "[/ ]" all survive. In "[[cost.low]" only the inner tag goes and the outer
    // bracket is kept.
    const Case cases[] = {
        {"[value]Model Distribution:[/]", "Model Distribution:"},
        {"[bold]a[/bold] [dim]b[/dim]", "a b"},
        {"[ pro | europe/warsaw ]", "[ pro | europe/warsaw ]"},
        {"[[cost.low]\u2588\u2588[/]\u2591]", "[\u2588\u2588\u2591]"},
        {"[table.header]x[/] [/]", "x "},
        {"[Upper]x", "x"},  // the pattern takes upper-case letters too
        {"a [1] b [", "a [1] b ["},
        {"[bold never closed", "[bold never closed"},
        {"[/ ]", "[/ ]"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip_markup(c.text), c.stripped) << c.text;
    }
}

TEST(DisplayWidth, CountsCellsOfTheVisibleText) {
    struct Case {
        std::string text;
        int platform;
        int builtin;
    };
    // The two measures differ on a few characters. The header's four sparkles take 1 cell each by
    // platform and 2 by builtin, so with 3 blanks they total 7 against 11. "#" in emoji form takes
    // 2 and 1 cells, so with " x" the totals are 4 and 3. A combining accent adds no cell under
    // either measure.
    const Case cases[] = {
        {"[value]Model Distribution:[/]", 19, 19},
        {"[ pro | europe/warsaw ]", 23, 23},
        {"[[cost.low]\u2588\u2588\u2588[/]]", 5, 5},
        {"\U0001F4B0", 2, 2},                          // money bag
        {"\u23F1\uFE0F", 2, 2},                        // stopwatch with emoji form
        {"\u27A1\uFE0F", 2, 2},                        // arrow with emoji form
        {"\u26A1", 2, 2},                              // high voltage
        {"\u2728", 2, 2},                              // sparkles
        {"\u4E2D\u6587", 4, 4},                        // CJK
        {"\uFF21", 2, 2},                              // full-width A
        {"e\u0301", 1, 1},                             // combining acute
        {"\u2022 opus", 6, 6},                         // bullet
        {"\U0001F4B0 [value]Cost Usage:[/]", 14, 14},  // a gauge's metric prefix
        {"\u2726 \u2727 \u2726 \u2727", 7, 11},        // sparkles of the header
        {"#\uFE0F [b]x[/b]", 4, 3},                    // emoji form of an ASCII character
        // Runs of one character, as gauges are drawn, and what follows them.
        {"\u2588\u2588\u2588\u2591\u2591", 5, 5},
        {"\u4E2D\u4E2D\u4E2Da", 7, 7},
        {"\u23F1\uFE0F\u23F1\uFE0F\u23F1", 5, 6},
        {"\u2726\u2726\u2727", 3, 6},
        {"\u4E2D\u0301\u0301\u4E2D", 4, 4},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_width(c.text), c.platform) << c.text;
        EXPECT_EQ(display_width(c.text, WidthMeasure::builtin), c.builtin) << c.text;
    }
}

TEST(DisplayWidth, InvalidBytesTakeOneCellEachAndNothingIsNegative) {
    // Each byte that does not belong to a whole UTF-8 sequence takes one cell. The cut, whole, cut
    // case is 2 stray bytes, one block of width 1 and 2 more stray bytes, giving 5.
    EXPECT_EQ(display_width("\xff\xfe"), 2);
    EXPECT_EQ(display_width("a\xe2\x96"), 3);                     // a cut three-byte sequence
    EXPECT_EQ(display_width("\xe2\x96\xe2\x96\x88\xe2\x96"), 5);  // cut, whole, cut again
    EXPECT_EQ(display_width("\x07"), 0);                          // a control character
}

TEST(PadToDisplayWidth, AppendsMissingCellsAndNeverCuts) {
    struct Case {
        std::string text;
        int width;
        std::string padded;
    };
    // Width is measured on the visible text, so the money-bag line (2 + 1 + 11 = 14 cells) gets 11
    // blanks to reach 25 and keeps its markup. A text already as wide or wider, or a negative
    // width, comes back unchanged.
    const Case cases[] = {
        {"\U0001F4B0 [value]Cost Usage:[/]", 25,
         "\U0001F4B0 [value]Cost Usage:[/]" + std::string(11, ' ')},
        {"[dim]abc[/]", 5, "[dim]abc[/]  "},
        {"abcdef", 3, "abcdef"},
        {"abc", 3, "abc"},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pad_to_display_width(c.text, c.width, WidthMeasure::builtin), c.padded) << c.text;
    }
}

TEST(AsciiFallback, OnlyTheExactValueOneSwitchesItOn) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true}, {"yes", false}, {"true", false},       {"0", false},
        {"", false}, {" 1", false},  {std::nullopt, false},
    };
    for (const auto& [value, enabled] : cases) {
        testing::ScopedEnv env("TALLYHAWK_ASCII", value);
        EXPECT_EQ(ascii_fallback_enabled(), enabled) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace tallyhawk::utils
