/*
 * Builds the light, dark and classic themes from one table of style rows and two symbol sets, then
 * chooses among them. table_of reads one column of STYLE_ROWS into a StyleTable, and make_theme
 * pairs that table with a StyleSheet built from it and with the symbols. ThemeManager holds the
 * three themes and resolves "auto" through a background detector. It remembers the last choice
 * under m_mutex and stores the chosen theme in m_current. The free functions all go through one
 * process-wide manager whose detector calls utils::detect_background.
 */
#include "tallyhawk/terminal/themes.h"

#include <cmath>

#include "tallyhawk/utils/time_utils.h"

namespace tallyhawk::terminal {

namespace {

// Style name and its expression in the light, dark and classic themes ("" where the theme
// does not define the style).
struct StyleRow {
    std::string_view name;
    std::string_view light;
    std::string_view dark;
    std::string_view classic;
};

// Adding a row adds the style to all three themes at once; an empty entry leaves the style out of
// that theme only, as with progress.bar in classic.
constexpr StyleRow STYLE_ROWS[] = {
    {"header", "color(17)", "color(117)", "cyan"},
    {"info", "color(19)", "color(111)", "blue"},
    {"warning", "color(166)", "color(214)", "yellow"},
    {"error", "color(124)", "color(203)", "red"},
    {"success", "color(22)", "color(118)", "green"},
    {"value", "color(235)", "color(253)", "white"},
    {"dim", "color(243)", "color(245)", "bright_black"},
    {"separator", "color(240)", "color(248)", "white"},
    {"progress_bar", "black", "white", "green"},
    {"highlight", "color(124)", "color(203)", "red"},
    // The levels of gauges and costs: in every theme the colours of success, warning and error,
    // so a gauge's colour tells the same level as its icon.
    {"cost.low", "color(22)", "color(118)", "green"},
    {"cost.medium", "color(166)", "color(214)", "yellow"},
    {"cost.high", "color(124)", "color(203)", "red"},
    {"table.border", "color(238)", "color(248)", "white"},
    {"table.header", "bold color(17)", "bold color(117)", "bold cyan"},
    {"table.row", "color(235)", "color(253)", "white"},
    {"table.row.alt", "color(238)", "color(251)", "bright_black"},
    {"progress.bar.fill", "black", "white", "green"},
    {"progress.bar", "black", "white", ""},
    {"progress.bar.empty", "color(250)", "color(238)", "bright_black"},
    {"progress.percentage", "bold color(235)", "bold color(253)", "bold white"},
    {"chart.bar", "color(17)", "color(111)", "blue"},
    {"chart.line", "color(19)", "color(117)", "cyan"},
    {"chart.point", "color(124)", "color(203)", "red"},
    {"chart.axis", "color(240)", "color(248)", "white"},
    {"chart.label", "color(235)", "color(253)", "white"},
    {"status.active", "color(22)", "color(118)", "green"},
    {"status.inactive", "color(243)", "color(245)", "bright_black"},
    {"status.warning", "color(166)", "color(214)", "yellow"},
    {"status.error", "color(124)", "color(203)", "red"},
    {"time.elapsed", "color(235)", "color(253)", "white"},
    {"time.remaining", "color(166)", "color(214)", "yellow"},
    {"time.duration", "color(19)", "color(111)", "blue"},
    {"model.opus", "color(17)", "color(117)", "cyan"},
    {"model.sonnet", "color(19)", "color(111)", "blue"},
    {"model.haiku", "color(22)", "color(118)", "green"},
    {"model.unknown", "color(243)", "color(245)", "bright_black"},
    {"plan.pro", "color(166)", "color(214)", "yellow"},
    {"plan.max5", "color(19)", "color(111)", "cyan"},
    {"plan.max20", "color(17)", "color(117)", "blue"},
    {"plan.custom", "color(22)", "color(118)", "green"},
};

// The pointer to member selects the theme's column, so one loop serves all three themes.
StyleTable table_of(std::string_view StyleRow::*column) {
    StyleTable table;
    for (const StyleRow& row : STYLE_ROWS) {
        if (!(row.*column).empty()) {
            table.emplace(row.name, row.*column);
        }
    }
    return table;
}

// The spinner is a list of frames, while every other symbol is a single string.
std::map<std::string, Symbol, std::less<>> unicode_symbols() {
    return {
        {"progress_empty", "\u2591"},
        {"progress_full", "\u2588"},
        {"bullet", "\u2022"},
        {"arrow", "\u2192"},
        {"check", "\u2713"},
        {"cross", "\u2717"},
        {"spinner", std::vector<std::string>{"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                                             "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"}},
    };
}

// The classic theme gets these ASCII symbols: multi-character text instead of single glyphs and a
// four-frame spinner.
std::map<std::string, Symbol, std::less<>> ascii_symbols() {
    return {
        {"progress_empty", "-"},
        {"progress_full", "#"},
        {"bullet", "*"},
        {"arrow", "->"},
        {"check", "[OK]"},
        {"cross", "[X]"},
        {"spinner", std::vector<std::string>{"|", "/", "-", "\\"}},
    };
}

ThemeConfig make_theme(std::string name, StyleTable styles,
                       std::map<std::string, Symbol, std::less<>> symbols) {
    ThemeConfig theme;
    theme.name = std::move(name);
    theme.symbols = std::move(symbols);
    // The sheet is built from `styles` before `styles` is moved into the theme; reversing these
    // two lines would build the sheet from a moved-from table.
    theme.sheet = std::make_shared<const StyleSheet>(styles);
    theme.styles = std::move(styles);
    return theme;
}

// With no detector set, the result is "unknown", which auto_detect_theme maps to dark.
std::string detect_or_unknown(const BackgroundQuery& detector) {
    return detector ? detector() : "unknown";
}

}  // namespace

// An unknown key and a non-string symbol such as the spinner both give an empty string.
std::string ThemeConfig::symbol(std::string_view key) const {
    auto it = symbols.find(key);
    if (it == symbols.end()) {
        return {};
    }
    const auto* text = std::get_if<std::string>(&it->second);
    return text ? *text : std::string();
}

StyleTable AdaptiveColorScheme::get_light_background_theme() {
    return table_of(&StyleRow::light);
}

StyleTable AdaptiveColorScheme::get_dark_background_theme() {
    return table_of(&StyleRow::dark);
}

StyleTable AdaptiveColorScheme::get_classic_theme() {
    return table_of(&StyleRow::classic);
}

ThemeManager::ThemeManager(BackgroundQuery detector) : m_detector(std::move(detector)) {
    // Light and dark are registered here, which the unchecked find()->second lookups in
    // select_theme rely on, since they only ever look up "light", "dark" or a name already found.
    m_themes.emplace("light", make_theme("light", AdaptiveColorScheme::get_light_background_theme(),
                                         unicode_symbols()));
    m_themes.emplace("dark", make_theme("dark", AdaptiveColorScheme::get_dark_background_theme(),
                                        unicode_symbols()));
    m_themes.emplace("classic", make_theme("classic", AdaptiveColorScheme::get_classic_theme(),
                                           ascii_symbols()));
}

void ThemeManager::set_background_detector(BackgroundQuery detector) {
    std::lock_guard lock(m_mutex);
    m_detector = std::move(detector);
}

// Only the exact answer "light" selects light; every other answer, including "unknown", selects
// dark.
std::string ThemeManager::auto_detect_theme() const {
    const std::string background = detect_or_unknown(m_detector);
    return background == "light" ? "light" : "dark";
}

const ThemeConfig& ThemeManager::get_theme(std::optional<std::string_view> name,
                                           bool force_detection) {
    // The lock covers both choosing the theme and storing the pointer, so concurrent callers
    // cannot interleave a choice with another caller's store.
    std::lock_guard lock(m_mutex);
    const ThemeConfig& theme = select_theme(name, force_detection);
    m_current.store(&theme);
    return theme;
}

// Absent or "auto": detects when forced or when nothing is remembered yet, and remembers the
// result only when not forced. Otherwise it reuses the remembered name, which may be an explicit
// one. Example: after get_theme("classic"), get_theme(nullopt) returns classic again. An unknown
// name gives dark and forgets the remembered choice.
const ThemeConfig& ThemeManager::select_theme(std::optional<std::string_view> name,
                                              bool force_detection) {
    if (!name || *name == "auto") {
        if (force_detection || !m_remembered) {
            const std::string detected = auto_detect_theme();
            if (!force_detection) {
                m_remembered = detected;
            }
            return m_themes.find(detected)->second;
        }
        return m_themes.find(*m_remembered)->second;
    }
    auto it = m_themes.find(*name);
    if (it == m_themes.end()) {
        m_remembered.reset();
        return m_themes.find("dark")->second;
    }
    m_remembered = std::string(*name);
    return it->second;
}

Console ThemeManager::get_console(std::optional<std::string_view> theme_name, bool force_detection,
                                  std::ostream& out) {
    // The console shares the theme's sheet through the shared pointer.
    return Console(out, get_theme(theme_name, force_detection).sheet);
}

std::optional<std::string> ThemeManager::remembered_name() const {
    std::lock_guard lock(m_mutex);
    return m_remembered;
}

ThemeManager& theme_manager() {
    static ThemeManager manager(
        [] { return std::string(utils::to_string(utils::detect_background())); });
    return manager;
}

// Returns a reference into the static manager's theme, so it stays valid for the life of the
// manager.
const StyleTable& get_theme(std::optional<std::string_view> name) {
    return theme_manager().get_theme(name).styles;
}

Console get_themed_console(std::optional<std::string_view> force_theme, std::ostream& out) {
    // An empty theme name is treated like none, which means automatic selection.
    if (force_theme && !force_theme->empty()) {
        return theme_manager().get_console(force_theme, false, out);
    }
    return theme_manager().get_console(std::nullopt, false, out);
}

void print_themed(std::string_view text, std::string_view style, std::ostream& out) {
    // Each call selects the theme automatically, so it uses the remembered theme if one is set.
    const Console console = theme_manager().get_console(std::nullopt, false, out);
    console.print("[" + std::string(style) + "]" + std::string(text) + "[/]");
}

}  // namespace tallyhawk::terminal
