#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/core/models.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/timezone.h"

// The rules that read one log line: its time, its token counts and its model. They are
// written once, as templates over a small access layer, so that the log reader's fast parser
// and utils::Json values go through exactly the same code.
namespace tallyhawk::core {

enum class JsonType { null, boolean, number, string, array, object };

struct JsonNumber {
    enum class Kind { int64, uint64, floating };
    Kind kind = Kind::int64;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double floating = 0.0;

    double as_double() const;
    bool is_zero() const;
    bool is_positive() const;
    // A count from 0 to MAX_TOKEN_COUNT.
    bool is_token_count() const;
    // Truncated toward zero; throws DataError (bad value) outside the 64-bit range.
    std::int64_t truncated() const;
};

// Access to the values of one JSON reader. A specialisation provides, for its value handle V:
//   static JsonType type(const V&);
//   static std::optional<V> find(const V& object, std::string_view key);  // the last of
//                                                                          // duplicate keys
//   static std::string_view string(const V&);
//   static bool boolean(const V&);
//   static JsonNumber number(const V&);
//   static bool empty(const V&);                           // an array or object without items
//   static bool any_element(const V& array, F&& test);     // test(const V&) -> bool
//   static void for_each_member(const V& object, F&& f);   // f(std::string_view, const V&)
//   static Json to_json(const V&);
template <class V>
struct JsonAccess;

// The utils::Json handle.
struct JsonRef {
    const Json* value = nullptr;
};

template <>
struct JsonAccess<JsonRef> {
    static JsonType type(const JsonRef& v);
    static std::optional<JsonRef> find(const JsonRef& object, std::string_view key);
    static std::string_view string(const JsonRef& v) {
        return v.value->get_ref<const std::string&>();
    }
    static bool boolean(const JsonRef& v) { return v.value->get<bool>(); }
    static JsonNumber number(const JsonRef& v);
    static bool empty(const JsonRef& v) { return v.value->empty(); }
    template <class F>
    static bool any_element(const JsonRef& array, F&& test) {
        for (const Json& element : *array.value) {
            if (test(JsonRef{&element})) {
                return true;
            }
        }
        return false;
    }
    template <class F>
    static void for_each_member(const JsonRef& object, F&& f) {
        for (auto it = object.value->begin(); it != object.value->end(); ++it) {
            f(std::string_view(it.key()), JsonRef{&it.value()});
        }
    }
    static Json to_json(const JsonRef& v) { return *v.value; }
};

// Small questions about values, for any reader.
template <class V>
bool is_object(const V& v) {
    return JsonAccess<V>::type(v) == JsonType::object;
}

template <class V>
bool is_string(const V& v) {
    return JsonAccess<V>::type(v) == JsonType::string;
}

// The member `key` of `object`, or nullopt when `object` is not an object or lacks it.
template <class V>
std::optional<V> member(const V& object, std::string_view key) {
    if (!is_object(object)) {
        return std::nullopt;
    }
    return JsonAccess<V>::find(object, key);
}

// The text of member `key` when it is a string, else nullopt.
template <class V>
std::optional<std::string_view> string_member(const V& object, std::string_view key) {
    const auto value = member(object, key);
    if (!value || !is_string(*value)) {
        return std::nullopt;
    }
    return JsonAccess<V>::string(*value);
}

// A value counts as "given" unless it is null, false, zero, or an empty text, list or map.
template <class V>
bool is_truthy(const V& v) {
    using A = JsonAccess<V>;
    switch (A::type(v)) {
        case JsonType::null:
            return false;
        case JsonType::boolean:
            return A::boolean(v);
        case JsonType::number:
            return !A::number(v).is_zero();
        case JsonType::string:
            return !A::string(v).empty();
        case JsonType::array:
        case JsonType::object:
            return !A::empty(v);
    }
    return false;
}

// The same question for a utils::Json value.
inline bool is_truthy(const Json& value) {
    return is_truthy(JsonRef{&value});
}

// The text form of a value used in ids and keys: strings as they are, numbers in their JSON
// form, anything else as compact JSON.
template <class V>
std::string text_form(const V& v);

// Turns timestamp values into aware instants (the log reader's rules; all in UTC unless the
// text carries an offset).
class TimestampProcessor {
  public:
    explicit TimestampProcessor(std::optional<utils::TimezoneHandler> handler = std::nullopt);

    // Text, a number of seconds since the epoch, or null. Anything else and any failure:
    // nullopt.
    std::optional<Instant> parse_timestamp(const Json& value) const {
        return parse_value(JsonRef{&value});
    }
    template <class V>
    std::optional<Instant> parse_value(const V& value) const;

    // The extended forms ("YYYY-MM-DD[<any separator>HH[:MM[:SS[.fff|.ffffff]]]]" with "Z" or
    // "+HH:MM[:SS]"), then "YYYY-M-DTH:M:S[.f]" with one- or two-digit fields and 1 to 6
    // fraction digits (utils::iso_forms EXTENDED, then SHORT_FIELDS). Without an offset the
    // time is UTC.
    std::optional<Instant> parse_text(std::string_view text) const;
    std::optional<Instant> parse_epoch(const JsonNumber& seconds) const;
    Instant parse_instant(const Instant& value) const { return value; }
    Instant parse_plain(utils::LocalMicros value) const { return m_handler.ensure_utc(value); }

    const utils::TimezoneHandler& handler() const { return m_handler; }

  private:
    utils::TimezoneHandler m_handler;
};

// Finds the four token counts of a line.
class TokenExtractor {
  public:
    // {"input_tokens", "output_tokens", "cache_creation_tokens", "cache_read_tokens",
    // "total_tokens"}. Throws DataError when a count that is given is not a number, or is
    // negative or above MAX_TOKEN_COUNT.
    static Json extract_tokens(const Json& line);

    // The winning candidate's counts (all zero without a winner). With `debug`, logs the
    // search under "tallyhawk.core.data_processors".
    template <class V>
    static TokenCounts extract(const V& line, bool debug);

  private:
    struct Raw {
        JsonNumber input, output, cache_creation, cache_read;
    };
    template <class V>
    static std::optional<Raw> read_candidate(const V& source);
    template <class V>
    static std::optional<Raw> find_winner(const V& line, bool debug);
};

class DataConverter {
  public:
    // The first non-empty text among "message"."model", "model", "Model", "usage"."model",
    // "request"."model"; else `default_model`. Throws DataError when a "message", "usage" or
    // "request" that has to be looked into is not an object.
    static std::string extract_model_name(const Json& line,
                                          std::string_view default_model = "claude-3-5-sonnet");
    template <class V>
    static std::string model_name(const V& line, std::string_view default_model);

    // Nested maps become one level, keys joined by "." (prefix first).
    static Json flatten_nested_dict(const Json& data, std::string_view prefix = "");
};

// ---------------------------------------------------------------------------------------------
// Template definitions.

template <class V>
std::string text_form(const V& v) {
    using A = JsonAccess<V>;
    switch (A::type(v)) {
        case JsonType::string:
            return std::string(A::string(v));
        case JsonType::number: {
            const JsonNumber n = A::number(v);
            if (n.kind == JsonNumber::Kind::int64) {
                return std::to_string(n.int64);
            }
            if (n.kind == JsonNumber::Kind::uint64) {
                return std::to_string(n.uint64);
            }
            return utils::write_json(Json(n.floating), utils::JsonStyle::compact);
        }
        default:
            return utils::write_json(A::to_json(v), utils::JsonStyle::compact);
    }
}

template <class V>
std::optional<Instant> TimestampProcessor::parse_value(const V& value) const {
    using A = JsonAccess<V>;
    switch (A::type(value)) {
        case JsonType::string:
            return parse_text(A::string(value));
        case JsonType::number:
            return parse_epoch(A::number(value));
        default:
            return std::nullopt;
    }
}

template <class V>
std::optional<TokenExtractor::Raw> TokenExtractor::read_candidate(const V& source) {
    using A = JsonAccess<V>;
    // Each kind takes the first of its keys whose value is given; a given value must be a
    // number.
    const auto first_given = [&](std::initializer_list<std::string_view> keys) {
        for (const std::string_view key : keys) {
            const auto value = A::find(source, key);
            if (!value || !is_truthy(*value)) {
                continue;
            }
            if (A::type(*value) != JsonType::number) {
                throw DataError(DataError::Kind::wrong_type,
                                "token count '" + std::string(key) + "' is not a number");
            }
            const JsonNumber count = A::number(*value);
            if (!count.is_token_count()) {
                throw DataError(DataError::Kind::bad_value,
                                "token count '" + std::string(key) + "' is out of range");
            }
            return count;
        }
        return JsonNumber{};
    };
    Raw raw;
    raw.input = first_given({"input_tokens", "inputTokens", "prompt_tokens"});
    raw.output = first_given({"output_tokens", "outputTokens", "completion_tokens"});
    raw.cache_creation = first_given(
        {"cache_creation_tokens", "cache_creation_input_tokens", "cacheCreationInputTokens"});
    raw.cache_read =
        first_given({"cache_read_input_tokens", "cache_read_tokens", "cacheReadInputTokens"});
    if (raw.input.is_positive() || raw.output.is_positive()) {
        return raw;
    }
    return std::nullopt;
}

namespace detail {
void log_token_sources(std::size_t count);
void log_tokens_found(const TokenCounts& counts);
void log_tokens_missing(const std::string& keys);

template <class V>
std::string member_keys(const V& object) {
    std::string keys = "[";
    JsonAccess<V>::for_each_member(object, [&](std::string_view key, const V&) {
        keys += keys.size() > 1 ? ", '" : "'";
        keys += key;
        keys += "'";
    });
    return keys + "]";
}
}  // namespace detail

template <class V>
std::optional<TokenExtractor::Raw> TokenExtractor::find_winner(const V& line, bool debug) {
    const auto usage = member(line, "usage");
    const auto message = member(line, "message");
    const auto message_usage = message ? member(*message, "usage") : std::nullopt;
    const bool assistant =
        string_member(line, "type") == std::optional<std::string_view>("assistant");
    const std::optional<V> candidates[3] = {
        assistant ? message_usage : usage,
        assistant ? usage : message_usage,
        line,
    };
    if (debug) {
        detail::log_token_sources(static_cast<std::size_t>(!!candidates[0]) + !!candidates[1] + 1);
    }
    for (const auto& candidate : candidates) {
        if (!candidate || !is_object(*candidate)) {
            continue;
        }
        if (auto raw = read_candidate(*candidate)) {
            return raw;
        }
        if (debug) {
            detail::log_tokens_missing(detail::member_keys(*candidate));
        }
    }
    return std::nullopt;
}

template <class V>
TokenCounts TokenExtractor::extract(const V& line, bool debug) {
    const auto raw = find_winner(line, debug);
    if (!raw) {
        return {};
    }
    TokenCounts counts{raw->input.truncated(), raw->output.truncated(),
                       raw->cache_creation.truncated(), raw->cache_read.truncated()};
    if (debug) {
        detail::log_tokens_found(counts);
    }
    return counts;
}

template <class V>
std::string DataConverter::model_name(const V& line, std::string_view default_model) {
    // Looks into a nested map only when the earlier candidates gave nothing.
    const auto nested = [&](std::string_view container) -> std::optional<std::string_view> {
        const auto holder = member(line, container);
        if (!holder) {
            return std::nullopt;
        }
        if (!is_object(*holder)) {
            throw DataError(DataError::Kind::wrong_type,
                            "'" + std::string(container) + "' is not an object");
        }
        return string_member(*holder, "model");
    };
    const auto given = [](const std::optional<std::string_view>& text) {
        return text && !text->empty();
    };
    if (auto model = nested("message"); given(model)) {
        return std::string(*model);
    }
    for (const std::string_view key : {"model", "Model"}) {
        if (auto model = string_member(line, key); given(model)) {
            return std::string(*model);
        }
    }
    for (const std::string_view container : {"usage", "request"}) {
        if (auto model = nested(container); given(model)) {
            return std::string(*model);
        }
    }
    return std::string(default_model);
}

}  // namespace tallyhawk::core
