/*
 * Implements the text forms of the enums, the lasting shared default texts, the JSON writers and
 * reader of the record types, a block's duration, and the model-name rules. Each name rule
 * lower-cases the name first and then tests for substrings, so the order of its tests decides the
 * result. get_model_display_name and is_claude_model run normalize_model_name first and work on
 * the key it returns.
 */
#include "tallyhawk/core/models.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

namespace tallyhawk::core {

namespace {

// Casts each byte to unsigned char before std::tolower, because passing a negative char is
// undefined behaviour; each byte is mapped on its own.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return contains(text, part); });
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// True when `prefix` occurs in `text` followed by a non-digit or by the end.
bool contains_version(std::string_view text, std::string_view prefix) {
    // Tries every occurrence, searching again from one past the last hit, so an early hit followed
    // by a digit does not hide a later one: in "claude-20 claude-2" the first fails on '0' and the
    // second succeeds at the end of the text.
    for (std::size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
        const std::size_t next = at + prefix.size();
        if (next == text.size() || !is_digit(text[next])) {
            return true;
        }
    }
    return false;
}

// Each run of letters gets an upper-case first letter and a lower-case rest; other
// characters are kept and end the run. Works on code points, so accented letters count.
std::string title_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t code = 0;
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
        const auto length =
            utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - i), &code);
        // An invalid sequence also ends the word, so a letter right after it is upper-cased again.
        if (length <= 0) {  // not UTF-8: keep the byte as it is
            out.push_back(text[i]);
            in_word = false;
            ++i;
            continue;
        }
        const auto category = utf8proc_category(code);
        // The categories from LU through LO are the letter categories, so digits and punctuation
        // end the run: "3rd" becomes "3Rd" and "gpt-4o" becomes "Gpt-4O".
        const bool letter = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
        const utf8proc_int32_t mapped =
            !letter ? code : (in_word ? utf8proc_tolower(code) : utf8proc_toupper(code));
        utf8proc_uint8_t encoded[4];
        const auto written = utf8proc_encode_char(mapped, encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
        in_word = letter;
        i += static_cast<std::size_t>(length);
    }
    return out;
}

}  // namespace

// Kind::bad_value falls out of the switch, so it and any value outside the enum give "bad value".
std::string_view DataError::kind_name() const {
    switch (m_kind) {
        case Kind::missing_key:
            return "missing key";
        case Kind::wrong_type:
            return "wrong type";
        case Kind::bad_value:
            break;
    }
    return "bad value";
}

std::string_view to_string(CostMode mode) {
    switch (mode) {
        case CostMode::CACHED:
            return "cached";
        case CostMode::CALCULATED:
            // This text, not "calculated", is what parse_cost_mode accepts for CALCULATED, since
            // it matches against these strings.
            return "calculate";
        case CostMode::AUTO:
            break;
    }
    return "auto";
}

// Matching is exact and case-sensitive, against to_string of each mode, so parsing and printing
// stay in step.
std::optional<CostMode> parse_cost_mode(std::string_view value) {
    for (const CostMode mode : {CostMode::AUTO, CostMode::CACHED, CostMode::CALCULATED}) {
        if (to_string(mode) == value) {
            return mode;
        }
    }
    return std::nullopt;
}

// The texts are never destroyed: records that share them may outlive every static object.
const SharedText& claude_jsonl_kind() {
    static const std::string* const text = new const std::string(SOURCE_KIND_CLAUDE_JSONL);
    static const SharedText shared = SharedText::lasting(*text);
    return shared;
}

const SharedText& unknown_project() {
    static const std::string* const text = new const std::string("unknown");
    static const SharedText shared = SharedText::lasting(*text);
    return shared;
}

Json UsageSource::to_json() const {
    Json out = Json::object();
    out["kind"] = kind;
    out["account"] = account ? Json(*account) : Json(nullptr);
    return out;
}

UsageSource UsageSource::from_json(const Json& value) {
    UsageSource source;
    // Anything but an object gives the defaults: the shared claude kind and no account.
    if (!value.is_object()) {
        return source;
    }
    if (const auto kind = value.find("kind"); kind != value.end() && kind->is_string()) {
        source.kind = kind->get<std::string>();
    }
    if (const auto account = value.find("account");
        account != value.end() && account->is_string()) {
        source.account = account->get<std::string>();
    }
    return source;
}

Json ModelUsageStats::to_json() const {
    Json out = Json::object();
    out["input_tokens"] = input_tokens;
    out["output_tokens"] = output_tokens;
    out["cache_creation_tokens"] = cache_creation_tokens;
    out["cache_read_tokens"] = cache_read_tokens;
    out["cost_usd"] = cost_usd;
    out["entries_count"] = entries_count;
    return out;
}

std::string_view to_string(LimitType type) {
    switch (type) {
        case LimitType::opus_limit:
            return "opus_limit";
        case LimitType::system_limit:
            return "system_limit";
        case LimitType::general_limit:
            break;
    }
    return "general_limit";
}

Json LimitMessage::to_json() const {
    Json out = Json::object();
    out["type"] = to_string(type);
    out["timestamp"] = utils::to_iso(timestamp);
    out["content"] = content;
    // An absent reset time is written as null, while an absent source leaves the key out entirely.
    out["reset_time"] = reset_time ? Json(utils::to_iso(*reset_time)) : Json(nullptr);
    if (source) {
        out["source"] = *source;
    }
    return out;
}

double SessionBlock::duration_minutes() const {
    const Instant end = actual_end_time.value_or(end_time);
    // The tick count is divided by 60e6, from microseconds to minutes: 90 s gives 1.5, while 20 s,
    // or an end before the start, is raised to 1.0.
    const double minutes = static_cast<double>((end - start_time).count()) / 60e6;
    return std::max(minutes, 1.0);
}

// Names carrying a 4-series marker come back lower-cased. Other names that mention a family
// collapse to a fixed key: "Claude-3.5-Sonnet" gives "claude-3-5-sonnet", and a bare "sonnet"
// gives "claude-3-sonnet". A name with no family word is returned in its original case.
std::string normalize_model_name(std::string_view model) {
    if (model.empty()) {
        return "";
    }
    const std::string lower = lower_ascii(model);
    if (contains_any(lower, {"claude-opus-4-", "claude-sonnet-4-", "claude-haiku-4-", "sonnet-4-",
                             "opus-4-", "haiku-4-"})) {
        return lower;
    }
    const bool three_five = contains_any(lower, {"3.5", "3-5"});
    if (contains(lower, "opus")) {
        return contains(lower, "4-") ? lower : "claude-3-opus";
    }
    if (contains(lower, "sonnet")) {
        if (contains(lower, "4-")) {
            return lower;
        }
        return three_five ? "claude-3-5-sonnet" : "claude-3-sonnet";
    }
    if (contains(lower, "haiku")) {
        return three_five ? "claude-3-5-haiku" : "claude-3-haiku";
    }
    return std::string(model);
}

bool is_anthropic_model(std::string_view model) {
    if (model.empty()) {
        return false;
    }
    const std::string lower = lower_ascii(model);
    // "<synthetic>" must match the whole name; the other two words may appear anywhere.
    return lower == "<synthetic>" || contains(lower, "claude") || contains(lower, "anthropic");
}

std::string get_model_display_name(std::string_view model) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> names{{
        {"claude-3-opus", "Claude 3 Opus"},
        {"claude-3-sonnet", "Claude 3 Sonnet"},
        {"claude-3-haiku", "Claude 3 Haiku"},
        {"claude-3-5-sonnet", "Claude 3.5 Sonnet"},
        {"claude-3-5-haiku", "Claude 3.5 Haiku"},
    }};
    // Looks up the normalised key, so "Claude-3.5-Haiku" shows as "Claude 3.5 Haiku". Keys outside
    // the table, 4-series ones included, are title-cased: "claude-opus-4-1" becomes
    // "Claude-Opus-4-1".
    const std::string key = normalize_model_name(model);
    for (const auto& [name, display] : names) {
        if (name == key) {
            return std::string(display);
        }
    }
    return title_case(key);
}

bool is_claude_model(std::string_view model) {
    // Tested on the normalised name, so a bare "haiku" counts as Claude while "anthropic-model"
    // does not.
    return normalize_model_name(model).starts_with("claude-");
}

std::string get_model_generation(std::string_view model) {
    if (model.empty()) {
        return "unknown";
    }
    const std::string lower = lower_ascii(model);
    // 3.5 is tested first because every such name also contains "claude-3".
    if (contains_any(lower, {"claude-3-5", "claude-3.5"})) {
        return "3.5";
    }
    if (contains(lower, "claude-3")) {
        return "3";
    }
    // contains_version keeps "claude-20" or "claude-100" from counting as generation 2 or 1. Names
    // in the 4 series pass none of these tests and give "unknown".
    if (contains_version(lower, "claude-2")) {
        return "2";
    }
    if (contains_version(lower, "claude-1") || contains(lower, "claude-instant-1")) {
        return "1";
    }
    return "unknown";
}

}  // namespace tallyhawk::core
