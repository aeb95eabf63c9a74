#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyhawk::utils {

// How the cells of a character are counted: the platform's Unicode width data (utf8proc)
// when the build has it, else the small built-in measure, which can also be asked for.
enum class WidthMeasure { platform, builtin };

// Length of the markup tag that starts at `pos` ("[", an optional "/", a letter, anything but
// "]", then "]"; or exactly "[/]"), or 0 when no tag starts there. With `lower_case_only` the
// letter must be lower case, as the renderer requires.
std::size_t markup_tag_length(std::string_view text, std::size_t pos, bool lower_case_only = false);

// `text` with every markup tag ("[name]", "[/name]", "[/]") removed; brackets that open
// no tag ("[ pro ]", the "[" before "[cost.low]") stay.
std::string strip_markup(std::string_view text);

// Terminal cells of one code point: 0 for combining marks and U+FE0F, 2 for wide
// characters and emoji, 1 otherwise.
int codepoint_width(char32_t codepoint, WidthMeasure measure = WidthMeasure::platform);

// Cells of a code point under the platform measure, given the cells of the one before it.
// U+FE0F asks for the emoji form of the character before it, which terminals draw two cells
// wide, so it adds the second cell to a character that would otherwise take one ("⏱️").
int presentation_width(char32_t codepoint, int previous_width);

// Terminal cells of text without markup (brackets count as written). Invalid UTF-8
// bytes count one cell each. Never negative.
int cell_width(std::string_view plain, WidthMeasure measure = WidthMeasure::platform);

// Terminal cells that the visible part of a markup line occupies.
int display_width(std::string_view text, WidthMeasure measure = WidthMeasure::platform);

// `text` followed by the spaces it lacks to reach `width` cells; never cut.
std::string pad_to_display_width(std::string_view text, int width,
                                 WidthMeasure measure = WidthMeasure::platform);

// Whether TALLYHAWK_ASCII is exactly "1". Read at every call.
bool ascii_fallback_enabled();

// Decodes one code point from `text` at `pos` and advances `pos` past it. A malformed
// sequence yields U+FFFD for its first byte alone (so each such byte takes one cell).
char32_t next_codepoint(std::string_view text, std::size_t& pos);

}  // namespace tallyhawk::utils
