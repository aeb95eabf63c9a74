#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tallyhawk/terminal/console.h"
#include "tallyhawk/terminal/style.h"

namespace tallyhawk::terminal {

// A symbol is one text or, for the spinner, a list of frames.
using Symbol = std::variant<std::string, std::vector<std::string>>;

struct ThemeConfig {
    std::string name;
    std::map<std::string, Symbol, std::less<>> symbols;
    StyleTable styles;
    std::shared_ptr<const StyleSheet> sheet;  // `styles`, compiled once

    // The text of a symbol ("" when absent or a list).
    std::string symbol(std::string_view key) const;
};

struct AdaptiveColorScheme {
    static StyleTable get_light_background_theme();
    static StyleTable get_dark_background_theme();
    static StyleTable get_classic_theme();
};

// Background detection's answer: "light", "dark" or "unknown".
using BackgroundQuery = std::function<std::string()>;

class ThemeManager {
  public:
    // Without a detector the background counts as unknown, so automatic selection is "dark".
    explicit ThemeManager(BackgroundQuery detector = {});

    // Replaces the detection (tests use a fake one on the process-wide manager).
    void set_background_detector(BackgroundQuery detector);

    std::string auto_detect_theme() const;
    // `name`: "light", "dark", "classic", "auto" or absent (automatic).
    const ThemeConfig& get_theme(std::optional<std::string_view> name = std::nullopt,
                                 bool force_detection = false);
    // A new console bound to the selected theme's styles, writing to `out`.
    Console get_console(std::optional<std::string_view> theme_name = std::nullopt,
                        bool force_detection = false, std::ostream& out = std::cout);
    // The theme of the last selection; null before the first.
    const ThemeConfig* get_current_theme() const { return m_current.load(); }
    std::optional<std::string> remembered_name() const;

    const std::map<std::string, ThemeConfig, std::less<>>& themes() const { return m_themes; }

  private:
    const ThemeConfig& select_theme(std::optional<std::string_view> name, bool force_detection);

    mutable std::mutex m_mutex;
    std::map<std::string, ThemeConfig, std::less<>> m_themes;
    BackgroundQuery m_detector;
    std::optional<std::string> m_remembered;
    std::atomic<const ThemeConfig*> m_current{nullptr};
};

// The process-wide manager, created on first use with the terminal background detection of
// the environment; never torn down.
ThemeManager& theme_manager();

// The style table of the theme that the process-wide manager selects for `name`.
const StyleTable& get_theme(std::optional<std::string_view> name = std::nullopt);
// A non-empty name forces that theme; absent or empty selects automatically.
Console get_themed_console(std::optional<std::string_view> force_theme = std::nullopt,
                           std::ostream& out = std::cout);
// Prints "[" + style + "]" + text + "[/]" as one line on an automatic console.
void print_themed(std::string_view text, std::string_view style = "info",
                  std::ostream& out = std::cout);

}  // namespace tallyhawk::terminal
