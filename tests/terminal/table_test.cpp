/*
 * Checks how Table and Panel render into styled lines at a given width: the plain text of each
 * line shows the layout and box characters, and to_ansi shows the escape codes that title, header,
 * border, column and cell styles lay on. Each test first clears or sets TALLYHAWK_ASCII through a
 * scoped environment override, because that variable switches the borders to plain ASCII. The
 * shared usage_table builder feeds three tests, so the wide, styled and narrow layouts all come
 * from the same columns and rows.
 */
#include "tallyhawk/terminal/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tallyhawk/terminal/style.h"

namespace tallyhawk::terminal {
namespace {

// Drops the styles so a rendering can be compared as plain strings, one per screen line, in render
// order.
std::vector<std::string> plain_lines(const Lines& lines) {
    std::vector<std::string> out;
    for (const StyledLine& line : lines) {
        out.push_back(line.plain());
    }
    return out;
}

// Three columns with preferred widths 10, 8 and 6, a two-line models cell and a total row;
// show_lines puts a rule between body rows, and expand makes the table fill the whole width it is
// given.
Table usage_table() {
    TableOptions options;
    options.title = "Usage (UTC)";
    options.title_style = "bold cyan";
    options.border_style = "bright_blue";
    options.show_lines = true;
    options.expand = true;
    Table table(options);
    table.add_column(Column("Date", 10, Align::left, "cyan"))
        .add_column(Column("Models", 8, Align::left, "white"))
        .add_column(Column("Cost", 6, Align::right, "green"));
    // The newline splits the models cell into two screen lines, so this row takes two lines and
    // its other cells get a blank line below their text.
    table.add_row({"2025-03-01", "\u2022 opus\n\u2022 sonnet", "$1.50"});
    // The first cell carries its own yellow style, and the empty second cell still takes its full
    // column width.
    table.add_row({Cell("Total", "yellow"), "", "$1.50"});
    return table;
}

TEST(Table, FillsTheGivenWidthWithBordersHeaderAndRowLines) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    const std::vector<std::string> expected = {
        "              Usage (UTC)               ", "┏━━━━━━━━━━━━━━━┳━━━━━━━━━━━━┳━━━━━━━━━┓",
        "┃ Date          ┃ Models     ┃    Cost ┃", "┡━━━━━━━━━━━━━━━╇━━━━━━━━━━━━╇━━━━━━━━━┩",
        "│ 2025-03-01    │ • opus     │   $1.50 │", "│               │ • sonnet   │         │",
        "├───────────────┼────────────┼─────────┤", "│ Total         │            │   $1.50 │",
        "└───────────────┴────────────┴─────────┘",
    };
    // At 40 columns the preferred widths plus one padding cell on each side take 12 + 10 + 8, and
    // the four borders take 4, which makes 34. The 6 spare cells go 3, 2 and 1 to the columns in
    // order. The title's odd leftover space falls on its right: 14 spaces before it and 15 after.
    EXPECT_EQ(plain_lines(usage_table().render(StyleSheet(), 40)), expected);
}

TEST(Table, StylesTitleHeaderBordersColumnsAndCells) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    const Lines lines = usage_table().render(StyleSheet(), 40);
    const std::string B = "\x1b[94m";  // bright_blue borders
    const std::string R = "\x1b[0m";
    EXPECT_EQ(lines[0].to_ansi(),
              std::string(14, ' ') + "\x1b[1;36mUsage (UTC)" + R + std::string(15, ' '));
    // Header cells get the bold header style instead of their column colours, and the
    // right-aligned Cost header takes its padding before the text; each border character is styled
    // and reset on its own.
    EXPECT_EQ(lines[2].to_ansi(), B + "┃" + R + " \x1b[1mDate" + R + "          " + B + "┃" + R +
                                      " \x1b[1mModels" + R + "     " + B + "┃" + R +
                                      "    \x1b[1mCost" + R + " " + B + "┃" + R);
    // Body cells take their column's colour, and only the text is coloured, never the padding
    // around it.
    EXPECT_EQ(lines[4].to_ansi(), B + "│" + R + " \x1b[36m2025-03-01" + R + "    " + B + "│" + R +
                                      " \x1b[37m• opus" + R + "     " + B + "│" + R +
                                      "   \x1b[32m$1.50" + R + " " + B + "│" + R);
    // The cell's own style lies over the column's.
    EXPECT_TRUE(lines[7].to_ansi().starts_with(B + "│" + R + " \x1b[33mTotal" + R + "  "))
        << lines[7].to_ansi();
}

// Too narrow: the spare cell of the cost column goes first, then the models wrap at their
// space, and only the last missing cell breaks a word (the widest column's).
TEST(Table, NarrowWidthShrinksSpareRoomThenWrapsThenBreaksWords) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    // 30 columns is four cells short of the 34 needed. Cost drops from 6 to 5, the length of its
    // longest text. Models drops from 8 to 6, so its second line wraps at its space. Date drops
    // from 10 to 9, which splits its ten-character value.
    const Lines lines = usage_table().render(StyleSheet(), 30);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].width(), 30) << lines[i].plain();
    }
    const std::vector<std::string> expected_rows = {
        "│ 2025-03-0 │ • opus │ $1.50 │",
        "│ 1         │ •      │       │",
        "│           │ sonnet │       │",
    };
    const auto plain = plain_lines(lines);
    EXPECT_EQ(std::vector<std::string>(plain.begin() + 4, plain.begin() + 7), expected_rows);
}

TEST(Table, WithoutFixedWidthsColumnsFitTheirWidestCell) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    TableOptions options;
    // An empty header style leaves the header text without any escape codes.
    options.header_style = "";
    Table table(options);
    table.add_column(Column("K")).add_column(Column("Value", std::nullopt, Align::right));
    table.add_row({"alpha", "1"});
    // This character fills two cells, so it gets three spaces of padding rather than four to fill
    // the five-cell column set by "alpha" and "Value".
    table.add_row({"\u4E2D", "22"});
    const std::vector<std::string> expected = {
        "┏━━━━━━━┳━━━━━━━┓", "┃ K     ┃ Value ┃",     "┡━━━━━━━╇━━━━━━━┩",
        "│ alpha │     1 │", "│ \u4E2D    │    22 │", "└───────┴───────┘",
    };
    // Without expand the table keeps its natural width of 17 even though 80 columns are offered.
    EXPECT_EQ(plain_lines(table.render(StyleSheet(), 80)), expected);
}

TEST(Table, LiteralCellsKeepTheirBrackets) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    TableOptions options;
    options.show_header = false;
    Table table(options);
    table.add_column(Column()).add_column(Column());
    // literal_text keeps its brackets and applies only the given style, while the plain string
    // argument is parsed as markup and shows as a bold x.
    table.add_row({Cell::literal_text("model[beta]", "green"), "[bold]x[/]"});
    const Lines lines = table.render(StyleSheet(), 80);
    // With show_header off, the output is just the top border, the one row and the bottom border.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].to_ansi(), "│ \x1b[32mmodel[beta]\x1b[0m │ \x1b[1mx\x1b[0m │");
}

TEST(Table, AsciiFallbackDrawsPlainBorders) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", "1");
    TableOptions options;
    options.header_style = "";
    Table table(options);
    table.add_column(Column("A"));
    table.add_row({"x"});
    // In ASCII mode corners and joints become "+", rules become "-", the header rule becomes "="
    // and sides become "|".
    const std::vector<std::string> expected = {"+---+", "| A |", "+===+", "| x |", "+---+"};
    EXPECT_EQ(plain_lines(table.render(StyleSheet(), 80)), expected);
}

TEST(Panel, CentresTextUnderACentredTitleWithoutStretching) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    PanelOptions options;
    options.title = "Summary";
    options.border_style = "bright_blue";
    options.style = "white";
    options.padding_vertical = 1;
    options.padding_horizontal = 2;
    options.align = Align::center;
    options.expand = false;
    // The emoji counts as two cells, so "📊 Daily" is 8 wide and centres inside the 11-wide block
    // set by "Cost: $1.50". Its 3 spare cells split 1 on the left and 2 on the right, inside the 2
    // cells of horizontal padding. The empty string becomes a blank line.
    const Panel panel({"\U0001F4CA Daily", "", "Total: 12", "Cost: $1.50"}, options);
    const std::vector<std::string> expected = {
        "╭─── Summary ───╮", "│               │", "│   📊 Daily    │",  "│               │",
        "│   Total: 12   │", "│  Cost: $1.50  │", "│               │", "╰───────────────╯",
    };
    const Lines lines = panel.render(StyleSheet(), 80);
    EXPECT_EQ(plain_lines(lines), expected);
    // The panel style colours only the text; the padding spaces and the border get their own
    // separate codes.
    EXPECT_EQ(lines[4].to_ansi(), "\x1b[94m│\x1b[0m   \x1b[37mTotal: 12\x1b[0m   \x1b[94m│\x1b[0m");
}

TEST(Panel, GrowsForALongTitleAndWrapsTextAtTheGivenWidth) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    PanelOptions titled_options;
    titled_options.title = "A long title";
    titled_options.expand = false;
    // "ab" alone would give a four-cell interior, but the panel widens to 16 so the title fits
    // with one rule cell on each side.
    const Panel title_panel({"ab"}, titled_options);
    const std::vector<std::string> titled = {
        "╭─ A long title ─╮",
        "│ ab             │",
        "╰────────────────╯",
    };
    EXPECT_EQ(plain_lines(title_panel.render(StyleSheet(), 80)), titled);

    PanelOptions narrow_options;
    narrow_options.expand = false;
    const Panel narrow({"one two three"}, narrow_options);
    const std::vector<std::string> wrapped = {
        "╭─────────╮",
        "│ one two │",
        "│ three   │",
        "╰─────────╯",
    };
    // At width 11 the interior is 9 cells, and the default padding of 1 on each side leaves 7, so
    // "one two" fits and "three" wraps to the next line.
    EXPECT_EQ(plain_lines(narrow.render(StyleSheet(), 11)), wrapped);
}

TEST(Panel, ExpandsToTheFullWidthByDefault) {
    testing::ScopedEnv ascii("TALLYHAWK_ASCII", std::nullopt);
    // With expand left at its default, even one character stretches the panel to the full 12
    // columns.
    const Lines lines = Panel({"x"}).render(StyleSheet(), 12);
    const std::vector<std::string> expected = {"╭──────────╮", "│ x        │", "╰──────────╯"};
    EXPECT_EQ(plain_lines(lines), expected);
}

}  // namespace
}  // namespace tallyhawk::terminal
