#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/terminal/style.h"

namespace tallyhawk::terminal {

struct Span {
    std::string text;
    Style style;

    friend bool operator==(const Span&, const Span&) = default;
};

enum class Align { left, center, right };

// One line of styled text (no line breaks inside once split). Measured in terminal cells.
class StyledLine {
  public:
    StyledLine() = default;
    explicit StyledLine(std::string_view plain, Style style = {});

    // Appends text; joins the last span when the style is the same.
    void append(std::string_view text, const Style& style = {});
    void append(const StyledLine& other);

    const std::vector<Span>& spans() const { return m_spans; }
    std::string plain() const;
    int width() const;
    bool empty() const { return m_spans.empty(); }

    // Every span drawn on top of `base` (a column or panel style under the cell's markup).
    StyledLine over(const Style& base) const;
    // Padded with spaces (in `fill` style) to `width` cells; never cut.
    StyledLine aligned(int width, Align align, const Style& fill = {}) const;
    // Broken into lines of at most `width` cells, at spaces where possible.
    std::vector<StyledLine> wrapped(int width) const;
    // Split at the line breaks in the text.
    std::vector<StyledLine> split_lines() const;

    // ANSI form: each styled span as ESC[<params>m text ESC[0m; plain spans as they are.
    std::string to_ansi() const;

    friend bool operator==(const StyledLine&, const StyledLine&) = default;

  private:
    std::vector<Span> m_spans;
};

// A vertical group: lines stacked in order.
using Lines = std::vector<StyledLine>;

// Parses one markup text. "[name]" opens a style (resolved by `sheet`; unknown names open a
// style that changes nothing), "[/]" closes the most recent, "[/name]" the most recent of
// that name. Tags begin with a lower-case letter or "/"; every other bracket is literal.
// Stray closing tags are dropped. Never fails.
StyledLine parse_markup(std::string_view text, const StyleSheet& sheet);

// Parses each markup text and splits it at line breaks: the screen builders' lines as a
// vertical group.
Lines markup_lines(const std::vector<std::string>& texts, const StyleSheet& sheet);

// ANSI text of a group: each line followed by "\n".
std::string render_ansi(const Lines& lines);

}  // namespace tallyhawk::terminal
