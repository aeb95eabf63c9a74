#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/terminal/markup.h"
#include "tallyhawk/terminal/style.h"

namespace tallyhawk::terminal {

// Box-drawing sets. `ascii` is used whatever was asked when the ASCII fallback is on.
enum class BoxKind { heavy_head, rounded, ascii };

struct Column {
    std::string header;
    std::optional<int> width;  // content cells; absent: as wide as the widest cell
    Align align = Align::left;
    std::string style;         // tag name or style expression for the data cells
    std::string header_style;  // drawn on top of the table's header style
    bool no_wrap = false;      // data lines are never broken, not even at spaces

    explicit Column(std::string header_text = {}, std::optional<int> width_cells = std::nullopt,
                    Align alignment = Align::left, std::string cell_style = {},
                    std::string header_cell_style = {})
        : header(std::move(header_text)),
          width(width_cells),
          align(alignment),
          style(std::move(cell_style)),
          header_style(std::move(header_cell_style)) {}
};

// A cell is markup; `style` lies under the markup and over the column's style. Text taken
// from data (model names, paths) can be made a literal cell, whose brackets are never tags.
struct Cell {
    std::string markup;
    std::string style;
    bool literal = false;

    Cell(std::string text = {}, std::string cell_style = {})  // NOLINT(google-explicit-constructor)
        : markup(std::move(text)), style(std::move(cell_style)) {}
    Cell(const char* text) : markup(text) {}  // NOLINT(google-explicit-constructor)

    static Cell literal_text(std::string text, std::string cell_style = {}) {
        Cell cell(std::move(text), std::move(cell_style));
        cell.literal = true;
        return cell;
    }
};

struct TableOptions {
    std::string title;  // centred above the table; none when empty
    std::string title_style;
    bool show_header = true;
    std::string header_style = "bold";
    std::string border_style;
    bool show_lines = false;  // a rule between data rows
    bool expand = false;      // take the full width given to render
    // Never break a word: columns narrow only down to their longest word (their longest
    // line when `no_wrap`), and a column's width grows to its content. A table whose
    // minimum_width exceeds the width given to render comes out wider than it.
    bool keep_words = false;
    BoxKind box = BoxKind::heavy_head;
};

// A table of markup cells with box borders, one cell of padding each side. Cells may hold
// several lines ("\n"); cells wider than their column wrap.
class Table {
  public:
    explicit Table(TableOptions options = {});

    Table& add_column(Column column);
    // Missing trailing cells are empty; extra cells are ignored.
    Table& add_row(std::vector<Cell> cells);

    // The table at most `max_width` cells wide (exactly that wide when expanding).
    Lines render(const StyleSheet& sheet, int max_width) const;
    // Cells needed without breaking any word (and any line of a no_wrap column).
    int minimum_width(const StyleSheet& sheet) const;
    // Cells needed to show every line unbroken (columns at least their set width).
    int natural_width(const StyleSheet& sheet) const;

  private:
    struct Prepared;
    Prepared prepare(const StyleSheet& sheet) const;

    TableOptions m_options;
    std::vector<Column> m_columns;
    std::vector<std::vector<Cell>> m_rows;
};

struct PanelOptions {
    std::string title;  // centred in the top border; none when empty
    std::string title_style;
    std::string border_style;
    std::string style;  // under the text's own markup
    int padding_vertical = 0;
    int padding_horizontal = 1;
    Align align = Align::left;
    bool expand = true;  // false: as wide as its content (and title), not the full width
    BoxKind box = BoxKind::rounded;
};

// A bordered box around markup lines.
class Panel {
  public:
    Panel(std::vector<std::string> markup_lines, PanelOptions options = {});

    Lines render(const StyleSheet& sheet, int max_width) const;

  private:
    std::vector<std::string> m_lines;
    PanelOptions m_options;
};

}  // namespace tallyhawk::terminal
