#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/terminal/markup.h"
#include "tallyhawk/terminal/style.h"
#include "tallyhawk/terminal/table.h"

namespace tallyhawk::terminal {

// Columns of the terminal on standard output; COLUMNS, then 80, when it is no terminal.
int terminal_columns();
// Rows of the terminal on standard output; LINES, then 0 (not known), when it is no terminal.
int terminal_rows();

// The width a printed table gets: the terminal's on a terminal; else COLUMNS when it is set;
// else none, and the table takes its natural width.
std::optional<int> table_width(bool stdout_is_terminal);

// Whether output may carry colour and terminal control: not with --no-color, not when
// NO_COLOR is set (whatever its value), not when standard output is no terminal.
bool colour_allowed(bool no_color_option, bool stdout_is_terminal);

// A terminal writer: an output stream bound to a theme's styles. It turns markup into ANSI
// and always emits the colour sequences, also into pipes and files. Screen builders return
// markup lines; only a console (or a live region) writes them.
class Console {
  public:
    // `width`: the width used for tables and panels; absent means the terminal's width.
    // A plain console writes the text alone, without any escape sequence.
    Console(std::ostream& out, std::shared_ptr<const StyleSheet> sheet,
            std::optional<int> width = std::nullopt, bool plain = false);

    const StyleSheet& sheet() const { return *m_sheet; }
    std::shared_ptr<const StyleSheet> shared_sheet() const { return m_sheet; }
    int width() const;
    bool plain() const { return m_plain; }

    // Markup to styled lines (a vertical group), without writing.
    Lines lines(const std::vector<std::string>& markup) const;
    StyledLine line(std::string_view markup) const;
    Lines render(const Table& table) const { return table.render(*m_sheet, width()); }
    Lines render(const Panel& panel) const { return panel.render(*m_sheet, width()); }

    // Each write is one string on the stream, flushed. Every printed line ends with "\n".
    void print(std::string_view markup) const;
    void print(const std::vector<std::string>& markup) const;
    void print(const Lines& lines) const;
    void print(const Table& table) const { print(render(table)); }
    void print(const Panel& panel) const { print(render(panel)); }

    std::ostream& stream() const { return *m_out; }

  private:
    std::ostream* m_out;
    std::shared_ptr<const StyleSheet> m_sheet;
    std::optional<int> m_width;
    bool m_plain = false;
};

}  // namespace tallyhawk::terminal
