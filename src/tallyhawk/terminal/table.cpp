/*
 * Lays out tables and panels as lists of styled lines with box borders. Table::prepare turns every
 * header and cell into styled lines and measures, per column, its widest line, its widest data
 * line and its longest space-free word. render uses those measurements to narrow the columns with
 * shrink or widen them with distribute. It then wraps each cell to its column and joins the cells
 * with bars and rules. Panel takes its inner width from its text, padding and title, wraps the
 * text to fit and sets the title into the top border. Both take their characters from box_for,
 * which forces the ASCII set while the fallback is enabled.
 */
#include "tallyhawk/terminal/table.h"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "tallyhawk/utils/display_width.h"

namespace tallyhawk::terminal {

namespace {

// One horizontal rule: left corner, line, divider between columns, right corner.
struct Rule {
    std::string_view left, line, divider, right;
};

// The vertical bars of a row of cells.
struct Bars {
    std::string_view left, divider, right;
};

// The six parts of a frame in the order they are drawn: top rule, header bars, rule under the
// header, data bars, rule between data rows, bottom rule.
struct Box {
    Rule top;
    Bars head;
    Rule head_row;
    Bars body;
    Rule row;
    Rule bottom;
};

constexpr Box HEAVY_HEAD{
    {"┏", "━", "┳", "┓"}, {"┃", "┃", "┃"},      {"┡", "━", "╇", "┩"},
    {"│", "│", "│"},      {"├", "─", "┼", "┤"}, {"└", "─", "┴", "┘"},
};
constexpr Box ROUNDED{
    {"╭", "─", "┬", "╮"}, {"│", "│", "│"},      {"├", "─", "┼", "┤"},
    {"│", "│", "│"},      {"├", "─", "┼", "┤"}, {"╰", "─", "┴", "╯"},
};
constexpr Box ASCII{
    {"+", "-", "+", "+"}, {"|", "|", "|"},      {"+", "=", "+", "+"},
    {"|", "|", "|"},      {"+", "-", "+", "+"}, {"+", "-", "+", "+"},
};

// An explicit ascii request or the global fallback both give ASCII; otherwise only rounded picks
// ROUNDED and every other kind gets HEAVY_HEAD.
const Box& box_for(BoxKind kind) {
    if (kind == BoxKind::ascii || utils::ascii_fallback_enabled()) {
        return ASCII;
    }
    return kind == BoxKind::rounded ? ROUNDED : HEAVY_HEAD;
}

// An empty name gives the default Style without asking the sheet, and a name the sheet cannot
// resolve also falls back to the default, so an unknown style name never stops a render.
Style resolve(const StyleSheet& sheet, std::string_view name) {
    return name.empty() ? Style{} : sheet.resolve(name).value_or(Style{});
}

// A count of zero or less gives an empty string; `piece` may be a multi-byte character, so the
// result's byte length is not its cell width.
std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

// Each column's stretch is widths[i] + 2 long to cover the padding cell on each side, and only the
// last column ends in the right corner. Example: widths {3, 5} give left corner, 5 line pieces,
// divider, 7 line pieces, right corner, which is 15 cells, the 8 of content plus a frame of 7.
StyledLine rule_line(const Rule& rule, const std::vector<int>& widths, const Style& style) {
    std::string text(rule.left);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        text += repeat(rule.line, widths[i] + 2);
        text += i + 1 < widths.size() ? rule.divider : rule.right;
    }
    return StyledLine(text, style);
}

// A cell's markup (or literal text) as lines, each drawn over `base`.
Lines cell_lines(std::string_view text, const StyleSheet& sheet, const Style& base,
                 bool literal = false) {
    // A literal cell skips markup parsing, so bracketed text in it stays exactly as typed.
    const StyledLine parsed = literal ? StyledLine(text) : parse_markup(text, sheet);
    Lines lines;
    for (const StyledLine& line : parsed.split_lines()) {
        lines.push_back(line.over(base));
    }
    return lines;
}

// Wraps each line on its own, so explicit line breaks in a cell survive, and one long line may
// turn into several pieces.
Lines wrap_all(const Lines& lines, int width) {
    Lines out;
    for (const StyledLine& line : lines) {
        for (StyledLine& piece : line.wrapped(width)) {
            out.push_back(std::move(piece));
        }
    }
    return out;
}

// Gives 0 for no lines, so an empty body adds no width.
int widest(const Lines& lines) {
    int width = 0;
    for (const StyledLine& line : lines) {
        width = std::max(width, line.width());
    }
    return width;
}

// Adds `extra` cells to the widths in proportion to them; remainders go to the columns
// with the largest fractions, the first on ties.
void distribute(std::vector<int>& widths, int extra) {
    // The sum is taken as long so that extra * width cannot overflow int; a zero total returns
    // early, which also keeps the division below from dividing by zero.
    const long total = std::accumulate(widths.begin(), widths.end(), 0L);
    if (total <= 0 || extra <= 0) {
        return;
    }
    std::vector<std::pair<long, std::size_t>> fractions;
    int given = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // Each column first gets the floor of its share. Its remainder is stored negated so that
        // the ascending sort puts the largest remainder first, and the stable sort keeps the lower
        // index first on ties. Example: widths {1, 1, 1} and extra 2 give every column a share of
        // 2/3, so floor 0 and remainder 2. The two leftover cells go to columns 0 and 1, giving
        // {2, 2, 1}.
        const long share = static_cast<long>(extra) * widths[i];
        widths[i] += static_cast<int>(share / total);
        given += static_cast<int>(share / total);
        fractions.emplace_back(-(share % total), i);
    }
    std::stable_sort(fractions.begin(), fractions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The leftover equals the sum of the remainders divided by the total, which is always fewer
    // than the number of columns, so the index stays inside `fractions`.
    for (int i = 0; i < extra - given; ++i) {
        ++widths[fractions[static_cast<std::size_t>(i)].second];
    }
}

// Cells a column needs: `natural` shows every line unbroken, `unbroken_words` keeps every
// word whole.
struct Need {
    int natural = 0;
    int data_natural = 0;  // the widest line of the data cells alone
    int unbroken_words = 0;

    // Header lines are passed with header = true so that they widen `natural` and `unbroken_words`
    // but not `data_natural`.
    void add(const Lines& lines, bool header = false) {
        for (const StyledLine& line : lines) {
            natural = std::max(natural, line.width());
            if (!header) {
                data_natural = std::max(data_natural, line.width());
            }
            const std::string plain = line.plain();
            std::size_t start = 0;
            // Splits only at single spaces. The <= also measures the part after the last space,
            // and runs of spaces yield empty words of width 0. Example: "ab cde" measures "ab" (2)
            // and "cde" (3), so unbroken_words becomes at least 3.
            while (start <= plain.size()) {
                std::size_t end = plain.find(' ', start);
                end = end == std::string::npos ? plain.size() : end;
                const std::string_view word(plain.data() + start, end - start);
                unbroken_words = std::max(unbroken_words, utils::cell_width(word));
                start = end + 1;
            }
        }
    }
};

// Takes up to `excess` cells away, one at a time from the widest column still above its
// floor. Returns what is left to take.
int shrink_to(std::vector<int>& widths, const std::vector<int>& floors, int excess) {
    // Each pass scans every column and picks the widest one still above its floor, taking the
    // first on ties because of the strict >. Example: widths {10, 6}, floors {4, 4} and excess 5
    // take column 0 down to 6 in four steps, then break the tie at column 0 again, ending at {5,
    // 6}.
    while (excess > 0) {
        std::size_t pick = widths.size();
        for (std::size_t i = 0; i < widths.size(); ++i) {
            if (widths[i] > floors[i] && (pick == widths.size() || widths[i] > widths[pick])) {
                pick = i;
            }
        }
        if (pick == widths.size()) {
            break;
        }
        --widths[pick];
        --excess;
    }
    return excess;
}

// The narrowest a column may get without breaking a word (or a no_wrap line).
int word_floor(const Need& need, const Column& column) {
    // Never less than 1. For a no_wrap column the widest data line counts but the header does not,
    // so a long header can still wrap.
    return std::max({1, need.unbroken_words, column.no_wrap ? need.data_natural : 0});
}

// Narrows a table that is too wide: first the room a column has beyond its content, then
// wrapping at spaces, and only then (unless words are kept) breaking words, never below
// one cell.
void shrink(std::vector<int>& widths, const std::vector<Need>& needs,
            const std::vector<Column>& columns, bool keep_words, int excess) {
    // Stage one only removes room beyond a column's widest line, such as a set width larger than
    // the content. Each floor is capped at the current width, so shrink_to never has to widen a
    // column. When keep_words is set, any excess left after stage two is dropped and the table
    // stays wider than asked.
    std::vector<int> floors(widths.size());
    for (std::size_t i = 0; i < widths.size(); ++i) {
        floors[i] = std::min(widths[i], std::max(1, needs[i].natural));
    }
    excess = shrink_to(widths, floors, excess);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        floors[i] = std::min(widths[i], word_floor(needs[i], columns[i]));
    }
    excess = shrink_to(widths, floors, excess);
    if (!keep_words) {
        shrink_to(widths, std::vector<int>(widths.size(), 1), excess);
    }
}

}  // namespace

Table::Table(TableOptions options) : m_options(std::move(options)) {}

Table& Table::add_column(Column column) {
    m_columns.push_back(std::move(column));
    return *this;
}

// Pads with empty cells or drops the extra ones, so the row holds one cell per column added up to
// this call.
Table& Table::add_row(std::vector<Cell> cells) {
    cells.resize(m_columns.size());
    m_rows.push_back(std::move(cells));
    return *this;
}

// The cells as styled lines and what each column needs.
struct Table::Prepared {
    std::vector<Lines> headers;
    std::vector<std::vector<Lines>> rows;
    std::vector<Need> needs;
    std::vector<int> widths;  // the starting widths, before narrowing or expanding
    int frame = 0;            // bars and padding
};

// The header style combines the table's header style with the column's; a data cell's base
// combines the column style with the cell style. Header lines are measured only when the header is
// shown. The starting width is the set width or else the widest line; keep_words raises it to at
// least the widest line, and it is never below 1.
Table::Prepared Table::prepare(const StyleSheet& sheet) const {
    const std::size_t count = m_columns.size();
    Prepared out;
    const Style header_style = resolve(sheet, m_options.header_style);
    for (const Column& column : m_columns) {
        // Headers are built even when show_header is off, but then they are neither measured nor
        // drawn.
        out.headers.push_back(cell_lines(
            column.header, sheet, header_style.combined(resolve(sheet, column.header_style))));
    }
    for (const auto& cells : m_rows) {
        auto& row = out.rows.emplace_back();
        for (std::size_t c = 0; c < count; ++c) {
            const Style base =
                resolve(sheet, m_columns[c].style).combined(resolve(sheet, cells[c].style));
            row.push_back(cell_lines(cells[c].markup, sheet, base, cells[c].literal));
        }
    }
    out.widths.resize(count);
    out.needs.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
        if (m_options.show_header) {
            out.needs[c].add(out.headers[c], true);
        }
        for (const auto& row : out.rows) {
            out.needs[c].add(row[c]);
        }
        const int natural = out.needs[c].natural;
        const int set = m_columns[c].width.value_or(natural);
        // Example: a set width of 5 with content 8 cells wide starts at 8 under keep_words and at
        // 5 otherwise, where the content wraps later.
        out.widths[c] = std::max(1, m_options.keep_words ? std::max(set, natural) : set);
    }
    // Per column there is one padding cell on each side and one bar after it, plus the leading
    // left bar, so 3 columns give a frame of 10.
    out.frame = static_cast<int>(count) * 3 + 1;
    return out;
}

int Table::minimum_width(const StyleSheet& sheet) const {
    const Prepared prepared = prepare(sheet);
    int width = prepared.frame;
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
        // Uses the same word_floor that shrink's second stage stops at, capped by the starting
        // width.
        width += std::min(prepared.widths[c], word_floor(prepared.needs[c], m_columns[c]));
    }
    return width;
}

int Table::natural_width(const StyleSheet& sheet) const {
    const Prepared prepared = prepare(sheet);
    int width = prepared.frame;
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
        // A set width narrower than the content is raised to the widest line here. Example: a set
        // width of 4 with a 9-cell line counts 9.
        width += std::max(prepared.widths[c], prepared.needs[c].natural);
    }
    return width;
}

Lines Table::render(const StyleSheet& sheet, int max_width) const {
    const std::size_t count = m_columns.size();
    // With no columns nothing is drawn at all, not even the title or the frame.
    if (count == 0) {
        return {};
    }
    Prepared prepared = prepare(sheet);
    const std::vector<Lines>& headers = prepared.headers;
    const std::vector<std::vector<Lines>>& rows = prepared.rows;
    std::vector<int>& widths = prepared.widths;
    const int frame = prepared.frame;
    const int content = std::accumulate(widths.begin(), widths.end(), 0);
    // Only one of the two adjustments happens: a table that is too wide is narrowed by exactly its
    // excess, while expanding pads it out to max_width. A table already wider than max_width is
    // never expanded.
    if (content + frame > max_width) {
        shrink(widths, prepared.needs, m_columns, m_options.keep_words,
               content + frame - max_width);
    } else if (m_options.expand) {
        distribute(widths, max_width - content - frame);
    }
    // Recomputed after the adjustment; the title is wrapped to and centred in this width.
    const int table_width = std::accumulate(widths.begin(), widths.end(), 0) + frame;

    const Box& box = box_for(m_options.box);
    const Style border = resolve(sheet, m_options.border_style);
    Lines out;
    // The title lines sit above the top rule, outside the border.
    if (!m_options.title.empty()) {
        const Style title_style = resolve(sheet, m_options.title_style);
        for (const StyledLine& line :
             wrap_all(cell_lines(m_options.title, sheet, title_style), table_width)) {
            out.push_back(line.aligned(table_width, Align::center));
        }
    }

    // A row is as tall as its tallest wrapped cell, at least one line so that an all-empty row
    // still shows. Shorter cells get empty lines, aligned to the column width so the bars stay in
    // line.
    auto add_cells = [&](const std::vector<Lines>& cells, const Bars& bars) {
        std::vector<Lines> wrapped;
        std::size_t height = 1;
        for (std::size_t c = 0; c < count; ++c) {
            wrapped.push_back(wrap_all(cells[c], widths[c]));
            height = std::max(height, wrapped.back().size());
        }
        for (std::size_t r = 0; r < height; ++r) {
            StyledLine line(bars.left, border);
            for (std::size_t c = 0; c < count; ++c) {
                const StyledLine cell = r < wrapped[c].size() ? wrapped[c][r] : StyledLine();
                line.append(" ");
                line.append(cell.aligned(widths[c], m_columns[c].align));
                line.append(" ");
                line.append(c + 1 < count ? bars.divider : bars.right, border);
            }
            out.push_back(std::move(line));
        }
    };

    // The drawing order is: top rule, then the header and the rule under it, then the data rows,
    // then the bottom rule.
    out.push_back(rule_line(box.top, widths, border));
    if (m_options.show_header) {
        add_cells(headers, box.head);
        out.push_back(rule_line(box.head_row, widths, border));
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The r > 0 test keeps a row rule from following the rule under the header directly.
        if (m_options.show_lines && r > 0) {
            out.push_back(rule_line(box.row, widths, border));
        }
        add_cells(rows[r], box.body);
    }
    out.push_back(rule_line(box.bottom, widths, border));
    return out;
}

Panel::Panel(std::vector<std::string> markup_lines, PanelOptions options)
    : m_lines(std::move(markup_lines)), m_options(std::move(options)) {}

// Each markup string may split into several body lines at its line breaks.
Lines Panel::render(const StyleSheet& sheet, int max_width) const {
    const Style base = resolve(sheet, m_options.style);
    Lines body;
    for (const std::string& text : m_lines) {
        for (StyledLine& line : cell_lines(text, sheet, base)) {
            body.push_back(std::move(line));
        }
    }
    // A negative horizontal padding counts as none.
    const int pad = std::max(0, m_options.padding_horizontal);
    const StyledLine title =
        parse_markup(m_options.title, sheet).over(resolve(sheet, m_options.title_style));
    // Inside the borders: the text and its padding, or the title with a space and a rule
    // cell on each side, whichever is wider; the full width when expanding.
    const int title_room = title.empty() ? 0 : title.width() + 4;
    // Without expanding, the panel is as wide as its text plus padding, or as the title plus the
    // room it takes in the border, whichever is larger.
    int inner = std::max(widest(body) + 2 * pad, title_room);
    if (m_options.expand) {
        // Two cells of max_width go to the side bars.
        inner = max_width - 2;
    }
    // The lower bound wins over max_width, so the text always has at least one cell. Example:
    // max_width 3 with padding 1 still gives inner 3, making a panel 5 cells wide.
    inner = std::max(std::min(inner, max_width - 2), 2 * pad + 1);
    const int text_width = inner - 2 * pad;
    body = wrap_all(body, text_width);

    const Box& box = box_for(m_options.box);
    const Style border = resolve(sheet, m_options.border_style);
    Lines out;
    StyledLine top(box.top.left, border);
    // The title is left out of the border when it does not fit with its two spaces. Otherwise the
    // rule is split around it, and any odd cell goes to the right. Example: inner 21 with a 6-cell
    // title gives a rule of 13, split 6 on the left and 7 on the right.
    if (title.empty() || title.width() + 2 > inner) {
        top.append(repeat(box.top.line, inner), border);
    } else {
        const int rule = inner - title.width() - 2;
        top.append(repeat(box.top.line, rule / 2) + " ", border);
        top.append(title);
        top.append(" " + repeat(box.top.line, rule - rule / 2), border);
    }
    top.append(box.top.right, border);
    out.push_back(std::move(top));

    // Every body line has the same width: bar, padding, text aligned to text_width, padding, bar.
    auto add_line = [&](const StyledLine& text) {
        StyledLine line(box.body.left, border);
        line.append(std::string(static_cast<std::size_t>(pad), ' '));
        line.append(text.aligned(text_width, m_options.align));
        line.append(std::string(static_cast<std::size_t>(pad), ' '));
        line.append(box.body.right, border);
        out.push_back(std::move(line));
    };
    // The padding_vertical empty lines go above and below the text; a zero or negative count adds
    // none.
    for (int i = 0; i < m_options.padding_vertical; ++i) {
        add_line(StyledLine());
    }
    for (const StyledLine& text : body) {
        add_line(text);
    }
    for (int i = 0; i < m_options.padding_vertical; ++i) {
        add_line(StyledLine());
    }
    // The bottom rule spans the same inner width as the top and never carries the title.
    out.push_back(StyledLine(std::string(box.bottom.left) + repeat(box.bottom.line, inner) +
                                 std::string(box.bottom.right),
                             border));
    return out;
}

}  // namespace tallyhawk::terminal
