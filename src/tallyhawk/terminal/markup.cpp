/*
 * Turns markup text into styled lines and reshapes them for the terminal. parse_markup() walks the
 * text from tag to tag, keeping a stack of open tags whose combined style applies to the literal
 * text between them. StyledLine stores that text as spans, merging neighbours of equal style.
 * Width, alignment and wrapping count terminal cells, and wrapping works on single code points
 * (glyphs), so a line can break inside a span. to_ansi() and render_ansi() give the form a console
 * writes.
 */
#include "tallyhawk/terminal/markup.h"

#include <algorithm>

#include "tallyhawk/utils/display_width.h"

namespace tallyhawk::terminal {

namespace {

// One code point (with its style and cells), the unit that wrapping moves around.
struct Glyph {
    // A view into the span's text, valid only while the spans read by glyphs_of() stay alive.
    std::string_view bytes;
    const Style* style;
    int width;
    bool is_space() const { return bytes == " "; }
};

std::vector<Glyph> glyphs_of(const std::vector<Span>& spans) {
    std::vector<Glyph> glyphs;
    for (const Span& span : spans) {
        const std::string_view text = span.text;
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t start = pos;
            const char32_t cp = utils::next_codepoint(text, pos);
            // The width of the glyph before, even across a span border, goes into
            // presentation_width() with each code point.
            const int previous = glyphs.empty() ? 0 : glyphs.back().width;
            glyphs.push_back({text.substr(start, pos - start), &span.style,
                              utils::presentation_width(cp, previous)});
        }
    }
    return glyphs;
}

StyledLine line_of(std::vector<Glyph>::const_iterator first,
                   std::vector<Glyph>::const_iterator last) {
    // Trailing spaces are dropped, so a line broken at a space does not end in it.
    while (last != first && std::prev(last)->is_space()) {
        --last;
    }
    StyledLine line;
    for (auto it = first; it != last; ++it) {
        line.append(it->bytes, *it->style);
    }
    return line;
}

struct OpenTag {
    std::string name;
    Style style;
};

Style style_of(const std::vector<OpenTag>& open) {
    Style style;
    // Later tags are drawn over earlier ones: the innermost colour wins, and the attributes of all
    // open tags add up.
    for (const OpenTag& tag : open) {
        style = style.combined(tag.style);
    }
    return style;
}

void close_tag(std::string_view name, std::vector<OpenTag>& open) {
    // An empty name, from "[/]", closes the most recent tag; with none open it does nothing.
    if (name.empty()) {
        if (!open.empty()) {
            open.pop_back();
        }
        return;
    }
    auto it = std::find_if(open.rbegin(), open.rend(),
                           [&](const OpenTag& tag) { return tag.name == name; });
    if (it != open.rend()) {
        // Only the matching tag is removed, and tags opened after it stay open;
        // std::next(it).base() is the forward iterator to the element the reverse iterator points
        // at. A name that is not open is dropped.
        open.erase(std::next(it).base());
    }
}

}  // namespace

StyledLine::StyledLine(std::string_view plain, Style style) {
    append(plain, style);
}

void StyledLine::append(std::string_view text, const Style& style) {
    // Empty text adds no span, so a line never holds an empty span.
    if (text.empty()) {
        return;
    }
    if (!m_spans.empty() && m_spans.back().style == style) {
        m_spans.back().text += text;
    } else {
        m_spans.push_back({std::string(text), style});
    }
}

void StyledLine::append(const StyledLine& other) {
    for (const Span& span : other.m_spans) {
        append(span.text, span.style);
    }
}

std::string StyledLine::plain() const {
    std::string out;
    for (const Span& span : m_spans) {
        out += span.text;
    }
    return out;
}

int StyledLine::width() const {
    int width = 0;
    for (const Span& span : m_spans) {
        width += utils::cell_width(span.text);
    }
    return width;
}

StyledLine StyledLine::over(const Style& base) const {
    StyledLine out;
    for (const Span& span : m_spans) {
        out.append(span.text, base.combined(span.style));
    }
    return out;
}

StyledLine StyledLine::aligned(int width, Align align, const Style& fill) const {
    // Centering puts the odd cell on the right: 5 cells in 10 give missing 5, left 2, right 3. A
    // line already wider gets missing 0 and comes back unchanged.
    const int missing = std::max(0, width - this->width());
    int left = 0;
    if (align == Align::right) {
        left = missing;
    } else if (align == Align::center) {
        left = missing / 2;
    }
    StyledLine out;
    out.append(std::string(static_cast<std::size_t>(left), ' '), fill);
    out.append(*this);
    out.append(std::string(static_cast<std::size_t>(missing - left), ' '), fill);
    return out;
}

std::vector<StyledLine> StyledLine::wrapped(int width) const {
    // A width of zero or less means no limit.
    if (width <= 0 || this->width() <= width) {
        return {*this};
    }
    const std::vector<Glyph> glyphs = glyphs_of(m_spans);
    std::vector<StyledLine> lines;
    auto start = glyphs.begin();
    auto last_space = glyphs.end();
    int used = 0;
    for (auto it = glyphs.begin(); it != glyphs.end(); ++it) {
        // The check it != start keeps a glyph wider than the whole width on a line of its own
        // instead of producing empty lines without end.
        if (used + it->width > width && it != start) {
            // A space that would overflow ends the line and is dropped, so the next line does not
            // start with it.
            if (it->is_space()) {
                lines.push_back(line_of(start, it));
                start = std::next(it);
                last_space = glyphs.end();
                used = 0;
                continue;
            }
            // Break at the last space seen, dropping it, or, in a word with no space, right before
            // this glyph. For "ab cd" at width 4, "d" overflows, the cut falls on the space, "ab"
            // is emitted and "c" is carried over with used = 1.
            auto cut = last_space != glyphs.end() ? last_space : it;
            lines.push_back(line_of(start, cut));
            start = cut == it ? it : std::next(cut);
            last_space = glyphs.end();
            used = 0;
            // used counts the cells already on the new line: the glyphs carried over from after
            // the cut up to this one.
            for (auto carried = start; carried != it; ++carried) {
                used += carried->width;
            }
        }
        // A space at a line's start is never a break point, since cutting there would give an
        // empty line.
        if (it->is_space() && it != start) {
            last_space = it;
        }
        used += it->width;
    }
    // start equals end when the last break dropped a trailing space, and then nothing is left to
    // add.
    if (start != glyphs.end() || lines.empty()) {
        lines.push_back(line_of(start, glyphs.end()));
    }
    return lines;
}

std::vector<StyledLine> StyledLine::split_lines() const {
    // Starting with one empty line: text without breaks gives one line, "a" followed by a break
    // gives "a" and an empty line, and an empty line gives one empty line.
    std::vector<StyledLine> lines(1);
    for (const Span& span : m_spans) {
        std::string_view text = span.text;
        for (std::size_t cut; (cut = text.find('\n')) != std::string_view::npos;) {
            lines.back().append(text.substr(0, cut), span.style);
            lines.emplace_back();
            text.remove_prefix(cut + 1);
        }
        lines.back().append(text, span.style);
    }
    return lines;
}

std::string StyledLine::to_ansi() const {
    std::string out;
    for (const Span& span : m_spans) {
        if (span.style.is_plain()) {
            out += span.text;
            continue;
        }
        // Each styled span is closed with a full reset, so no style leaks into the next span or
        // line.
        out += "\x1b[";
        out += span.style.sgr_parameters();
        out += 'm';
        out += span.text;
        out += "\x1b[0m";
    }
    return out;
}

StyledLine parse_markup(std::string_view text, const StyleSheet& sheet) {
    StyledLine line;
    std::vector<OpenTag> open;
    Style current;
    std::size_t literal_start = 0;
    // Tags open with '[': the text between them is skipped at once, not byte by byte.
    for (std::size_t pos = text.find('['); pos < text.size(); pos = text.find('[', pos)) {
        const std::size_t tag_length = utils::markup_tag_length(text, pos, true);
        // Not a tag: the bracket stays in the literal text, as literal_start is not moved, and the
        // search goes on after it.
        if (tag_length == 0) {
            ++pos;
            continue;
        }
        line.append(text.substr(literal_start, pos - literal_start), current);
        // tag_length covers both brackets; the name lies between them.
        const std::string_view tag = text.substr(pos + 1, tag_length - 2);
        if (tag.starts_with('/')) {
            close_tag(tag.substr(1), open);
        } else {
            // An unknown name still goes on the stack, with a plain style, so its closing tag or
            // "[/]" pops it and not an earlier tag.
            open.push_back({std::string(tag), sheet.resolve(tag).value_or(Style{})});
        }
        // The style is rebuilt from the whole stack, as a close may remove a tag from its middle.
        current = style_of(open);
        pos += tag_length;
        literal_start = pos;
    }
    // Text after the last tag, or all of it when there is none.
    line.append(text.substr(literal_start), current);
    return line;
}

Lines markup_lines(const std::vector<std::string>& texts, const StyleSheet& sheet) {
    Lines lines;
    lines.reserve(texts.size());
    for (const std::string& text : texts) {
        // One text may give several lines, so the group can hold more lines than there are texts.
        for (StyledLine& line : parse_markup(text, sheet).split_lines()) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

std::string render_ansi(const Lines& lines) {
    std::string out;
    for (const StyledLine& line : lines) {
        out += line.to_ansi();
        // Every line, the last one too, ends with a line break.
        out += '\n';
    }
    return out;
}

}  // namespace tallyhawk::terminal
