#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tallyhawk::utils {

// Text without surrounding white space (blank, tab, line breaks, form feed, vertical tab).
// The result views `text`: keep what it views alive as long as the result.
inline std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline bool matches_ignoring_case(const char* text, std::string_view needle) {
    for (std::size_t k = 0; k < needle.size(); ++k) {
        if (ascii_lower(text[k]) != needle[k]) {
            return false;
        }
    }
    return true;
}

// Where `text` first contains `needle` (lower-case ASCII) in any letter case, or npos.
// Tool results can be megabytes long, so eight positions are tested at once: a position can
// only match when its byte and the byte m-1 further on equal the needle's first and last
// bytes after setting bit 0x20 (which lower-cases letters). Candidates are then compared in
// full.
inline std::size_t find_ignoring_case(std::string_view text, std::string_view needle) {
    const std::size_t m = needle.size();
    if (m == 0) {
        return 0;
    }
    if (m > text.size()) {
        return std::string_view::npos;
    }
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    constexpr std::uint64_t CASE = 0x2020202020202020ULL;
    const std::uint64_t first = ONES * (static_cast<unsigned char>(needle.front()) | 0x20U);
    const std::uint64_t last = ONES * (static_cast<unsigned char>(needle.back()) | 0x20U);
    const auto load = [&](std::size_t at) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        return word | CASE;
    };
    const std::size_t positions = text.size() - m + 1;  // possible match starts
    std::size_t at = 0;
    for (; at + 8 <= positions; at += 8) {
        const std::uint64_t differs = (load(at) ^ first) | (load(at + m - 1) ^ last);
        if (((differs - ONES) & ~differs & HIGHS) == 0) {
            continue;  // no byte of `differs` is zero: no candidate here
        }
        for (std::size_t k = at; k < at + 8; ++k) {
            if (matches_ignoring_case(text.data() + k, needle)) {
                return k;
            }
        }
    }
    for (; at < positions; ++at) {
        if (matches_ignoring_case(text.data() + at, needle)) {
            return at;
        }
    }
    return std::string_view::npos;
}

inline bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    return find_ignoring_case(text, needle) != std::string_view::npos;
}

// An ASCII letter or digit, or "_".
inline bool is_word_character(char c) {
    return (c >= '0' && c <= '9') || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') || c == '_';
}

// True when `text` contains `word` (lower-case ASCII) in any letter case, standing on its
// own: no word character right before or after it ("rate-limited" names a rate, "separate"
// does not).
inline bool contains_word_ignoring_case(std::string_view text, std::string_view word) {
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t found = find_ignoring_case(text.substr(from), word);
        if (found == std::string_view::npos) {
            return false;
        }
        const std::size_t begin = from + found;
        const std::size_t end = begin + word.size();
        if ((begin == 0 || !is_word_character(text[begin - 1])) &&
            (end == text.size() || !is_word_character(text[end]))) {
            return true;
        }
        from = begin + 1;
    }
    return false;
}

}  // namespace tallyhawk::utils
