#include "tallyhawk/core/data_processors.h"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace tallyhawk::core {

namespace {

const utils::Logger& log() {
    static const utils::Logger instance{"tallyhawk.core.data_processors"};
    return instance;
}

constexpr double TWO_POW_63 = 9223372036854775808.0;

// Days from 0001-01-01 to 9999-12-31, the range of dates a timestamp may name.
constexpr std::int64_t MIN_EPOCH_SECONDS = -62135596800;
constexpr std::int64_t MAX_EPOCH_SECONDS = 253402300799;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

class Reader {
  public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos == m_text.size(); }
    char peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }
    bool take(char c) {
        if (at_end() || m_text[m_pos] != c) {
            return false;
        }
        ++m_pos;
        return true;
    }
    void skip() { ++m_pos; }
    std::optional<int> digits(std::size_t count) {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_digit(peek(i)) || m_pos + i >= m_text.size()) {
                return std::nullopt;
            }
            value = value * 10 + (peek(i) - '0');
        }
        m_pos += count;
        return value;
    }
    // One or two digits, as strptime reads %m, %d, %H, %M and %S.
    std::optional<int> short_number() { return digits(is_digit(peek(1)) ? 2 : 1); }
    std::size_t digit_count() const {
        std::size_t n = 0;
        while (m_pos + n < m_text.size() && is_digit(m_text[m_pos + n])) {
            ++n;
        }
        return n;
    }

  private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

struct Civil {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
};

std::optional<std::int64_t> to_epoch_us(const Civil& t) {
    const date::year_month_day ymd{date::year{t.year}, date::month{static_cast<unsigned>(t.month)},
                                   date::day{static_cast<unsigned>(t.day)}};
    if (t.year < 1 || t.year > 9999 || !ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    return ((days * 24 + t.hour) * 60 + t.minute) * 60'000'000LL + t.second * 1'000'000LL +
           t.micros;
}

// A fraction of `count` digits (3 or 6 for the ISO form, 1 to 6 for strptime) in microseconds.
std::optional<int> fraction_micros(Reader& r, std::size_t count) {
    const auto value = r.digits(count);
    if (!value) {
        return std::nullopt;
    }
    int micros = *value;
    for (std::size_t i = count; i < 6; ++i) {
        micros *= 10;
    }
    return micros;
}

// "+HH:MM" or "+HH:MM:SS" (with an optional six-digit fraction of the seconds).
std::optional<std::int64_t> parse_offset_us(Reader& r) {
    const int sign = r.peek() == '-' ? -1 : 1;
    if (!r.take('+') && !r.take('-')) {
        return std::nullopt;
    }
    const auto hours = r.digits(2);
    const auto minutes = hours && r.take(':') ? r.digits(2) : std::nullopt;
    if (!minutes) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    std::int64_t micros = 0;
    if (r.take(':')) {
        const auto s = r.digits(2);
        if (!s) {
            return std::nullopt;
        }
        seconds = *s;
        if (r.take('.')) {
            const auto f = r.digit_count() == 6 ? fraction_micros(r, 6) : std::nullopt;
            if (!f) {
                return std::nullopt;
            }
            micros = *f;
        }
    }
    const std::int64_t total =
        ((std::int64_t{*hours} * 60 + *minutes) * 60 + seconds) * 1'000'000 + micros;
    if (*minutes > 59 || seconds > 59 || total >= 24LL * 3600 * 1'000'000) {
        return std::nullopt;
    }
    return sign * total;
}

// YYYY-MM-DD, optionally a separator and HH[:MM[:SS[.fff|.ffffff]]], optionally an offset.
std::optional<Instant> parse_iso(std::string_view text) {
    Reader r(text);
    Civil t;
    const auto year = r.digits(4);
    const auto month = year && r.take('-') ? r.digits(2) : std::nullopt;
    const auto day = month && r.take('-') ? r.digits(2) : std::nullopt;
    if (!day) {
        return std::nullopt;
    }
    t.year = *year;
    t.month = *month;
    t.day = *day;
    std::int64_t offset_us = 0;
    if (!r.at_end()) {
        r.skip();  // any one separator character
        const auto hour = r.digits(2);
        if (!hour) {
            return std::nullopt;
        }
        t.hour = *hour;
        if (r.take(':')) {
            const auto minute = r.digits(2);
            if (!minute) {
                return std::nullopt;
            }
            t.minute = *minute;
            if (r.take(':')) {
                const auto second = r.digits(2);
                if (!second) {
                    return std::nullopt;
                }
                t.second = *second;
                if (r.take('.')) {
                    const std::size_t count = r.digit_count();
                    const auto micros =
                        count == 3 || count == 6 ? fraction_micros(r, count) : std::nullopt;
                    if (!micros) {
                        return std::nullopt;
                    }
                    t.micros = *micros;
                }
            }
        }
        if (!r.at_end()) {
            const auto offset = parse_offset_us(r);
            if (!offset || !r.at_end()) {
                return std::nullopt;
            }
            offset_us = *offset;
        }
    }
    const auto wall_us = to_epoch_us(t);
    if (!wall_us) {
        return std::nullopt;
    }
    // The offset is kept for display in whole seconds; the instant itself is exact.
    return Instant{*wall_us - offset_us, static_cast<std::int32_t>(offset_us / 1'000'000)};
}

// "%Y-%m-%dT%H:%M:%S" with or without ".%f" (1 to 6 digits), the whole text, in UTC.
std::optional<Instant> parse_strptime(std::string_view text, bool with_fraction) {
    Reader r(text);
    Civil t;
    const auto year = r.digits(4);
    const auto month = year && r.take('-') ? r.short_number() : std::nullopt;
    const auto day = month && r.take('-') ? r.short_number() : std::nullopt;
    const auto hour = day && r.take('T') ? r.short_number() : std::nullopt;
    const auto minute = hour && r.take(':') ? r.short_number() : std::nullopt;
    const auto second = minute && r.take(':') ? r.short_number() : std::nullopt;
    if (!second) {
        return std::nullopt;
    }
    t = Civil{*year, *month, *day, *hour, *minute, *second, 0};
    if (with_fraction) {
        const std::size_t count = r.take('.') ? std::min<std::size_t>(r.digit_count(), 6) : 0;
        const auto micros = count > 0 ? fraction_micros(r, count) : std::nullopt;
        if (!micros) {
            return std::nullopt;
        }
        t.micros = *micros;
    }
    if (!r.at_end()) {
        return std::nullopt;
    }
    const auto us = to_epoch_us(t);
    return us ? std::optional<Instant>(Instant{*us, 0}) : std::nullopt;
}

}  // namespace

// ---- JsonNumber -------------------------------------------------------------------------

double JsonNumber::as_double() const {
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
            if (uint64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                break;
            }
            return static_cast<std::int64_t>(uint64);
        case Kind::floating:
            if (floating >= -TWO_POW_63 && floating < TWO_POW_63) {
                return static_cast<std::int64_t>(floating);
            }
            break;
    }
    throw DataError(DataError::Kind::bad_value, "token count out of range");
}

// ---- utils::Json access -----------------------------------------------------------------

JsonType JsonAccess<JsonRef>::type(const JsonRef& v) {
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
    return JsonRef{&*it};
}

JsonNumber JsonAccess<JsonRef>::number(const JsonRef& v) {
    JsonNumber n;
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

std::optional<Instant> TimestampProcessor::parse_text(std::string_view text) const {
    std::string replaced;
    if (!text.empty() && text.back() == 'Z') {
        replaced.assign(text.substr(0, text.size() - 1));
        replaced += "+00:00";
        text = replaced;
    }
    if (auto iso = parse_iso(text)) {
        return iso;
    }
    if (auto with_fraction = parse_strptime(text, true)) {
        return with_fraction;
    }
    return parse_strptime(text, false);
}

std::optional<Instant> TimestampProcessor::parse_epoch(const JsonNumber& seconds) const {
    switch (seconds.kind) {
        case JsonNumber::Kind::int64:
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
    if (!(value >= static_cast<double>(MIN_EPOCH_SECONDS) &&
          value < static_cast<double>(MAX_EPOCH_SECONDS + 1))) {
        return std::nullopt;
    }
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
    const bool debug = log().enabled_for(utils::LogLevel::debug);
    Json out = Json::object();
    const auto raw = find_winner(JsonRef{&line}, debug);
    if (!raw) {
        for (const char* key : {"input_tokens", "output_tokens", "cache_creation_tokens",
                                "cache_read_tokens", "total_tokens"}) {
            out[key] = 0;
        }
        return out;
    }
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
    if (!data.is_object()) {
        return out;
    }
    for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string key = prefix.empty() ? it.key() : std::string(prefix) + "." + it.key();
        if (it.value().is_object()) {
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
