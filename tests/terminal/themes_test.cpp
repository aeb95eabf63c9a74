/*
 * Checks the three built-in themes and the ThemeManager that chooses among them. Each theme maps
 * style names to style expressions, all of which must parse, and holds symbols that are either
 * single strings or lists, such as spinner frames. The manager is given a background detector
 * function: automatic selection calls it, an explicit name is remembered, and unknown names or
 * answers fall back to dark. The last test drives the process-wide manager and its free functions,
 * so its steps depend on the state left by the steps before them.
 */
#include "tallyhawk/terminal/themes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "tallyhawk/terminal/style.h"

namespace tallyhawk::terminal {
namespace {

TEST(Themes, TablesHaveTheirEntriesAndEveryExpressionParses) {
    // A default-built manager has no detector.
    ThemeManager manager;
    const auto& themes = manager.themes();
    ASSERT_EQ(themes.size(), 3u);
    EXPECT_EQ(themes.at("light").styles.size(), 41u);
    EXPECT_EQ(themes.at("dark").styles.size(), 41u);
    // Classic has one entry fewer than the others because it has no "progress.bar" entry.
    EXPECT_EQ(themes.at("classic").styles.size(), 40u);
    EXPECT_FALSE(themes.at("classic").styles.contains("progress.bar"));
    for (const auto& [name, theme] : themes) {
        EXPECT_EQ(theme.name, name);
        for (const auto& [style, expression] : theme.styles) {
            // parse_style returns an optional; every expression in every theme must produce a
            // value.
            EXPECT_TRUE(parse_style(expression).has_value()) << name << " " << style;
        }
    }
}

TEST(Themes, SpotValuesOfTheThreeTables) {
    struct Case {
        std::string style;
        std::string light;
        std::string dark;
        std::string classic;
    };
    const Case cases[] = {
        {"header", "color(17)", "color(117)", "cyan"},
        {"table.header", "bold color(17)", "bold color(117)", "bold cyan"},
        {"table.row.alt", "color(238)", "color(251)", "bright_black"},
        {"progress.bar.empty", "color(250)", "color(238)", "bright_black"},
        {"progress.percentage", "bold color(235)", "bold color(253)", "bold white"},
        // The levels take the colours of success, warning and error in every theme.
        {"cost.low", "color(22)", "color(118)", "green"},
        {"cost.medium", "color(166)", "color(214)", "yellow"},
        {"cost.high", "color(124)", "color(203)", "red"},
        {"plan.max5", "color(19)", "color(111)", "cyan"},
        {"plan.max20", "color(17)", "color(117)", "blue"},
        {"separator", "color(240)", "color(248)", "white"},
    };
    const StyleTable light = AdaptiveColorScheme::get_light_background_theme();
    const StyleTable dark = AdaptiveColorScheme::get_dark_background_theme();
    const StyleTable classic = AdaptiveColorScheme::get_classic_theme();
    for (const Case& c : cases) {
        EXPECT_EQ(light.at(c.style), c.light) << c.style;
        EXPECT_EQ(dark.at(c.style), c.dark) << c.style;
        EXPECT_EQ(classic.at(c.style), c.classic) << c.style;
    }
}

TEST(Themes, SymbolSets) {
    ThemeManager manager;
    const ThemeConfig& dark = manager.themes().at("dark");
    const ThemeConfig& classic = manager.themes().at("classic");
    // symbol() returns a symbol stored as a single string.
    EXPECT_EQ(dark.symbol("progress_full"), "\u2588");
    EXPECT_EQ(dark.symbol("arrow"), "\u2192");
    EXPECT_EQ(classic.symbol("check"), "[OK]");
    EXPECT_EQ(classic.symbol("cross"), "[X]");
    EXPECT_EQ(classic.symbol("arrow"), "->");
    // Light and dark share the same symbol set.
    EXPECT_EQ(manager.themes().at("light").symbols, dark.symbols);
    // The spinner is stored as the list alternative of the variant; std::get throws if it holds a
    // single string instead.
    const auto& braille = std::get<std::vector<std::string>>(dark.symbols.at("spinner"));
    ASSERT_EQ(braille.size(), 10u);
    EXPECT_EQ(braille.front(), "\u280B");
    EXPECT_EQ(braille.back(), "\u280F");
    const auto& ascii = std::get<std::vector<std::string>>(classic.symbols.at("spinner"));
    // Classic uses four ASCII frames.
    EXPECT_EQ(ascii, (std::vector<std::string>{"|", "/", "-", "\\"}));
}

TEST(ThemeManager, AutomaticSelectionDetectsOnceAndRemembers) {
    int detections = 0;
    ThemeManager manager([&] {
        ++detections;
        return std::string("light");
    });
    // Before any selection there is no current theme.
    EXPECT_EQ(manager.get_current_theme(), nullptr);
    EXPECT_EQ(manager.get_theme().name, "light");
    EXPECT_EQ(manager.get_theme("auto").name, "light");
    // The call with no name detects once and remembers the answer, so the "auto" call reuses it
    // without detecting again.
    EXPECT_EQ(detections, 1);
    EXPECT_EQ(manager.remembered_name(), "light");
    EXPECT_EQ(manager.get_current_theme()->name, "light");
}

TEST(ThemeManager, ForcedDetectionRunsEveryTimeAndKeepsTheRememberedName) {
    int detections = 0;
    std::string background = "dark";
    ThemeManager manager([&] {
        ++detections;
        return background;
    });
    // Naming a theme remembers it without calling the detector, so the two forced calls below
    // bring the count to exactly 2.
    EXPECT_EQ(manager.get_theme("classic").name, "classic");
    background = "light";
    // A forced selection detects again even when a name is remembered, and its answer does not
    // replace the remembered name.
    EXPECT_EQ(manager.get_theme(std::nullopt, true).name, "light");
    EXPECT_EQ(manager.get_theme("auto", true).name, "light");
    EXPECT_EQ(detections, 2);
    EXPECT_EQ(manager.remembered_name(), "classic");
    // A selection that is not forced returns the remembered classic theme without detecting.
    EXPECT_EQ(manager.get_theme().name, "classic");
    EXPECT_EQ(detections, 2);
}

TEST(ThemeManager, UnknownNameGivesDarkAndForgetsTheRememberedName) {
    int detections = 0;
    ThemeManager manager([&] {
        ++detections;
        return std::string("light");
    });
    EXPECT_EQ(manager.get_theme("light").name, "light");
    // An unknown name gives dark and clears the remembered name, so the next automatic call runs
    // the detector; that call is the only detection in this test.
    EXPECT_EQ(manager.get_theme("solarized").name, "dark");
    EXPECT_FALSE(manager.remembered_name().has_value());
    EXPECT_EQ(manager.get_current_theme()->name, "dark");
    EXPECT_EQ(manager.get_theme().name, "light");
    EXPECT_EQ(detections, 1);
}

TEST(ThemeManager, UnknownOrMissingBackgroundMeansDark) {
    // Only an exact "light" answer selects light; matching is case-sensitive, so "LIGHT" falls
    // back to dark.
    for (const std::string answer : {"unknown", "", "LIGHT"}) {
        ThemeManager manager([&] { return answer; });
        EXPECT_EQ(manager.auto_detect_theme(), "dark") << answer;
    }
    ThemeManager without_detector;
    // With no detector, automatic selection gives dark.
    EXPECT_EQ(without_detector.get_theme().name, "dark");
}

TEST(ThemeManager, ConsoleWritesColourIntoAnyStream) {
    ThemeManager manager;
    std::ostringstream out;  // not a terminal
    // The target is a string stream rather than a terminal, yet the output still contains colour
    // codes.
    const Console console = manager.get_console("classic", false, out);
    console.print("[info]Using default limit as fallback[/]");
    // Printing a list writes one line per element, and "[ b ]" is not a style tag, so it stays as
    // text.
    console.print(std::vector<std::string>{"[bold]a[/]", "[ b ]"});
    EXPECT_EQ(out.str(),
              "\x1b[34mUsing default limit as fallback\x1b[0m\n\x1b[1ma\x1b[0m\n[ b ]\n");
}

// The process-wide manager: these steps run in one test, in order, as they share its state.
TEST(ThemeManager, ProcessWideFunctionsShareOneManager) {
    // The detector set here stays on the shared manager for every step that follows.
    theme_manager().set_background_detector([] { return std::string("light"); });
    std::ostringstream out;
    get_themed_console("classic", out).print("[info]x[/]");
    EXPECT_EQ(out.str(), "\x1b[34mx\x1b[0m\n");
    // Getting a console by name also makes that theme current.
    EXPECT_EQ(theme_manager().get_current_theme()->name, "classic");

    // An empty name selects automatically: the remembered classic theme.
    out.str("");
    // An empty name selects automatically: the remembered classic theme.
    get_themed_console("", out).print("[info]x[/]");
    EXPECT_EQ(out.str(), "\x1b[34mx\x1b[0m\n");

    out.str("");
    print_themed("Using default limit as fallback", "warning", out);
    EXPECT_EQ(out.str(), "\x1b[33mUsing default limit as fallback\x1b[0m\n");

    out.str("");
    // The leading newlines are printed outside the styled span; only the text carries the colour.
    print_themed("\n\nMonitoring stopped.", "info", out);
    EXPECT_EQ(out.str(), "\n\n\x1b[34mMonitoring stopped.\x1b[0m\n");

    // Naming "dark" through get_theme remembers it, so the following call with no name returns
    // dark's table.
    EXPECT_EQ(get_theme("dark").at("info"), "color(111)");
    EXPECT_EQ(get_theme().at("info"), "color(111)");  // "dark" is now remembered
}

}  // namespace
}  // namespace tallyhawk::terminal
