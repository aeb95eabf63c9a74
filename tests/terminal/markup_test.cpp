/*
 * Tests style parsing, theme lookup and the rendering of markup to ANSI, plus the StyledLine
 * operations that split, wrap and align text by terminal cells. Style expressions become SGR
 * parameter strings. A StyleSheet first looks a tag up in its theme table and otherwise parses the
 * tag as an expression. The golden cases render each markup string with the light, dark and
 * classic sheets from ThemeManager.
 */
#include "tallyhawk/terminal/markup.h"

#include <gtest/gtest.h>

#include <string>

#include "tallyhawk/terminal/style.h"
#include "tallyhawk/terminal/themes.h"

namespace tallyhawk::terminal {
namespace {

TEST(ParseStyle, ReadsAttributesBasicAndPaletteColours) {
    struct Case {
        std::string expression;
        std::optional<std::string> sgr;  // absent: not a style expression
    };
    // Attributes come before the colour, joined by ';', and extra blanks are ignored. color(0) to
    // color(7) map to 30–37, color(8) to color(15) to 90–97, and color(16) to color(255) to
    // 38;5;n. Out-of-range numbers, empty or negative arguments, misspelled or unknown names,
    // theme names and the empty string are all rejected.
    const Case cases[] = {
        {"bold", "1"},
        {"cyan", "36"},
        {"bright_black", "90"},
        {"bright_blue", "94"},
        {"bold color(17)", "1;38;5;17"},
        {"color(0)", "30"},
        {"color(9)", "91"},
        {"color(255)", "38;5;255"},
        {"  bold   yellow ", "1;33"},
        {"dim italic underline", "2;3;4"},
        {"default", "39"},
        {"color(256)", std::nullopt},
        {"color()", std::nullopt},
        {"color(-1)", std::nullopt},
        {"colour(3)", std::nullopt},
        {"bold purple", std::nullopt},
        {"progress.bar", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto style = parse_style(c.expression);
        ASSERT_EQ(style.has_value(), c.sgr.has_value()) << c.expression;
        if (style) {
            EXPECT_EQ(style->sgr_parameters(), *c.sgr) << c.expression;
        }
    }
}

TEST(StyleSheet, PrefersTheThemeNameOverAnExpression) {
    // The table maps "red" to "blue", so the theme entry wins and red renders as 34.
    const StyleSheet sheet(StyleTable{{"red", "blue"}, {"info", "color(19)"}});
    EXPECT_EQ(sheet.resolve("red")->sgr_parameters(), "34");
    EXPECT_EQ(sheet.resolve("info")->sgr_parameters(), "38;5;19");
    EXPECT_EQ(sheet.resolve("bold")->sgr_parameters(), "1");
    // A name that is neither in the table nor a valid expression resolves to nothing.
    EXPECT_FALSE(sheet.resolve("cost.unknown").has_value());
}

// Golden ANSI of markup lines in each theme.
TEST(Markup, RendersScreenLinesInEachTheme) {
    struct Case {
        std::string markup;
        std::string light;
        std::string dark;
        std::string classic;
    };
    // Every styled run ends with this reset, and the next run reopens its full style, as the
    // nesting cases show.
    const std::string R = "\x1b[0m";
    const Case cases[] = {
        {"[header]TALLYHAWK[/]", "\x1b[38;5;17mTALLYHAWK" + R, "\x1b[38;5;117mTALLYHAWK" + R,
         "\x1b[36mTALLYHAWK" + R},
        {"[table.header]Date[/]", "\x1b[1;38;5;17mDate" + R, "\x1b[1;38;5;117mDate" + R,
         "\x1b[1;36mDate" + R},
        {"[dim]Retrying[/]", "\x1b[38;5;243mRetrying" + R, "\x1b[38;5;245mRetrying" + R,
         "\x1b[90mRetrying" + R},
        // Black and white are basic colours, not palette entries.
        {"[cost.low]$0.1234[/]", "\x1b[38;5;22m$0.1234" + R, "\x1b[38;5;118m$0.1234" + R,
         "\x1b[32m$0.1234" + R},
        // The classic theme has no progress.bar; the name is not an expression either.
        {"[progress.bar]\u2588[/]", "\x1b[30m\u2588" + R, "\x1b[37m\u2588" + R, "\u2588"},
        // The bar frame: a "[" followed by a tag, and a "]" that closes nothing.
        {"[[cost.high]\u2588\u2588[/]\u2591]", "[\x1b[38;5;124m\u2588\u2588" + R + "\u2591]",
         "[\x1b[38;5;203m\u2588\u2588" + R + "\u2591]", "[\x1b[31m\u2588\u2588" + R + "\u2591]"},
        {"[ pro | europe/warsaw ]", "[ pro | europe/warsaw ]", "[ pro | europe/warsaw ]",
         "[ pro | europe/warsaw ]"},
        // Nesting: bold adds to the value colour, then the value colour alone again.
        {"[value]a [bold]b[/bold] c[/]",
         "\x1b[38;5;235ma " + R + "\x1b[1;38;5;235mb" + R + "\x1b[38;5;235m c" + R,
         "\x1b[38;5;253ma " + R + "\x1b[1;38;5;253mb" + R + "\x1b[38;5;253m c" + R,
         "\x1b[37ma " + R + "\x1b[1;37mb" + R + "\x1b[37m c" + R},
        // Closing by name takes that style out even when it is not the innermost.
        {"[bold][warning]x[/bold]y[/]", "\x1b[1;38;5;166mx" + R + "\x1b[38;5;166my" + R,
         "\x1b[1;38;5;214mx" + R + "\x1b[38;5;214my" + R, "\x1b[1;33mx" + R + "\x1b[33my" + R},
        {"[/]stray[/dim] end[/]", "stray end", "stray end", "stray end"},
        {"[no.such.style]plain[/]", "plain", "plain", "plain"},
        {"[bold yellow]w[/]", "\x1b[1;33mw" + R, "\x1b[1;33mw" + R, "\x1b[1;33mw" + R},
        {"[OK] and [X] are literal", "[OK] and [X] are literal", "[OK] and [X] are literal",
         "[OK] and [X] are literal"},
        {"[bold]open to the end", "\x1b[1mopen to the end" + R, "\x1b[1mopen to the end" + R,
         "\x1b[1mopen to the end" + R},
        {"", "", "", ""},
    };
    // Each theme's sheet is looked up by name; at() throws if a theme is missing.
    ThemeManager manager;
    const StyleSheet& light = *manager.themes().at("light").sheet;
    const StyleSheet& dark = *manager.themes().at("dark").sheet;
    const StyleSheet& classic = *manager.themes().at("classic").sheet;
    for (const Case& c : cases) {
        EXPECT_EQ(parse_markup(c.markup, light).to_ansi(), c.light) << c.markup;
        EXPECT_EQ(parse_markup(c.markup, dark).to_ansi(), c.dark) << c.markup;
        EXPECT_EQ(parse_markup(c.markup, classic).to_ansi(), c.classic) << c.markup;
    }
}

TEST(Markup, SplitsLinesAndKeepsTheStyleAcrossTheBreak) {
    const StyleSheet sheet;
    // The open bold carries over the line break in the first string; the second string yields two
    // empty lines before "end", giving five lines in all.
    const Lines lines = markup_lines({"[bold]a\nb[/]c", "\n\nend"}, sheet);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].to_ansi(), "\x1b[1ma\x1b[0m");
    EXPECT_EQ(lines[1].to_ansi(), "\x1b[1mb\x1b[0mc");
    EXPECT_TRUE(lines[2].empty());
    EXPECT_TRUE(lines[3].empty());
    EXPECT_EQ(lines[4].plain(), "end");
    // render_ansi ends every line with a newline, the last line included.
    EXPECT_EQ(render_ansi(lines), "\x1b[1ma\x1b[0m\n\x1b[1mb\x1b[0mc\n\n\nend\n");
}

TEST(StyledLine, WrapsAtSpacesAndFoldsLongWords) {
    struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    // Breaks fall at spaces, which are dropped, and a word wider than the width is folded at the
    // width, as with 1,234,567 at 5. Each CJK character takes two cells, so two of them fit in 4.
    // Empty text still yields one empty line.
    const Case cases[] = {
        {"hello world foo", 11, {"hello world", "foo"}},
        {"hello world foo", 5, {"hello", "world", "foo"}},
        {"abcdefgh", 3, {"abc", "def", "gh"}},
        {"ab 1,234,567", 5, {"ab", "1,234", ",567"}},
        {"\u4E2D\u6587\u5B57", 4, {"\u4E2D\u6587", "\u5B57"}},
        {"short", 10, {"short"}},
        {"", 3, {""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const StyledLine& line : StyledLine(c.text).wrapped(c.width)) {
            got.push_back(line.plain());
        }
        EXPECT_EQ(got, c.lines) << c.text << " in " << c.width;
    }
}

TEST(StyledLine, WrappingKeepsEachPiecesStyle) {
    const StyleSheet sheet;
    // "one two" is exactly seven cells, so it fills the first line, and "three" starts the second
    // line without style.
    const auto lines = parse_markup("[bold]one two[/] three", sheet).wrapped(7);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].to_ansi(), "\x1b[1mone two\x1b[0m");
    EXPECT_EQ(lines[1].to_ansi(), "three");
}

TEST(StyledLine, AlignsInCells) {
    // The emoji takes two cells, so the line measures 2+1+2=5.
    const StyledLine line("\U0001F4CA ab");  // 5 cells
    EXPECT_EQ(line.aligned(8, Align::left).plain(), "\U0001F4CA ab   ");
    EXPECT_EQ(line.aligned(8, Align::right).plain(), "   \U0001F4CA ab");
    // Centring 5 cells in 10 leaves 5 spare, split 2 on the left and 3 on the right.
    EXPECT_EQ(line.aligned(10, Align::center).plain(), "  \U0001F4CA ab   ");
    // A width below the content leaves the line unchanged rather than truncating it.
    EXPECT_EQ(line.aligned(2, Align::center).plain(), "\U0001F4CA ab");
}

}  // namespace
}  // namespace tallyhawk::terminal
