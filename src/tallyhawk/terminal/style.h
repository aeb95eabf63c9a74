#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhawk::terminal {

// A foreground colour: a basic terminal colour (0-7, bright 8-15) or a palette entry.
struct Color {
    enum class Kind : std::uint8_t { standard, palette, default_color };
    Kind kind = Kind::default_color;
    std::uint8_t number = 0;

    friend bool operator==(const Color&, const Color&) = default;
};

enum Attribute : std::uint8_t {
    bold = 1 << 0,
    dim = 1 << 1,
    italic = 1 << 2,
    underline = 1 << 3,
    reverse = 1 << 4,
    strike = 1 << 5,
};

// Foreground colour and text attributes. Themes never set a background.
struct Style {
    std::optional<Color> foreground;
    std::uint8_t attributes = 0;

    bool is_plain() const { return !foreground && attributes == 0; }
    // `over` drawn on top of this style: its colour wins, attributes add up.
    Style combined(const Style& over) const;
    // The SGR parameters ("1;38;5;17"), empty for a plain style.
    std::string sgr_parameters() const;

    friend bool operator==(const Style&, const Style&) = default;
};

// Parses a style expression: words separated by spaces, each an attribute ("bold", "dim",
// "italic", "underline", "reverse", "strike"), a colour name ("red", "bright_black",
// "default"), or "color(N)" with N from 0 to 255. Absent when any word is unknown.
std::optional<Style> parse_style(std::string_view expression);

// Style name to style expression, as a theme defines it ("table.header" -> "bold color(17)").
using StyleTable = std::map<std::string, std::string, std::less<>>;

// Resolves a tag name: a style of the table first, else a style expression. Names that are
// neither resolve to nothing. Built once per theme; lookups do not parse again.
class StyleSheet {
  public:
    StyleSheet() = default;
    explicit StyleSheet(const StyleTable& table);

    std::optional<Style> resolve(std::string_view name) const;

  private:
    std::map<std::string, Style, std::less<>> m_named;
};

}  // namespace tallyhawk::terminal
