/*
 * Provides the number and JSON plumbing for reading usage lines. JsonNumber keeps a value as
 * signed, unsigned or floating, so range checks and truncation work on the exact kind. JsonAccess
 * adapts the JSON library's values to that interface. TimestampProcessor turns ISO text or epoch
 * seconds into Instants, with out-of-range input giving nullopt. TokenExtractor and DataConverter
 * build flat JSON results from a line, and a token count that cannot fit int64 throws DataError.
 */
#include "tallyhawk/core/data_processors.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "tallyhawk/utils/iso8601.h"

namespace tallyhawk::core {

namespace {

// The function-local static builds one logger on first use.
const utils::Logger& log() {
    static const utils::Logger instance{"tallyhawk.core.data_processors"};
    return instance;
}

// This is 2^63 as a double; a finite double in [-2^63, 2^63) converts to int64 without overflow,
// which truncated() checks before casting.
constexpr double TWO_POW_63 = 9223372036854775808.0;

// Days from 0001-01-01 to 9999-12-31, the range of dates a timestamp may name.
constexpr std::int64_t MIN_EPOCH_SECONDS = -62135596800;
constexpr std::int64_t MAX_EPOCH_SECONDS = 253402300799;

}  // namespace

// ---- JsonNumber -------------------------------------------------------------------------

double JsonNumber::as_double() const {
    // Widening to double can lose the low digits of integers above 2^53.
    switch (kind) {
        case Kind::int64:
            return static_cast<double>(int64);
        case Kind::uint64:
            return static_cast<double>(uint64);
        case Kind::floating:
            break;
    }
    return floating;
}

bool JsonNumber::is_zero() const {
    switch (kind) {
        case Kind::int64:
            return int64 == 0;
        case Kind::uint64:
            return uint64 == 0;
        case Kind::floating:
            break;
    }
    return floating == 0.0;
}

bool JsonNumber::is_positive() const {
    switch (kind) {
        case Kind::int64:
            return int64 > 0;
        case Kind::uint64:
            return uint64 > 0;
        case Kind::floating:
            break;
    }
    return floating > 0.0;
}

bool JsonNumber::is_token_count() const {
    switch (kind) {
        case Kind::int64:
            // Negatives fail for every kind, and a floating value such as 12.7 passes while in
            // range, with its fraction dropped later by truncated().
            return int64 >= 0 && int64 <= MAX_TOKEN_COUNT;
        case Kind::uint64:
            return uint64 <= static_cast<std::uint64_t>(MAX_TOKEN_COUNT);
        case Kind::floating:
            break;
    }
    return floating >= 0.0 && floating <= static_cast<double>(MAX_TOKEN_COUNT);
}

std::int64_t JsonNumber::truncated() const {
    switch (kind) {
        case Kind::int64:
            return int64;
        case Kind::uint64:
            // Unsigned values above the int64 maximum fall through to the throw rather than
            // wrapping negative.
            if (uint64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                break;
            }
            return static_cast<std::int64_t>(uint64);
        case Kind::floating:
            // NaN fails both comparisons and throws too; the cast drops the fraction, turning -3.9
            // into -3.
            if (floating >= -TWO_POW_63 && floating < TWO_POW_63) {
                return static_cast<std::int64_t>(floating);
            }
            break;
    }
    throw DataError(DataError::Kind::bad_value, "token count out of range");
}

// ---- utils::Json access -----------------------------------------------------------------

JsonType JsonAccess<JsonRef>::type(const JsonRef& v) {
    // Any library type not listed here reports as null.
    switch (v.value->type()) {
        case Json::value_t::boolean:
            return JsonType::boolean;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return JsonType::number;
        case Json::value_t::string:
            return JsonType::string;
        case Json::value_t::array:
            return JsonType::array;
        case Json::value_t::object:
            return JsonType::object;
        default:
            return JsonType::null;
    }
}

std::optional<JsonRef> JsonAccess<JsonRef>::find(const JsonRef& object, std::string_view key) {
    const auto it = object.value->find(key);
    if (it == object.value->end()) {
        return std::nullopt;
    }
    // The result points into `object`, so it is usable only while that value lives unchanged.
    return JsonRef{&*it};
}

JsonNumber JsonAccess<JsonRef>::number(const JsonRef& v) {
    JsonNumber n;
    // Unsigned is tested first because the library also reports unsigned numbers as integers,
    // which would send large unsigned values through int64.
    if (v.value->is_number_unsigned()) {
        n.kind = JsonNumber::Kind::uint64;
        n.uint64 = v.value->get<std::uint64_t>();
    } else if (v.value->is_number_integer()) {
        n.kind = JsonNumber::Kind::int64;
        n.int64 = v.value->get<std::int64_t>();
    } else {
        n.kind = JsonNumber::Kind::floating;
        n.floating = v.value->get<double>();
    }
    return n;
}

// ---- TimestampProcessor -----------------------------------------------------------------

TimestampProcessor::TimestampProcessor(std::optional<utils::TimezoneHandler> handler)
    : m_handler(handler ? std::move(*handler) : utils::TimezoneHandler("UTC")) {}

// The extended form is tried first; the short-field form is read only when that fails.
std::optional<Instant> TimestampProcessor::parse_text(std::string_view text) const {
    if (const auto iso = utils::read_iso8601(text, utils::iso_forms::EXTENDED)) {
        return iso->instant();
    }
    if (const auto loose = utils::read_iso8601(text, utils::iso_forms::SHORT_FIELDS)) {
        return loose->instant();
    }
    return std::nullopt;
}

std::optional<Instant> TimestampProcessor::parse_epoch(const JsonNumber& seconds) const {
    switch (seconds.kind) {
        case JsonNumber::Kind::int64:
            // Seconds outside the allowed dates give nullopt before scaling, so the multiplication
            // by a million cannot overflow.
            if (seconds.int64 < MIN_EPOCH_SECONDS || seconds.int64 > MAX_EPOCH_SECONDS) {
                return std::nullopt;
            }
            return Instant{seconds.int64 * 1'000'000, 0};
        case JsonNumber::Kind::uint64:
            if (seconds.uint64 > static_cast<std::uint64_t>(MAX_EPOCH_SECONDS)) {
                return std::nullopt;
            }
            return Instant{static_cast<std::int64_t>(seconds.uint64) * 1'000'000, 0};
        case JsonNumber::Kind::floating:
            break;
    }
    const double value = seconds.floating;
    // The negated range test also rejects NaN, which fails every comparison; the exclusive bound
    // MAX_EPOCH_SECONDS + 1 admits fractions of the last second.
    if (!(value >= static_cast<double>(MIN_EPOCH_SECONDS) &&
          value < static_cast<double>(MAX_EPOCH_SECONDS + 1))) {
        return std::nullopt;
    }
    // Rounded to whole microseconds, so 1.5 seconds become 1500000.
    return Instant{static_cast<std::int64_t>(std::nearbyint(value * 1e6)), 0};
}

// ---- TokenExtractor ---------------------------------------------------------------------

namespace detail {

void log_token_sources(std::size_t count) {
    log().debug("TokenExtractor: Checking " + std::to_string(count) + " token sources");
}

void log_tokens_found(const TokenCounts& counts) {
    log().debug("TokenExtractor: Found tokens - input=" + std::to_string(counts.input_tokens) +
                ", output=" + std::to_string(counts.output_tokens) +
                ", cache_creation=" + std::to_string(counts.cache_creation_tokens) +
                ", cache_read=" + std::to_string(counts.cache_read_tokens));
}

void log_tokens_missing(const std::string& keys) {
    log().debug("TokenExtractor: No valid tokens in source: " + keys);
}

}  // namespace detail

Json TokenExtractor::extract_tokens(const Json& line) {
    // Checked once, so the debug strings are built only when debug logging is on.
    const bool debug = log().enabled_for(utils::LogLevel::debug);
    Json out = Json::object();
    const auto raw = find_winner(JsonRef{&line}, debug);
    // With no token source found, the result still carries all five keys, each 0.
    if (!raw) {
        for (const char* key : {"input_tokens", "output_tokens", "cache_creation_tokens",
                                "cache_read_tokens", "total_tokens"}) {
            out[key] = 0;
        }
        return out;
    }
    // truncated() throws DataError for values outside int64, which aborts the extraction.
    const TokenCounts counts{raw->input.truncated(), raw->output.truncated(),
                             raw->cache_creation.truncated(), raw->cache_read.truncated()};
    if (debug) {
        detail::log_tokens_found(counts);
    }
    out["input_tokens"] = counts.input_tokens;
    out["output_tokens"] = counts.output_tokens;
    out["cache_creation_tokens"] = counts.cache_creation_tokens;
    out["cache_read_tokens"] = counts.cache_read_tokens;
    const JsonNumber parts[] = {raw->input, raw->output, raw->cache_creation, raw->cache_read};
    const bool all_integers = std::all_of(std::begin(parts), std::end(parts), [](const auto& n) {
        return n.kind != JsonNumber::Kind::floating;
    });
    // With any floating part, the four parts are summed as doubles and truncated once, so inputs
    // 1.6 and 2.6 give a total of 4 while their fields show 1 and 2.
    if (all_integers) {
        out["total_tokens"] = counts.total_tokens();
    } else {
        double sum = 0.0;
        for (const JsonNumber& part : parts) {
            sum += part.as_double();
        }
        out["total_tokens"] = JsonNumber{JsonNumber::Kind::floating, 0, 0, sum}.truncated();
    }
    return out;
}

// ---- DataConverter ----------------------------------------------------------------------

std::string DataConverter::extract_model_name(const Json& line, std::string_view default_model) {
    return model_name(JsonRef{&line}, default_model);
}

Json DataConverter::flatten_nested_dict(const Json& data, std::string_view prefix) {
    Json out = Json::object();
    // A non-object input gives an empty object rather than an error.
    if (!data.is_object()) {
        return out;
    }
    for (auto it = data.begin(); it != data.end(); ++it) {
        // Nested keys join with dots, so {"a": {"b": 1}, "c": 2} flattens to "a.b": 1 and "c": 2.
        const std::string key = prefix.empty() ? it.key() : std::string(prefix) + "." + it.key();
        if (it.value().is_object()) {
            // The joined key is passed down as the prefix, so inner results already carry full
            // paths and are copied as they are; an empty nested object adds no key.
            const Json inner = flatten_nested_dict(it.value(), key);
            for (auto inner_it = inner.begin(); inner_it != inner.end(); ++inner_it) {
                out[inner_it.key()] = inner_it.value();
            }
        } else {
            out[key] = it.value();
        }
    }
    return out;
}

}  // namespace tallyhawk::core
