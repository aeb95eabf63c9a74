/*
 * Reads and writes ISO 8601 date-times. read_iso8601 walks a Cursor over the text through the
 * date, a separator, the time with its fraction, and then the zone part and the tail, and each
 * step asks IsoForms which forms it may accept. A failed step either refuses the whole text or
 * leaves the cursor where a later step can try again. The result keeps the wall-clock time as
 * written apart from the offset, and IsoDateTime::instant combines the two into an Instant.
 * write_iso8601 goes the other way, from a wall-clock time and an offset in seconds.
 */
#include "tallyhawk/utils/iso8601.h"

#include <cstdio>
#include <cstdlib>

namespace tallyhawk::utils {

namespace {

using LocalMicros = std::chrono::local_time<std::chrono::microseconds>;

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A read position over the text. peek returns '\0' past the end, so lookahead never reads outside
// the view; callers only skip a character they have already peeked.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos == m_text.size(); }
    std::size_t position() const { return m_pos; }
    void rewind(std::size_t position) { m_pos = position; }
    char peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }
    void skip() { ++m_pos; }
    bool take(char c) {
        if (at_end() || m_text[m_pos] != c) {
            return false;
        }
        ++m_pos;
        return true;
    }
    // Exactly `count` digits.
    std::optional<int> digits(std::size_t count) {
        // Too few characters left, or a non-digit, refuses before the position moves, so a failed
        // read leaves the cursor unchanged.
        if (m_text.size() - m_pos < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = m_text[m_pos + i];
            if (!is_digit(c)) {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        m_pos += count;
        return value;
    }
    // Two digits, or one when `short_fields` allows it and no second digit follows.
    std::optional<int> field(bool short_fields) {
        // With short fields, "3-" reads one digit while "03" or "12" read two. Without them every
        // field is exactly two digits, so "2024-3-05" fails.
        return digits(short_fields && is_digit(peek()) && !is_digit(peek(1)) ? 1 : 2);
    }
    std::size_t digit_run() const {
        std::size_t n = 0;
        while (is_digit(peek(n))) {
            ++n;
        }
        return n;
    }

  private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Fields default to zero, which makes a date alone mean midnight.
struct Clock {
    int hour = 0, minute = 0, second = 0;
    std::int64_t micros = 0;
};

std::optional<std::chrono::local_days> read_date(Cursor& in, const IsoForms& forms) {
    // Each field is read only when the one before it and its '-' succeeded, so the first failure
    // leaves `day` empty.
    const auto year = in.digits(4);
    const auto month = year && in.take('-') ? in.field(forms.short_fields) : std::nullopt;
    const auto day = month && in.take('-') ? in.field(forms.short_fields) : std::nullopt;
    if (!day || (*year == 0 && !forms.year_zero)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // ok() catches values the digits allowed but the calendar does not; for example, "2023-02-29"
    // and month 13 both fail here.
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::local_days{date};
}

bool fraction_length_allowed(IsoFraction rule, std::size_t length) {
    switch (rule) {
        case IsoFraction::milli_or_micro:
            return length == 3 || length == 6;
        case IsoFraction::up_to_micro:
            return length >= 1 && length <= 6;
        case IsoFraction::any:
            return length >= 1;
    }
    return false;
}

// After the seconds: a point (or comma) and digits. A point not followed by a digit is no
// fraction and stays for the tail.
bool read_fraction(Cursor& in, const IsoForms& forms, Clock& out) {
    const char mark = in.peek();
    if (!(mark == '.' || (mark == ',' && forms.comma_fraction)) || !is_digit(in.peek(1))) {
        return true;
    }
    in.skip();
    // digit_run counts without moving the cursor, so a refused length leaves the cursor before the
    // digits.
    const std::size_t length = in.digit_run();
    if (!fraction_length_allowed(forms.fraction, length)) {
        return false;
    }
    std::int64_t micros = 0;
    // The fraction is padded or cut to six digits: ".5" gives 500000, ".123" gives 123000, and
    // ".1234567" gives 123456, with the seventh digit skipped below but dropped.
    for (std::size_t i = 0; i < 6; ++i) {
        micros = micros * 10 + (i < length ? in.peek(i) - '0' : 0);
    }
    for (std::size_t i = 0; i < length; ++i) {
        in.skip();
    }
    out.micros = micros;
    return true;
}

// "HH", "HH:MM", "HH:MM:SS", each as long as `least_time` allows, then the fraction.
bool read_time(Cursor& in, const IsoForms& forms, Clock& out) {
    const auto hour = in.field(forms.short_fields);
    if (!hour) {
        return false;
    }
    out.hour = *hour;
    // With no ':' after the hours, "HH" alone stands only when least_time is hour.
    if (!in.take(':')) {
        return forms.least_time == IsoTimePart::hour;
    }
    const auto minute = in.field(forms.short_fields);
    if (!minute) {
        return false;
    }
    out.minute = *minute;
    if (!in.take(':')) {
        // "HH:MM" without seconds stands when least_time is hour or minute.
        return forms.least_time != IsoTimePart::second;
    }
    const auto second = in.field(forms.short_fields);
    if (!second) {
        return false;
    }
    out.second = *second;
    return read_fraction(in, forms, out);
}

bool time_in_range(const Clock& t, const IsoForms& forms) {
    // Second 60 passes only with leap_second. read_iso8601 then adds it as 60 seconds, landing on
    // the first second of the next minute.
    return t.hour <= 23 && t.minute <= 59 &&
           (t.second <= 59 || (forms.leap_second && t.second == 60));
}

enum class Zone { none, found, invalid };

// A numeric offset at the cursor; `none` (cursor unmoved) when the text there is not one of
// the accepted forms, `invalid` when it is one but out of range.
Zone read_offset(Cursor& in, const IsoOffsets& forms, std::int64_t& offset_us) {
    const std::size_t start = in.position();
    const char sign = in.peek();
    if (sign != '+' && sign != '-') {
        return Zone::none;
    }
    in.skip();
    const auto hours = in.digits(2);
    std::optional<int> minutes;
    int seconds = 0;
    std::int64_t micros = 0;
    // The extended form needs a digit after the ':', so a lone ':' is not taken as the start of
    // minutes.
    if (hours && forms.extended && in.peek() == ':' && is_digit(in.peek(1))) {
        in.skip();
        minutes = in.digits(2);
        if (minutes && forms.seconds && in.take(':')) {
            const auto s = in.digits(2);
            if (!s) {
                return Zone::invalid;
            }
            seconds = *s;
            if (forms.second_fraction && in.take('.')) {
                // The offset fraction must be exactly six digits; fewer or more make the offset
                // invalid.
                const auto f = in.digit_run() == 6 ? in.digits(6) : std::nullopt;
                if (!f) {
                    return Zone::invalid;
                }
                micros = *f;
            }
        }
    } else if (hours && forms.basic && is_digit(in.peek())) {
        minutes = in.digits(2);
    } else if (hours && forms.hour_only) {
        // Hour-only form: "+05" counts as five hours and zero minutes.
        minutes = 0;
    }
    // No accepted form matched, for example "+0530" with basic off. The sign is put back so the
    // text is left for the tail rule.
    if (!minutes) {
        in.rewind(start);
        return Zone::none;
    }
    if (*hours > 23 || *minutes > 59 || seconds > 59) {
        return Zone::invalid;
    }
    // Example: "+05:30" gives (5*60+30)*60 = 19800 s, which is 19,800,000,000 µs; "-05:30" gives
    // its negative.
    const std::int64_t magnitude =
        ((std::int64_t{*hours} * 60 + *minutes) * 60 + seconds) * MICROS_PER_SECOND + micros;
    offset_us = sign == '-' ? -magnitude : magnitude;
    return Zone::found;
}

bool take_zulu(Cursor& in, IsoZulu zulu) {
    return (zulu != IsoZulu::none && in.take('Z')) || (zulu == IsoZulu::any_case && in.take('z'));
}

// The zone part and whatever follows it, up to the end of the text.
bool read_zone_and_tail(Cursor& in, const IsoForms& forms, std::optional<std::int64_t>& offset) {
    // Under LEADING, "...05Zabc" reads with offset 0 and "...05+0200" reads with no offset, but
    // "...05+02:00abc" is refused, because text after a numeric offset is never ignored.
    const bool tail_ignored = forms.tail == IsoTail::ignored;
    if (take_zulu(in, forms.zulu)) {
        offset = 0;
        return in.at_end() || tail_ignored;
    }
    std::int64_t offset_us = 0;
    switch (read_offset(in, forms.offsets, offset_us)) {
        case Zone::found:
            offset = offset_us;
            return in.at_end();
        case Zone::invalid:
            return false;
        case Zone::none:
            break;
    }
    return in.at_end() || tail_ignored;
}

bool is_separator(char c, std::string_view separators) {
    return separators.empty() || (c != '\0' && separators.find(c) != std::string_view::npos);
}

// A separator, the time, the zone part and the tail.
bool read_after_date(Cursor& in, const IsoForms& forms, Clock& t,
                     std::optional<std::int64_t>& offset) {
    if (in.at_end() || !is_separator(in.peek(), forms.separators)) {
        return false;
    }
    in.skip();
    // The range is checked only after the whole time is read, so "24:00" is read and then refused
    // here.
    return read_time(in, forms, t) && time_in_range(t, forms) &&
           read_zone_and_tail(in, forms, offset);
}

}  // namespace

std::optional<IsoDateTime> read_iso8601(std::string_view text, const IsoForms& forms) {
    Cursor in(text);
    Clock t;
    const auto day = read_date(in, forms);
    if (!day) {
        return std::nullopt;
    }
    std::optional<std::int64_t> offset;
    // Text ending right after the date is accepted only as a date-only form, meaning midnight with
    // no offset.
    if (in.at_end()) {
        if (!forms.date_only) {
            return std::nullopt;
        }
    } else {
        const std::size_t after_date = in.position();
        if (!read_after_date(in, forms, t, offset)) {
            // A date alone may carry its zone part.
            if (!forms.date_only || !forms.zone_after_date) {
                return std::nullopt;
            }
            // Rewinding and clearing t and offset undo whatever the failed time read left behind.
            // The retry takes a zone part only, with the tail refused, and must find an offset.
            in.rewind(after_date);
            t = Clock{};
            offset.reset();
            if (!read_zone_and_tail(in, IsoForms{.zulu = forms.zulu, .offsets = forms.offsets},
                                    offset) ||
                !offset) {
                return std::nullopt;
            }
        }
    }
    using namespace std::chrono;
    const LocalMicros wall =
        *day + hours{t.hour} + minutes{t.minute} + seconds{t.second} + microseconds{t.micros};
    return IsoDateTime{wall, offset};
}

Instant IsoDateTime::instant() const {
    const std::int64_t wall_us = wall.time_since_epoch().count();
    // A text without a zone part counts as UTC, at offset zero.
    if (!offset_us) {
        return Instant{wall_us, 0};
    }
    // Example: wall time 10:00 with "+05:30" gives 04:30 UTC shown at offset 19800 s. Microseconds
    // in an offset shift the UTC moment, but the display offset keeps only whole seconds, cut
    // toward zero.
    return Instant{wall_us - *offset_us, static_cast<std::int32_t>(*offset_us / MICROS_PER_SECOND)};
}

namespace {

std::string offset_text(std::int32_t offset_seconds) {
    // Zero counts as positive, so offset 0 prints "+00:00". Likewise -19800 gives "-05:30" and
    // 3661 gives "+01:01:01".
    const char sign = offset_seconds < 0 ? '-' : '+';
    const int magnitude = std::abs(offset_seconds);
    char buffer[16];
    if (magnitude % 60 != 0) {
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d:%02d", sign, magnitude / 3600,
                      magnitude / 60 % 60, magnitude % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, magnitude / 3600,
                      magnitude / 60 % 60);
    }
    return buffer;
}

}  // namespace

std::string write_iso8601(LocalMicros wall, std::optional<std::int32_t> offset_seconds) {
    using namespace std::chrono;
    // floor, rather than truncation, puts times before 1970 on their own day, which leaves a
    // non-negative time of day for hh_mm_ss.
    const auto day = floor<days>(wall);
    const year_month_day date{day};
    const hh_mm_ss clock{wall - day};
    char buffer[48];
    int length = std::snprintf(
        buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    // The fraction is written after the fixed part, at `length`; zero microseconds add nothing, so
    // whole seconds print as "03:04:05".
    if (const auto micros = clock.subseconds().count(); micros != 0) {
        std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length), ".%06lld",
                      static_cast<long long>(micros));
    }
    std::string text(buffer);
    // Without an offset the text is a plain wall-clock time, which IsoDateTime::instant would
    // count as UTC when read back.
    if (offset_seconds) {
        text += offset_text(*offset_seconds);
    }
    return text;
}

}  // namespace tallyhawk::utils
