/*
 * Recognises usage-limit messages in Claude Code log lines and builds LimitEvent values from them,
 * including when the limit resets. detect dispatches on the line's "type". System lines qualify
 * when their content mentions a limit or rate, user lines when a tool_result part says "limit
 * reached", and assistant lines when the message model is "<synthetic>" and its first text reports
 * a limit. Each event keeps the raw line and a context of ids, version and model; the latter two
 * kinds complete it from the message object. Reset times come from an epoch stamp after "limit
 * reached|", a numeric resetsAt field, a "wait N minutes" phrase, or clock text like "resets 3pm
 * (UTC)" resolved to the next matching instant.
 */
#include "tallyhawk/data/limit_messages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <regex>

#include "tallyhawk/core/data_processors.h"
#include "tallyhawk/utils/text.h"
#include "tallyhawk/utils/time_utils.h"

namespace tallyhawk::data {

namespace {

using utils::Instant;
using utils::Json;

// Latest instant that ISO text can show (9999-12-31T23:59:59Z).
constexpr std::int64_t kMaxEpochSeconds = 253'402'300'799;
// Waits longer than this are not real waits; reading them would overflow the instant.
constexpr std::int64_t kMaxWaitMinutes = 1'000'000'000;

using utils::contains_ignoring_case;
using utils::contains_word_ignoring_case;

// Lowercases byte by byte with utils::ascii_lower; the lower-case regexes below are searched in
// this form.
std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), utils::ascii_lower);
    return result;
}

// Null when `object` is not an object or lacks the key, so callers can chain lookups through
// values of any shape.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

Json value_or_null(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr ? *value : Json(nullptr);
}

// Values that count as given: any text, the empty one included (stored limit events have
// always kept an empty id or source), and otherwise what is truthy.
bool given(const Json& value) {
    return value.is_string() || core::is_truthy(value);
}

// `first` when it is given, else `second` (null when missing).
Json first_given(const Json& line, const char* first, const char* second) {
    // A first key that is present but not given falls back to the second key, so either spelling
    // of a field is read.
    const Json* value = member(line, first);
    if (value != nullptr && given(*value)) {
        return *value;
    }
    return value_or_null(line, second);
}

// Every event's context: ids under snake_case names whichever spelling the line used, plus version
// and model, each null when missing.
Json line_context(const Json& line) {
    Json context = Json::object();
    context["message_id"] = first_given(line, "messageId", "message_id");
    context["request_id"] = first_given(line, "requestId", "request_id");
    context["session_id"] = first_given(line, "sessionId", "session_id");
    context["version"] = value_or_null(line, "version");
    context["model"] = value_or_null(line, "model");
    return context;
}

// The line's context, completed from its "message" object when that has content.
Json message_context(const Json& line) {
    Json context = line_context(line);
    const Json* message = member(line, "message");
    // A missing, non-object or empty message leaves the line context as is, without usage or
    // stop_reason members.
    if (message == nullptr || !message->is_object() || message->empty()) {
        return context;
    }
    // The message's id and model override the line's values only when they are given.
    if (const Json* id = member(*message, "id"); id != nullptr && given(*id)) {
        context["message_id"] = *id;
    }
    if (const Json* model = member(*message, "model"); model != nullptr && given(*model)) {
        context["model"] = *model;
    }
    const Json* usage = member(*message, "usage");
    // A missing or null usage becomes an empty object, so a message context always carries a usage
    // member.
    context["usage"] = usage != nullptr && !usage->is_null() ? *usage : Json::object();
    context["stop_reason"] = value_or_null(*message, "stop_reason");
    return context;
}

LimitEvent make_event(core::LimitType type, const Instant& time, const std::string& content,
                      const std::optional<Instant>& reset_time) {
    LimitEvent event;
    event.type = type;
    event.timestamp = time;
    event.content = content;
    event.reset_time = reset_time;
    return event;
}

void finish_event(LimitEvent& event, const Json& line, Json context) {
    event.raw_data = line;
    event.block_context = std::move(context);
}

// The whole text must parse as an int64: "12" gives 12, while "12a" or a number beyond int64's
// range gives nullopt.
std::optional<std::int64_t> parse_digits(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Instant> instant_from_epoch(double seconds) {
    // The negated comparison also rejects NaN, which fails both tests; the bound keeps the instant
    // within what ISO text can show.
    if (!(seconds >= -kMaxEpochSeconds && seconds <= kMaxEpochSeconds)) {
        return std::nullopt;
    }
    return Instant::from_epoch_seconds(seconds);
}

std::optional<std::int64_t> wait_minutes_in(const std::string& lower_content) {
    // Searches the lowered text for "wait N minute(s)": "please wait 30 minutes" gives 30.
    static const std::regex pattern(R"(wait\s+(\d+)\s+minutes?)");
    std::smatch match;
    if (!std::regex_search(lower_content, match, pattern)) {
        return std::nullopt;
    }
    const auto minutes = parse_digits(match.str(1));
    // A number too long for int64 or above the cap gives no wait, so no reset is derived from it.
    if (!minutes || *minutes > kMaxWaitMinutes) {
        return std::nullopt;
    }
    return minutes;
}

// The text of a synthetic assistant line: message.content[0].text.
const std::string* synthetic_text(const Json& line) {
    const Json* message = member(line, "message");
    // Only a message whose model is exactly "<synthetic>" qualifies, and only the first content
    // element's text is read.
    const std::string* model = message ? text_member(*message, "model") : nullptr;
    if (model == nullptr || *model != "<synthetic>") {
        return nullptr;
    }
    const Json* content = member(*message, "content");
    if (content == nullptr || !content->is_array() || content->empty()) {
        return nullptr;
    }
    return text_member(content->front(), "text");
}

// "... limit reached ..." or "You've hit your [session] limit ...".
bool says_usage_limit(std::string_view text) {
    // The cheap substring test runs first; only if it fails is the text lowered for the regex.
    if (contains_ignoring_case(text, "limit reached")) {
        return true;
    }
    // Up to three words may sit between "hit your" and "limit": "You've hit your weekly usage
    // limit" matches, as does "hit your limit".
    static const std::regex hit(R"(\bhit your (?:[a-z0-9-]+ ){0,3}limit\b)");
    const std::string lower = lowered(text);
    return std::regex_search(lower, hit);
}

// Reads apiErrorParams.rate_limit_info.resetsAt; only a number is used, taken as epoch seconds
// within the ISO range.
std::optional<Instant> resets_at(const Json& line) {
    const Json* params = member(line, "apiErrorParams");
    const Json* info = params ? member(*params, "rate_limit_info") : nullptr;
    const Json* value = info ? member(*info, "resetsAt") : nullptr;
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return instant_from_epoch(value->get<double>());
}

}  // namespace

// Line timestamps are parsed with a UTC handler; the user's zone is only needed for clock text.
LimitDetector::LimitDetector(std::optional<std::string> user_timezone)
    : m_timezone_handler("UTC"), m_user_timezone(std::move(user_timezone)) {}

// A missing type, or one other than system, user or assistant, gives no event.
std::optional<LimitEvent> LimitDetector::detect(const Json& line) const {
    const std::string* type = text_member(line, "type");
    if (type == nullptr) {
        return std::nullopt;
    }
    std::optional<LimitEvent> event;
    if (*type == "system") {
        event = system_limit(line);
    } else if (*type == "user") {
        event = tool_result_limit(line);
    } else if (*type == "assistant") {
        event = synthetic_limit(line);
    }
    if (event) {
        // A given "source" on the line is copied onto whichever kind of event was found.
        if (const Json* source = member(line, "source"); source != nullptr && given(*source)) {
            event->source = *source;
        }
    }
    return event;
}

std::optional<Instant> LimitDetector::line_time(const Json& line) const {
    const std::string* text = text_member(line, "timestamp");
    // A missing or empty timestamp gives no time, and every detector then gives no event.
    if (text == nullptr || text->empty()) {
        return std::nullopt;
    }
    return m_timezone_handler.parse_timestamp(*text);
}

std::optional<LimitEvent> LimitDetector::system_limit(const Json& line) const {
    static const std::string empty;
    const Json* raw_content = member(line, "content");
    // Content that is present but not text means no event; missing content counts as empty text,
    // which then fails the keyword test.
    if (raw_content != nullptr && !raw_content->is_string()) {
        return std::nullopt;
    }
    const std::string& content = raw_content ? raw_content->get_ref<const std::string&>() : empty;
    // Either "limit" as a substring or "rate" through the word test lets the line through.
    if (!contains_ignoring_case(content, "limit") &&
        !contains_word_ignoring_case(content, "rate")) {
        return std::nullopt;
    }
    const auto time = line_time(line);
    if (!time) {
        return std::nullopt;
    }
    const std::string lower = lowered(content);
    // Both "opus" and "limit" make an opus limit, so a text that passed only on "rate" falls
    // through to the plain system limit below.
    if (lower.find("opus") != std::string::npos && lower.find("limit") != std::string::npos) {
        const auto wait = wait_minutes_in(lower);
        std::optional<Instant> reset;
        // The reset is the line time plus the wait: 10:00 with "wait 30 minutes" resets at 10:30.
        // Without a wait phrase the reset stays empty.
        if (wait) {
            reset = *time + std::chrono::minutes(*wait);
        }
        LimitEvent event = make_event(core::LimitType::opus_limit, *time, content, reset);
        event.wait_minutes = wait;
        finish_event(event, line, line_context(line));
        return event;
    }
    // Any other system text becomes a system limit with no reset time.
    LimitEvent event = make_event(core::LimitType::system_limit, *time, content, std::nullopt);
    finish_event(event, line, line_context(line));
    return event;
}

std::optional<LimitEvent> LimitDetector::tool_result_limit(const Json& line) const {
    const Json* message = member(line, "message");
    const Json* items = message ? member(*message, "content") : nullptr;
    if (items == nullptr || !items->is_array()) {
        return std::nullopt;
    }
    // Scans the items in order; the first tool_result part whose text says "limit reached" yields
    // the event, and non-tool_result items are skipped.
    for (const Json& item : *items) {
        const std::string* item_type = text_member(item, "type");
        const Json* parts = member(item, "content");
        if (item_type == nullptr || *item_type != "tool_result" || parts == nullptr ||
            !parts->is_array()) {
            continue;
        }
        for (const Json& part : *parts) {
            const std::string* text = text_member(part, "text");
            if (text == nullptr || !contains_ignoring_case(*text, "limit reached")) {
                continue;
            }
            const auto time = line_time(line);
            if (!time) {
                continue;
            }
            // For tool results the reset comes only from an epoch stamp in the text.
            LimitEvent event = make_event(core::LimitType::general_limit, *time, *text,
                                          reset_time_from_stamp(*text));
            finish_event(event, line, message_context(line));
            return event;
        }
    }
    return std::nullopt;
}

std::optional<LimitEvent> LimitDetector::synthetic_limit(const Json& line) const {
    const std::string* text = synthetic_text(line);
    if (text == nullptr || !says_usage_limit(*text)) {
        return std::nullopt;
    }
    const auto time = line_time(line);
    if (!time) {
        return std::nullopt;
    }
    // Reset sources in order: the text's epoch stamp, then the line's resetsAt, then clock text
    // counted from the line time.
    std::optional<Instant> reset = reset_time_from_stamp(*text);
    if (!reset) {
        reset = resets_at(line);
    }
    // Only this last step needs the user's zone, so the system zone is looked up only when the
    // first two fail.
    if (!reset) {
        reset = reset_time_from_clock_text(*text, *time, user_timezone());
    }
    LimitEvent event = make_event(core::LimitType::general_limit, *time, *text, reset);
    finish_event(event, line, message_context(line));
    return event;
}

const std::string& LimitDetector::user_timezone() const {
    if (!m_user_timezone) {
        // The system zone is fetched on first need and cached in the member, so a detector given a
        // zone never queries it.
        m_user_timezone = utils::get_system_timezone();
    }
    return *m_user_timezone;
}

std::optional<Instant> reset_time_from_stamp(std::string_view text) {
    // Case-sensitive, unlike the detection test: only a lower-case "limit reached|" followed by
    // digits counts, and the digits are seconds since the epoch.
    static const std::regex pattern(R"(limit reached\|(\d+))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, pattern)) {
        return std::nullopt;
    }
    // Digits that do not fit int64 give no reset; the value is then range-checked as an instant.
    const auto seconds = parse_digits(std::string_view(&*match[1].first, match[1].length()));
    if (!seconds) {
        return std::nullopt;
    }
    return instant_from_epoch(static_cast<double>(*seconds));
}

namespace {

using utils::LocalMicros;

// The wall-clock day of `time` in `zone`.
std::chrono::local_days local_day(const Instant& time, const date::time_zone* zone) {
    // Floors the zone's local time to its calendar day.
    return std::chrono::floor<std::chrono::days>(utils::in_zone(time, zone).local());
}

Instant at(std::chrono::local_days day, std::chrono::minutes time_of_day,
           const date::time_zone* zone) {
    return utils::localize(LocalMicros{day} + time_of_day, zone).as_utc();
}

std::optional<unsigned> month_number(std::string_view name) {
    static constexpr std::array<std::string_view, 12> months{
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    // Only the first three letters count, so "Sep", "Sept" and "september" all give 9; the regex
    // guarantees at least three letters.
    const std::string lower = lowered(name.substr(0, 3));
    const auto it = std::find(months.begin(), months.end(), lower);
    if (it == months.end()) {
        return std::nullopt;
    }
    return static_cast<unsigned>(it - months.begin()) + 1;
}

struct ClockText {
    std::optional<unsigned> month;
    unsigned day = 0;
    std::chrono::minutes time_of_day{0};
    std::string zone;  // empty: none named
};

// Without am/pm the hour must be 0 to 23; minutes above 59 are rejected in either form.
std::optional<std::chrono::minutes> time_of_day(int hour, int minute, const std::string& meridiem) {
    if (minute > 59) {
        return std::nullopt;
    }
    if (meridiem.empty()) {
        if (hour > 23) {
            return std::nullopt;
        }
    } else {
        if (hour < 1 || hour > 12) {
            return std::nullopt;
        }
        // 12am gives 0:00, 12pm gives 12:00 and 3pm gives 15:00; the meridiem is lowered because
        // the regex ignores case.
        hour = hour % 12 + (lowered(meridiem) == "pm" ? 12 : 0);
    }
    return std::chrono::hours(hour) + std::chrono::minutes(minute);
}

std::optional<ClockText> parse_clock_text(std::string_view text) {
    // Matches "resets", an optional "at", an optional month name and day, then hour, optional
    // minutes, optional am/pm and an optional parenthesised zone without spaces. "resets Jan 5 at
    // 3:30pm (UTC)" gives month 1, day 5, 15:30 and zone UTC; "resets 9am" gives a daily time with
    // no zone.
    static const std::regex pattern(
        R"(resets\s+(?:at\s+)?(?:([a-z]{3,9})\.?\s+(\d{1,2}),?\s+(?:at\s+)?)?)"
        R"((\d{1,2})(?::(\d{2}))?\s*(am|pm)?(?:\s*\(([^)\s]+)\))?)",
        std::regex::icase);
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, pattern)) {
        return std::nullopt;
    }
    ClockText clock;
    if (match[1].matched) {
        clock.month = month_number(match.str(1));
        // stoi cannot overflow since the regex allows at most two digits; the day is checked only
        // later, per year, in next_dated.
        clock.day = static_cast<unsigned>(std::stoi(match.str(2)));
        // A word that is not a month name makes the whole text unusable rather than being ignored.
        if (!clock.month) {
            return std::nullopt;
        }
    }
    const int minute = match[4].matched ? std::stoi(match.str(4)) : 0;
    const auto time = time_of_day(std::stoi(match.str(3)), minute, match.str(5));
    if (!time) {
        return std::nullopt;
    }
    clock.time_of_day = *time;
    clock.zone = match.str(6);
    return clock;
}

std::optional<Instant> next_daily(const ClockText& clock, const date::time_zone* zone,
                                  const Instant& after) {
    // Tries the time on the local day of `after` and the two following days, returning the first
    // strictly later one. For example, after 16:00 local a 3pm time falls on the next day.
    const auto day = local_day(after, zone);
    for (int offset = 0; offset <= 2; ++offset) {
        const Instant candidate = at(day + std::chrono::days{offset}, clock.time_of_day, zone);
        if (candidate > after) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<Instant> next_dated(const ClockText& clock, const date::time_zone* zone,
                                  const Instant& after) {
    // Each candidate year is tried from the current local year onward; "Jan 5" seen on 1 March
    // resolves to 5 January of the next year.
    const std::chrono::year_month_day today{local_day(after, zone)};
    // Four years reach the next 29 February.
    for (int years = 0; years <= 4; ++years) {
        const std::chrono::year_month_day date{today.year() + std::chrono::years{years},
                                               std::chrono::month{*clock.month},
                                               std::chrono::day{clock.day}};
        // Dates that do not exist in a year, like 29 February outside leap years or 31 April, are
        // skipped.
        if (!date.ok()) {
            continue;
        }
        const Instant candidate = at(std::chrono::local_days{date}, clock.time_of_day, zone);
        if (candidate > after) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Instant> reset_time_from_clock_text(std::string_view text, const Instant& after,
                                                  std::string_view default_zone) {
    const auto clock = parse_clock_text(text);
    if (!clock) {
        return std::nullopt;
    }
    // A zone named in parentheses overrides the default zone.
    const std::string_view zone_name = clock->zone.empty() ? default_zone : clock->zone;
    // The zone functions take nullptr for UTC; any other name must be known.
    const date::time_zone* zone =
        utils::is_utc_name(zone_name) ? nullptr : utils::find_zone(zone_name);
    // An unknown zone name gives no reset instead of falling back to UTC.
    if (zone == nullptr && !utils::is_utc_name(zone_name)) {
        return std::nullopt;
    }
    // With a month, the next such date and time; otherwise the next occurrence of the time of day.
    return clock->month ? next_dated(*clock, zone, after) : next_daily(*clock, zone, after);
}

}  // namespace tallyhawk::data
