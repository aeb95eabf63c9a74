/*
 * Fits dashboard markup lines into a terminal of known or unknown size. line_role sorts each line
 * by the labels it contains. fit_to_rows drops optional lines by role until the row count fits.
 * fit_to_columns shortens one line by removing dim notes, then narrowing gaps after percentages,
 * then cutting at a word boundary. fit_screen runs the row fitting and then the column fitting on
 * each line, and falls back to the caller's single compact line for a tiny terminal or when the
 * essential lines alone are too tall. Widths are display cells with markup tags skipped.
 */
#include "tallyhawk/ui/screen_fit.h"

#include <algorithm>
#include <array>
#include <vector>

#include "tallyhawk/utils/display_width.h"

namespace tallyhawk::ui {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool is_blank(std::string_view line) {
    // Only the visible text counts, so a line of bare tags or spaces is blank; an empty line is
    // blank too, since find_first_not_of finds nothing.
    const std::string plain = utils::strip_markup(line);
    return plain.find_first_not_of(' ') == std::string::npos;
}

bool is_header_rule(std::string_view line) {
    const std::string plain = utils::strip_markup(line);
    // The non-empty test keeps blank lines from counting as rules; every visible character must be
    // the header's separator character.
    return !plain.empty() &&
           plain.find_first_not_of(HeaderManager::DEFAULT_SEPARATOR_CHAR) == std::string::npos;
}

bool is_title_line(std::string_view line) {
    // Both the title text and the header tag are required, so a plain mention of the title
    // elsewhere is left alone.
    return contains(line, HeaderManager::TITLE) && contains(line, "[header]");
}

// The title row without its sparkles.
std::string plain_title() {
    // The whole title line is replaced, so anything drawn beside the title on that line is
    // dropped.
    return "[header]" + std::string(HeaderManager::TITLE) + "[/]";
}

// One visible code point of a markup line.
struct Glyph {
    std::size_t pos = 0;     // byte offset in the line
    char32_t codepoint = 0;  // the character
    int width_before = 0;    // cells before it
};

// Tags produce no glyphs, so each glyph's pos is a byte offset into the markup line, usable for
// substr. The width of the preceding glyph is passed to presentation_width as context, and
// fit_to_columns repeats this chaining when it scans, so both agree on widths.
std::vector<Glyph> glyphs_of(std::string_view line) {
    std::vector<Glyph> glyphs;
    std::size_t pos = 0;
    int width = 0;
    int previous = 0;
    while (pos < line.size()) {
        if (const std::size_t tag = utils::markup_tag_length(line, pos); tag > 0) {
            pos += tag;
            continue;
        }
        Glyph glyph;
        glyph.pos = pos;
        glyph.width_before = width;
        glyph.codepoint = utils::next_codepoint(line, pos);
        previous = utils::presentation_width(glyph.codepoint, previous);
        width += previous;
        glyphs.push_back(glyph);
    }
    return glyphs;
}

// Whether the word glyphs[begin, end) may not end a cut line: a lone separator, or a word
// that opens a bracket it does not close.
bool dangles(const std::vector<Glyph>& glyphs, std::size_t begin, std::size_t end) {
    // A word made only of "/" or "|" would leave a separator hanging at the end of the line.
    if (end == begin + 1 && (glyphs[begin].codepoint == '/' || glyphs[begin].codepoint == '|')) {
        return true;
    }
    // Counts opens minus closes. "(local" has one unmatched "(" and dangles, while "estimate)" has
    // a negative count and does not.
    int round = 0;
    int square = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = glyphs[i].codepoint;
        round += c == '(' ? 1 : c == ')' ? -1 : 0;
        square += c == '[' ? 1 : c == ']' ? -1 : 0;
    }
    return round > 0 || square > 0;
}

// Glyphs kept after cutting before glyph `cut`: trailing spaces and dangling words go too.
std::size_t trimmed_end(const std::vector<Glyph>& glyphs, std::size_t cut) {
    // Walks back word by word from a cut at a space. For example, with "$5 / 40" cut at the space
    // before "40", the word "/" dangles, so the cut moves to the start of "/". The spaces before
    // it are stripped, and "$5" is kept. The loop ends with 0 when every word dangles.
    while (cut > 0) {
        while (cut > 0 && glyphs[cut - 1].codepoint == ' ') {
            --cut;
        }
        std::size_t begin = cut;
        while (begin > 0 && glyphs[begin - 1].codepoint != ' ') {
            --begin;
        }
        if (begin == cut || !dangles(glyphs, begin, cut)) {
            return cut;
        }
        cut = begin;
    }
    return cut;
}

}  // namespace

LineRole line_role(std::string_view line) {
    if (is_blank(line)) {
        return LineRole::spacer;
    }
    // These are the model line labels of the two dashboard layouts.
    if (contains(line, "Model Distribution:") || contains(line, "Model Usage:")) {
        return LineRole::model_distribution;
    }
    if (contains(line, "Cost Rate:")) {
        return LineRole::cost_rate;
    }
    // These match the labels of the prediction lines that the session screen's shared tail builds,
    // so that whole block can be dropped.
    if (contains(line, "Predictions:") || contains(line, "Tokens will run out:") ||
        contains(line, "Token limit:") || contains(line, "Limit resets at:")) {
        return LineRole::predictions;
    }
    // Checked after the label tests, so a labelled line is never taken for the header rule.
    if (is_header_rule(line)) {
        return LineRole::header_art;
    }
    return LineRole::essential;
}

ScreenLines fit_to_rows(ScreenLines lines, int rows) {
    constexpr std::array ORDER{LineRole::spacer, LineRole::model_distribution, LineRole::cost_rate,
                               LineRole::predictions, LineRole::header_art};
    // Rows of zero or less mean the height is unknown, and the lines come back untouched.
    if (rows <= 0) {
        return lines;
    }
    for (const LineRole role : ORDER) {
        // The size test runs before each step, so removal stops once the screen fits. For example,
        // with 20 lines, 18 rows and three spacers, only the lowest two spacers go. Erasing at i -
        // 1 shifts only lines below it, so the downward count stays valid.
        for (std::size_t i = lines.size(); i > 0 && lines.size() > static_cast<std::size_t>(rows);
             --i) {
            if (line_role(lines[i - 1]) != role) {
                continue;
            }
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i - 1));
            // Rerun after every rule removal; replacing an already plain title changes nothing.
            if (role == LineRole::header_art) {
                for (std::string& line : lines) {
                    line = is_title_line(line) ? plain_title() : line;
                }
            }
        }
    }
    return lines;
}

namespace {

// The line with its dim notes taken out, the last first, until it fits.
std::string without_notes(std::string line, int columns) {
    static constexpr std::string_view NOTE_START = " [dim](";
    static constexpr std::string_view NOTE_END = ")[/]";
    while (utils::display_width(line) > columns) {
        // Picks the last note start and its closing ")[/]". The loop stops when no complete note
        // remains, even if the line is still too wide.
        const std::size_t start = line.rfind(NOTE_START);
        const std::size_t end =
            start == std::string::npos ? std::string::npos : line.find(NOTE_END, start);
        if (end == std::string::npos) {
            break;
        }
        line.erase(start, end + NOTE_END.size() - start);
    }
    return line;
}

// The line with the gap after each percentage narrowed to one space, when it is too wide.
std::string with_narrow_gaps(std::string line, int columns) {
    if (utils::display_width(line) <= columns) {
        return line;
    }
    for (std::size_t at = line.find("%  "); at != std::string::npos; at = line.find("%  ", at)) {
        const std::size_t run_end = line.find_first_not_of(' ', at + 1);
        // Keeps one space after "%", so "45.7%    $1.20" becomes "45.7% $1.20". The next search
        // starts past the kept space.
        line.erase(at + 2, (run_end == std::string::npos ? line.size() : run_end) - (at + 2));
        ++at;
    }
    return line;
}

}  // namespace

std::string fit_to_columns(std::string_view original, int columns) {
    // Zero or fewer columns means the width is unknown, and nothing is cut.
    if (columns <= 0 || utils::display_width(original) <= columns) {
        return std::string(original);
    }
    const std::string shortened =
        with_narrow_gaps(without_notes(std::string(original), columns), columns);
    const std::string_view line = shortened;
    if (utils::display_width(line) <= columns) {
        return shortened;
    }
    const std::vector<Glyph> glyphs = glyphs_of(line);
    // The first glyph that does not fit, then back to the space that starts its word.
    std::size_t cut = 0;
    int previous = 0;
    // Stops at the first glyph whose right edge passes the column count.
    for (; cut < glyphs.size(); ++cut) {
        previous = utils::presentation_width(glyphs[cut].codepoint, previous);
        if (glyphs[cut].width_before + previous > columns) {
            break;
        }
    }
    // The per-glyph sum can still fit when display_width measured the whole line as wider.
    if (cut == glyphs.size()) {
        return shortened;  // measured as fitting glyph by glyph
    }
    std::size_t space = cut;
    while (space > 0 && glyphs[space].codepoint != ' ') {
        --space;
    }
    // A single word wider than the terminal: cut inside it rather than show nothing.
    cut = glyphs[space].codepoint == ' ' ? trimmed_end(glyphs, space) : cut;
    // Tags before the cut survive and everything after the cut, tags included, is dropped.
    return std::string(line.substr(0, cut < glyphs.size() ? glyphs[cut].pos : line.size()));
}

ScreenLines fit_screen(ScreenLines lines, TerminalSize size,
                       const std::function<std::string()>& compact) {
    // An unknown dimension can neither make the screen too small nor limit it.
    const bool known_columns = size.columns > 0;
    const bool known_rows = size.rows > 0;
    const bool too_small = (known_columns && size.columns < MIN_SCREEN_COLUMNS) ||
                           (known_rows && size.rows < MIN_SCREEN_ROWS);
    if (!too_small) {
        lines = fit_to_rows(std::move(lines), size.rows);
        // The fitted lines are used only when every remaining line has a row; otherwise compact is
        // called, and only on that path.
        if (!known_rows || lines.size() <= static_cast<std::size_t>(size.rows)) {
            for (std::string& line : lines) {
                line = fit_to_columns(line, size.columns);
            }
            return lines;
        }
    }
    return ScreenLines{fit_to_columns(compact(), size.columns)};
}

}  // namespace tallyhawk::ui
