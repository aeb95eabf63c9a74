#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tallyhawk/ui/components.h"

namespace tallyhawk::ui {

// The smallest terminal that gets the full dashboard; below it, one compact line.
inline constexpr int MIN_SCREEN_COLUMNS = 60;
inline constexpr int MIN_SCREEN_ROWS = 16;

// Cells and rows of the terminal a screen is fitted into; 0 or less: not known (no limit).
struct TerminalSize {
    int columns = 0;
    int rows = 0;
};

// What a screen line is to the fitting: the optional lines go, when rows are short, in the
// order of this list (after the essential ones, which always stay).
enum class LineRole {
    essential,
    spacer,              // an empty line
    model_distribution,  // the model line
    cost_rate,           // the cost-rate line
    predictions,         // the predictions block
    header_art,          // the rule under the title (the title loses its sparkles with it)
};

LineRole line_role(std::string_view line);

// At most `rows` lines: optional lines are dropped, in the order of LineRole and from the
// bottom up within a role, until the screen fits. Essential lines are never dropped, so
// the result may still be taller when they alone do not fit.
ScreenLines fit_to_rows(ScreenLines lines, int rows);

// The line made to fit `columns` cells: first its dim notes (" [dim](local estimate)[/]")
// go, the last first; then the gaps after percentages narrow to one space; then it is cut
// at a space between words, so that no number or word is split (a dangling separator "/"
// or "|", an unclosed bracket and the spaces before them go with the cut). A line that
// fits comes back unchanged.
std::string fit_to_columns(std::string_view line, int columns);

// The screen as the terminal can show it without wrapping or scrolling: from
// MIN_SCREEN_COLUMNS x MIN_SCREEN_ROWS up, the lines fitted to the rows and each to the
// columns; below that, or when the essential lines alone are too tall, the one line
// `compact` gives, fitted to the columns. Unknown dimensions do not limit.
ScreenLines fit_screen(ScreenLines lines, TerminalSize size,
                       const std::function<std::string()>& compact);

}  // namespace tallyhawk::ui
