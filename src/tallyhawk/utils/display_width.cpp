/*
 * Measures how many terminal cells a text takes, and removes the renderer's bracket markup.
 * next_codepoint decodes UTF-8 one code point at a time. codepoint_width takes a width from
 * utf8proc when the build has it, and from the sorted range tables otherwise. CellCount adds
 * widths in order so that U+FE0F can depend on the character before it. display_width skips the
 * tags that markup_tag_length finds while counting, strip_markup deletes them, and
 * pad_to_display_width builds on display_width.
 */
#include "tallyhawk/utils/display_width.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#if __has_include(<utf8proc.h>)
#include <utf8proc.h>
// Chosen at build time; without utf8proc the platform measure falls back to the built-in tables.
#define TALLYHAWK_HAS_UTF8PROC 1
#else
#define TALLYHAWK_HAS_UTF8PROC 0
#endif

namespace tallyhawk::utils {

namespace {

constexpr char32_t EMOJI_PRESENTATION = 0xFE0F;
constexpr char32_t REPLACEMENT = 0xFFFD;  // stands for a byte that is not valid UTF-8

struct Range {
    char32_t first;
    char32_t last;
};

// Characters with a non-zero canonical combining class (the common blocks).
constexpr std::array COMBINING = std::to_array<Range>({
    {0x0300, 0x036F}, {0x0483, 0x0487},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07EB, 0x07F3},   {0x0816, 0x082D},   {0x0859, 0x085B},   {0x08D3, 0x08FF},
    {0x093C, 0x093C}, {0x094D, 0x094D},   {0x0951, 0x0954},   {0x09BC, 0x09BC},   {0x09CD, 0x09CD},
    {0x0A3C, 0x0A3C}, {0x0A4D, 0x0A4D},   {0x0ABC, 0x0ABC},   {0x0ACD, 0x0ACD},   {0x0B3C, 0x0B3C},
    {0x0B4D, 0x0B4D}, {0x0BCD, 0x0BCD},   {0x0C4D, 0x0C4D},   {0x0C55, 0x0C56},   {0x0CBC, 0x0CBC},
    {0x0CCD, 0x0CCD}, {0x0D4D, 0x0D4D},   {0x0DCA, 0x0DCA},   {0x0E38, 0x0E3A},   {0x0E48, 0x0E4B},
    {0x0EB8, 0x0EBA}, {0x0EC8, 0x0ECB},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},
    {0x0F39, 0x0F39}, {0x0F71, 0x0F74},   {0x1037, 0x1037},   {0x1039, 0x103A},   {0x1AB0, 0x1ABD},
    {0x1DC0, 0x1DFF}, {0x20D0, 0x20DC},   {0x20E1, 0x20E1},   {0x20E5, 0x20F0},   {0x2CEF, 0x2CF1},
    {0x2DE0, 0x2DFF}, {0x302A, 0x302F},   {0x3099, 0x309A},   {0xA66F, 0xA66F},   {0xA674, 0xA67D},
    {0xFE20, 0xFE2F}, {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0x1E8D0, 0x1E8D6},
});

// East Asian Width Wide or Full-width (outside the emoji ranges counted separately).
constexpr std::array WIDE = std::to_array<Range>({
    {0x1100, 0x115F},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
});

// Emoji and symbol blocks that terminals draw two cells wide.
constexpr std::array EMOJI = std::to_array<Range>({
    {0x2300, 0x23FF},
    {0x2600, 0x27BF},
    {0x1F300, 0x1FAFF},
});

// Binary search: it finds the first range starting after cp, then checks whether cp lies inside
// the range before it. Each table must therefore stay sorted by first, with no overlaps.
template <std::size_t N>
bool in_ranges(char32_t cp, const std::array<Range, N>& ranges) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t value, const Range& r) { return value < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->last;
}

// U+FE0F is tested first, so here it is always 0; only presentation_width can give it a cell.
int builtin_width(char32_t cp) {
    if (cp == EMOJI_PRESENTATION || in_ranges(cp, COMBINING)) {
        return 0;
    }
    if (in_ranges(cp, WIDE) || in_ranges(cp, EMOJI)) {
        return 2;
    }
    return 1;
}

bool is_letter(char c, bool lower_case_only) {
    if (c >= 'a' && c <= 'z') {
        return true;
    }
    return !lower_case_only && c >= 'A' && c <= 'Z';
}

}  // namespace

// "[b]" gives 3 and "[/b]" gives 4. "[ pro ]" and "[[" give 0 because no letter follows the
// bracket, and an unclosed "[b" gives 0. The slash is skipped before the letter test, so "[/]" is
// the only tag without a name.
std::size_t markup_tag_length(std::string_view text, std::size_t pos, bool lower_case_only) {
    if (pos >= text.size() || text[pos] != '[') {
        return 0;
    }
    std::size_t name = pos + 1;
    if (name < text.size() && text[name] == '/') {
        ++name;
        if (name < text.size() && text[name] == ']') {
            return 3;  // "[/]"
        }
    }
    if (name >= text.size() || !is_letter(text[name], lower_case_only)) {
        return 0;
    }
    const std::size_t close = text.find(']', name);
    return close == std::string_view::npos ? 0 : close - pos + 1;
}

// Trace "a[[b]c": "a" is copied; the first "[" opens no tag and is kept; "[b]" is skipped as three
// bytes; then "c" is copied, giving "a[c". A "[" that opens no tag advances pos by one byte, so
// the next "[" is tried as a tag in its turn.
std::string strip_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t open = std::min(text.find('[', pos), text.size());
        out.append(text.substr(pos, open - pos));
        if (open == text.size()) {
            break;
        }
        const std::size_t tag = markup_tag_length(text, open);
        if (tag == 0) {
            out.push_back('[');
        }
        pos = open + std::max<std::size_t>(tag, 1);
    }
    return out;
}

// pos must be below text.size(); at least one byte is always consumed, so callers' loops always
// advance.
char32_t next_codepoint(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t extra = 0;
    char32_t cp = lead;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07;
    }
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // Continuation bytes and lead bytes outside the three lead ranges leave extra at 0. A sequence
    // that would run past the end is rejected too. Only one byte is consumed, so the bytes after
    // it are decoded on their own.
    if (extra == 0 || pos + extra >= text.size()) {
        ++pos;
        return REPLACEMENT;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80) {
            ++pos;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (byte & 0x3F);
    }
    pos += extra + 1;
    return cp;
}

// After a one-cell character, U+FE0F adds 1, making two cells. After a two-cell character, or at
// the start of a text where previous_width is 0, it adds nothing.
int presentation_width(char32_t codepoint, int previous_width) {
    if (codepoint == EMOJI_PRESENTATION) {
        return previous_width == 1 ? 1 : 0;
    }
    return codepoint_width(codepoint);
}

int codepoint_width(char32_t codepoint, WidthMeasure measure) {
#if TALLYHAWK_HAS_UTF8PROC
    if (measure == WidthMeasure::platform) {
        // Clamped at 0, so a negative width from utf8proc never lowers a total.
        return std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(codepoint)));
    }
#else
    (void)measure;
#endif
    return builtin_width(codepoint);
}

namespace {

// Adds up the cells of a text's code points in order, each measured after the one before it.
class CellCount {
  public:
    CellCount(std::string_view text, WidthMeasure measure) : m_text(text), m_measure(measure) {}

    // Counts the code point at `pos` and moves past it.
    void add(std::size_t& pos) {
        const std::string_view text = m_text;
        // Screens are mostly printable ASCII, one cell in every measure: a redraw every second
        // measures each line several times.
        if (const auto byte = static_cast<unsigned char>(text[pos]); byte >= 0x20 && byte < 0x7F) {
            ++pos;
            // Setting 1 here means a U+FE0F right after ASCII adds a cell under the platform
            // measure.
            m_previous = 1;
            ++m_width;
            return;
        }
        // A gauge is a run of one block character: its bytes are compared, not decoded.
        if (!m_last.empty() && text.substr(pos, m_last.size()) == m_last) {
            pos += m_last.size();
            m_previous = m_last_width;
            m_width += m_previous;
            return;
        }
        const std::size_t start = pos;
        const char32_t cp = next_codepoint(text, pos);
        // Only the platform measure lets U+FE0F depend on its predecessor; under the built-in
        // measure it is always 0 cells.
        m_previous = m_measure == WidthMeasure::platform ? presentation_width(cp, m_previous)
                                                         : codepoint_width(cp, m_measure);
        m_width += m_previous;
        // The presentation selector's width depends on what precedes it.
        const bool alone = cp != EMOJI_PRESENTATION && cp != REPLACEMENT;
        // A replacement stands for a single byte that could equal the lead byte of a later valid
        // sequence and match it falsely, so it is not cached either. Valid UTF-8 sequences are
        // self-delimiting, so equal bytes at pos mean the same code point and the same width.
        m_last = alone ? text.substr(start, pos - start) : std::string_view();
        m_last_width = m_previous;
    }

    int width() const { return m_width; }

  private:
    std::string_view m_text;
    WidthMeasure m_measure;
    int m_width = 0;
    int m_previous = 0;
    std::string_view m_last;  // the bytes of the last code point measured, and its width
    int m_last_width = 0;
};

}  // namespace

int cell_width(std::string_view plain, WidthMeasure measure) {
    CellCount count(plain, measure);
    for (std::size_t pos = 0; pos < plain.size();) {
        count.add(pos);
    }
    return count.width();
}

int display_width(std::string_view text, WidthMeasure measure) {
    CellCount count(text, measure);
    for (std::size_t pos = 0; pos < text.size();) {
        // Tags are recognised with upper-case letters allowed, as in strip_markup, so both
        // functions treat the same brackets as markup.
        if (const std::size_t tag = text[pos] == '[' ? markup_tag_length(text, pos) : 0) {
            pos += tag;
        } else {
            count.add(pos);
        }
    }
    return count.width();
}

std::string pad_to_display_width(std::string_view text, int width, WidthMeasure measure) {
    std::string out(text);
    // Width 10 with 7 visible cells appends three spaces. When the text is already as wide or
    // wider, missing is 0 or negative and the text comes back unchanged.
    const int missing = width - display_width(text, measure);
    if (missing > 0) {
        out.append(static_cast<std::size_t>(missing), ' ');
    }
    return out;
}

bool ascii_fallback_enabled() {
    const char* value = std::getenv("TALLYHAWK_ASCII");
    // Only the exact value "1" counts; "true", "yes" or "01" leave the fallback off.
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace tallyhawk::utils
