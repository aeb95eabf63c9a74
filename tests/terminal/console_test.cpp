/*
 * Tests the console's colour decision, its width detection and its markup printing. ScopedEnv sets
 * NO_COLOR and COLUMNS for each case and restores them afterwards.
 */
#include "tallyhawk/terminal/console.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_home.h"

namespace tallyhawk::terminal {
namespace {

using tallyhawk::testing::ScopedEnv;

TEST(Console, ColourOnlyOnATerminalWithoutNoColor) {
    struct Case {
        std::optional<std::string> no_color_variable;
        bool no_color_option;
        bool is_terminal;
        bool allowed;
    };
    // The last three rows show that NO_COLOR disables colour whenever it is set, whatever its
    // value, even empty or "0".
    const Case cases[] = {
        {std::nullopt, false, true, true},
        {std::nullopt, true, true, false},
        {std::nullopt, false, false, false},
        {"1", false, true, false},
        {"", false, true, false},
        {"0", false, true, false},
    };
    for (const auto& c : cases) {
        const ScopedEnv variable("NO_COLOR", c.no_color_variable);
        EXPECT_EQ(colour_allowed(c.no_color_option, c.is_terminal), c.allowed)
            << c.no_color_variable.value_or("(unset)") << " " << c.no_color_option << " "
            << c.is_terminal;
    }
}

TEST(Console, TableWidthIsNaturalInAPipeWithoutColumns) {
    {
        // Scoped so that COLUMNS is restored before the next guard sets it to 97.
        const ScopedEnv columns("COLUMNS", std::nullopt);
        EXPECT_EQ(table_width(false), std::nullopt);
    }
    const ScopedEnv columns("COLUMNS", std::string("97"));
    EXPECT_EQ(table_width(false), 97);
}

TEST(Console, PlainConsoleWritesNoEscapeSequence) {
    const auto sheet = std::make_shared<const StyleSheet>();
    std::ostringstream styled_out, plain_out;
    const Console styled(styled_out, sheet, 40);
    // The trailing true makes this console plain: tags are dropped, leaving only the text and a
    // newline.
    const Console plain(plain_out, sheet, 40, true);
    for (const Console* console : {&styled, &plain}) {
        console->print("[bold red]Total[/] 1,234");
    }
    EXPECT_NE(styled_out.str().find('\x1b'), std::string::npos);
    EXPECT_EQ(plain_out.str(), "Total 1,234\n");
}

}  // namespace
}  // namespace tallyhawk::terminal
