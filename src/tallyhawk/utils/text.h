#pragma once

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

}  // namespace tallyhawk::utils
