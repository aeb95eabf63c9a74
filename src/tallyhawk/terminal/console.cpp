/*
 * Measures the terminal and prints styled markup. Size comes from the TIOCGWINSZ ioctl on stdout
 * where that header exists, then from the COLUMNS or LINES environment variables, and finally 80
 * columns. A Console holds a stream, a style sheet, an optional fixed width and a plain flag.
 * Every print overload ends in the Lines overload, which writes plain text or ANSI output and then
 * flushes.
 */
#include "tallyhawk/terminal/console.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ostream>

#if __has_include(<sys/ioctl.h>)
#include <sys/ioctl.h>
#include <unistd.h>
#define TALLYHAWK_HAS_WINSIZE 1
#else
#define TALLYHAWK_HAS_WINSIZE 0
#endif

namespace tallyhawk::terminal {

namespace {

constexpr int DEFAULT_COLUMNS = 80;

// Returns 0 when the variable is unset or is not wholly an integer: "120x" and "" both give 0.
// "-5" parses as -5, which callers treat as unusable.
int number_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return 0;
    }
    const std::string_view text(value);
    int columns = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), columns);
    return error == std::errc{} && end == text.data() + text.size() ? columns : 0;
}

}  // namespace

int terminal_columns() {
#if TALLYHAWK_HAS_WINSIZE
    winsize size{};
    // A zero width from the ioctl falls through to COLUMNS.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
#endif
    const int from_environment = number_from_environment("COLUMNS");
    return from_environment > 0 ? from_environment : DEFAULT_COLUMNS;
}

int terminal_rows() {
#if TALLYHAWK_HAS_WINSIZE
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
        return size.ws_row;
    }
#endif
    // Rows have no default: 0 means unknown, and a negative LINES is clamped to 0.
    return std::max(0, number_from_environment("LINES"));
}

// Off a terminal, the width is fixed only by a positive COLUMNS. Otherwise nullopt makes
// Console::width fall back to terminal_columns on each call.
std::optional<int> table_width(bool stdout_is_terminal) {
    if (stdout_is_terminal) {
        return terminal_columns();
    }
    const int from_environment = number_from_environment("COLUMNS");
    return from_environment > 0 ? std::optional(from_environment) : std::nullopt;
}

bool colour_allowed(bool no_color_option, bool stdout_is_terminal) {
    // NO_COLOR disables colour whenever it is set, even to an empty value.
    return !no_color_option && stdout_is_terminal && std::getenv("NO_COLOR") == nullptr;
}

Console::Console(std::ostream& out, std::shared_ptr<const StyleSheet> sheet,
                 std::optional<int> width, bool plain)
    : m_out(&out),
      m_sheet(sheet ? std::move(sheet) : std::make_shared<const StyleSheet>()),
      m_width(width),
      m_plain(plain) {}

int Console::width() const {
    return m_width.value_or(terminal_columns());
}

Lines Console::lines(const std::vector<std::string>& markup) const {
    return markup_lines(markup, *m_sheet);
}

StyledLine Console::line(std::string_view markup) const {
    return parse_markup(markup, *m_sheet);
}

void Console::print(std::string_view markup) const {
    // split_lines turns embedded newlines into separate lines.
    print(parse_markup(markup, *m_sheet).split_lines());
}

void Console::print(const std::vector<std::string>& markup) const {
    print(lines(markup));
}

void Console::print(const Lines& lines) const {
    if (m_plain) {
        std::string text;
        for (const StyledLine& line : lines) {
            text += line.plain() + "\n";
        }
        *m_out << text;
    } else {
        *m_out << render_ansi(lines);
    }
    // Flushing makes each print visible at once, even when the stream is buffered.
    m_out->flush();
}

}  // namespace tallyhawk::terminal
