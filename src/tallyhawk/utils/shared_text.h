#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "tallyhawk/utils/json.h"

namespace tallyhawk::utils {

// An immutable text whose copies share one buffer. Usage entries exist by the hundred
// thousand and repeat a handful of texts (their data directory, model and project); a
// std::string member would allocate its own copy of the text for each of them.
class SharedText {
  public:
    SharedText() = default;
    SharedText(std::string text)  // NOLINT(google-explicit-constructor)
        : m_text(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
    SharedText(std::string_view text)  // NOLINT(google-explicit-constructor)
        : SharedText(std::string(text)) {}
    SharedText(const char* text)  // NOLINT(google-explicit-constructor)
        : SharedText(std::string(text)) {}

    // A text that lives as long as the program (a constant): copies share it without counting.
    static SharedText lasting(const std::string& text) {
        SharedText shared;
        shared.m_text =
            std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &text);
        return shared;
    }

    const std::string& str() const { return m_text ? *m_text : empty_text(); }
    operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
    bool empty() const { return str().empty(); }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.m_text == b.m_text || a.str() == b.str();
    }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
        return a.str().compare(b.str()) <=> 0;
    }

  private:
    static const std::string& empty_text() {
        static const std::string empty;
        return empty;
    }

    std::shared_ptr<const std::string> m_text;  // null for the empty text
};

inline std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.str();
}

inline void to_json(Json& json, const SharedText& text) {
    json = text.str();
}

}  // namespace tallyhawk::utils
