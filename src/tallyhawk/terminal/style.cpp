/*
 * Parses style expressions into a colour and attribute bits, and writes styles back as SGR
 * parameters. parse_style() splits an expression at spaces and hands each word to apply_word(),
 * which tries the attribute names first, then the basic colour names, then color(N). StyleSheet
 * parses a theme's table once at construction and falls back to parsing a tag name as an
 * expression.
 */
#include "tallyhawk/terminal/style.h"

#include <array>
#include <charconv>

namespace tallyhawk::terminal {

namespace {

constexpr std::array<std::string_view, 8> BASIC_COLORS{"black", "red",     "green", "yellow",
                                                       "blue",  "magenta", "cyan",  "white"};

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 6> ATTRIBUTES{{
    {"bold", Attribute::bold},
    {"dim", Attribute::dim},
    {"italic", Attribute::italic},
    {"underline", Attribute::underline},
    {"reverse", Attribute::reverse},
    {"strike", Attribute::strike},
}};

// SGR parameter of each attribute bit, in bit order.
constexpr std::array<std::string_view, 6> ATTRIBUTE_CODES{"1", "2", "3", "4", "7", "9"};

std::optional<Color> parse_palette(std::string_view word) {
    constexpr std::string_view prefix = "color(";
    if (!word.starts_with(prefix) || !word.ends_with(")")) {
        return std::nullopt;
    }
    // The digits between "color(" and the closing bracket: "color(17)" gives "17".
    const std::string_view digits = word.substr(prefix.size(), word.size() - prefix.size() - 1);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Rejects an empty number, a sign, trailing characters such as "color(1x)", and any value
    // above 255.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        number > 255) {
        return std::nullopt;
    }
    return Color{Color::Kind::palette, static_cast<std::uint8_t>(number)};
}

std::optional<Color> parse_color(std::string_view word) {
    if (word == "default") {
        return Color{Color::Kind::default_color, 0};
    }
    const bool bright = word.starts_with("bright_");
    // "bright_" is 7 characters long; "bright_red" gives standard colour 1 + 8 = 9.
    const std::string_view base = bright ? word.substr(7) : word;
    for (std::size_t i = 0; i < BASIC_COLORS.size(); ++i) {
        if (BASIC_COLORS[i] == base) {
            return Color{Color::Kind::standard, static_cast<std::uint8_t>(i + (bright ? 8 : 0))};
        }
    }
    // A word that is no basic colour name is tried whole as color(N).
    return parse_palette(word);
}

// Palette entries 0-15 are the basic colours, written in their short form as terminals
// draw them the same way.
std::string color_parameters(const Color& color) {
    if (color.kind == Color::Kind::default_color) {
        return "39";
    }
    // Standard 9 gives "91", palette 3 gives "33", palette 200 gives "38;5;200".
    if (color.number < 8) {
        return std::to_string(30 + color.number);
    }
    if (color.number < 16) {
        return std::to_string(90 + color.number - 8);
    }
    return "38;5;" + std::to_string(color.number);
}

bool apply_word(std::string_view word, Style& style) {
    // Attribute names are matched before colours. Attribute words accumulate, and a later colour
    // word replaces an earlier one.
    for (const auto& [name, bit] : ATTRIBUTES) {
        if (word == name) {
            style.attributes |= bit;
            return true;
        }
    }
    if (auto color = parse_color(word)) {
        style.foreground = color;
        return true;
    }
    return false;
}

}  // namespace

Style Style::combined(const Style& over) const {
    Style result = *this;
    // A style on top without a colour keeps this colour; attributes can be added but never
    // removed.
    if (over.foreground) {
        result.foreground = over.foreground;
    }
    result.attributes |= over.attributes;
    return result;
}

std::string Style::sgr_parameters() const {
    std::string out;
    // Attributes come first, in bit order, then the colour: underline with bright_red gives
    // "4;91".
    for (std::size_t bit = 0; bit < ATTRIBUTE_CODES.size(); ++bit) {
        if (attributes & (1u << bit)) {
            out += out.empty() ? "" : ";";
            out += ATTRIBUTE_CODES[bit];
        }
    }
    if (foreground) {
        out += out.empty() ? "" : ";";
        out += color_parameters(*foreground);
    }
    return out;
}

std::optional<Style> parse_style(std::string_view expression) {
    Style style;
    bool any = false;
    std::size_t pos = 0;
    while (pos < expression.size()) {
        // Runs of spaces between words are skipped, and an expression with no word at all gives no
        // style.
        const std::size_t start = expression.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = expression.find(' ', start);
        end = end == std::string_view::npos ? expression.size() : end;
        // One unknown word discards the whole expression.
        if (!apply_word(expression.substr(start, end - start), style)) {
            return std::nullopt;
        }
        any = true;
        pos = end;
    }
    return any ? std::optional<Style>(style) : std::nullopt;
}

StyleSheet::StyleSheet(const StyleTable& table) {
    for (const auto& [name, expression] : table) {
        // A theme expression that does not parse still defines its name, as a plain style, so the
        // tag resolves to a style that changes nothing.
        m_named.emplace(name, parse_style(expression).value_or(Style{}));
    }
}

std::optional<Style> StyleSheet::resolve(std::string_view name) const {
    if (auto it = m_named.find(name); it != m_named.end()) {
        return it->second;
    }
    // Names not in the table are parsed on each call, so a tag may name a style expression
    // directly.
    return parse_style(name);
}

}  // namespace tallyhawk::terminal
