#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/utils/instant.h"

// The one reader and the one writer of ISO 8601 date-times. Texts come from several outside
// sources, each with its own habits, and every reader of them keeps accepting exactly what it
// accepted before; so the reader takes the forms to accept as options (`IsoForms`), and the
// form sets in use are named in `iso_forms` below.
namespace tallyhawk::utils {

enum class IsoTimePart { hour, minute, second };

enum class IsoFraction {
    milli_or_micro,  // exactly 3 or 6 digits
    up_to_micro,     // 1 to 6 digits
    any,             // one digit or more; digits after the sixth are dropped
};

enum class IsoZulu { none, upper, any_case };  // "Z" for UTC; `any_case` takes "z" too

// The numeric offsets accepted; all false: none.
struct IsoOffsets {
    bool extended = true;          // "+HH:MM"
    bool basic = false;            // "+HHMM"
    bool hour_only = false;        // "+HH"
    bool seconds = false;          // "+HH:MM:SS"
    bool second_fraction = false;  // "+HH:MM:SS.ffffff" (six digits)
};

enum class IsoTail {
    refused,  // the form must fill the whole text
    // Text after the time, or after a "Z", that does not continue the form is ignored;
    // a numeric offset must still end the text.
    ignored,
};

// The forms one reader accepts, as widenings of "YYYY-MM-DDTHH:MM:SS.fff+HH:MM". Digits are
// ASCII; hours run to 23, minutes and seconds to 59, offsets below 24 hours.
struct IsoForms {
    std::string_view separators = "T";  // between date and time; empty: any one character
    bool date_only = false;             // "YYYY-MM-DD" alone, meaning midnight
    bool zone_after_date = false;       // "YYYY-MM-DD" followed directly by a zone part
    bool year_zero = false;             // the year 0000
    IsoTimePart least_time = IsoTimePart::second;  // the shortest time: "HH", "HH:MM" or all
    bool short_fields = false;  // month, day, hour, minute and second in one or two digits
    IsoFraction fraction = IsoFraction::milli_or_micro;  // only after the seconds
    bool comma_fraction = false;                         // "," before the fraction as well as "."
    bool leap_second = false;  // second 60, read as the first second of the next minute
    IsoZulu zulu = IsoZulu::upper;
    IsoOffsets offsets{};
    IsoTail tail = IsoTail::refused;
};

// What a text says: the date and time as written, and its zone part as an offset east of UTC
// ("Z" is 0; absent when the text has none).
struct IsoDateTime {
    std::chrono::local_time<std::chrono::microseconds> wall;
    std::optional<std::int64_t> offset_us;

    // The moment, shown in its offset (whole seconds, cut toward zero); a time without an
    // offset counts as UTC.
    Instant instant() const;
};

std::optional<IsoDateTime> read_iso8601(std::string_view text, const IsoForms& forms);

// "YYYY-MM-DDTHH:MM:SS", ".ffffff" only when the microseconds are not zero, then the offset
// as "+HH:MM" (seconds appended when not whole minutes); no offset: a plain wall-clock time.
std::string write_iso8601(std::chrono::local_time<std::chrono::microseconds> wall,
                          std::optional<std::int32_t> offset_seconds);

// The form sets in use.
namespace iso_forms {

// A full date-time at the start of a text: "YYYY-MM-DDTHH:MM:SS", a fraction of 3 or 6
// digits, then "Z" or "+HH:MM". What follows the time or the "Z" is ignored ("+0200" too);
// text after a "+HH:MM" is not.
inline constexpr IsoForms LEADING{.tail = IsoTail::ignored};

// A date alone or with any one character and a time of hours, minutes or seconds; a fraction
// of 3 or 6 digits; "Z" (also right after a date) or "+HH:MM" with optional seconds and
// microseconds. Years 0001 to 9999.
inline constexpr IsoForms EXTENDED{.separators = "",
                                   .date_only = true,
                                   .zone_after_date = true,
                                   .least_time = IsoTimePart::hour,
                                   .offsets = {.seconds = true, .second_fraction = true}};

// "YYYY-M-DTH:M:S" with one- or two-digit fields and an optional fraction of 1 to 6 digits;
// no zone part.
inline constexpr IsoForms SHORT_FIELDS{.short_fields = true,
                                       .fraction = IsoFraction::up_to_micro,
                                       .zulu = IsoZulu::none,
                                       .offsets = {.extended = false}};

// The extended form a store writes back: a date alone or with any one character and a time
// of hours, minutes or seconds; a fraction of 3 or 6 digits; "+HH:MM" with optional
// seconds; no "Z".
inline constexpr IsoForms STORED{.separators = "",
                                 .date_only = true,
                                 .year_zero = true,
                                 .least_time = IsoTimePart::hour,
                                 .zulu = IsoZulu::none,
                                 .offsets = {.seconds = true}};

// A date alone or with "T" or a blank and at least hours and minutes; a fraction of any
// length after "." or ","; "Z" or "z", "+HH:MM", "+HHMM" or "+HH:MM:SS".
inline constexpr IsoForms RESET_TIME{.separators = "T ",
                                     .date_only = true,
                                     .year_zero = true,
                                     .least_time = IsoTimePart::minute,
                                     .fraction = IsoFraction::any,
                                     .comma_fraction = true,
                                     .zulu = IsoZulu::any_case,
                                     .offsets = {.basic = true, .seconds = true}};

// As RESET_TIME, and also "t" between date and time, a zone part right after a date, a leap
// second and "+HH"; no offset seconds.
inline constexpr IsoForms WIDE{.separators = "Tt ",
                               .date_only = true,
                               .zone_after_date = true,
                               .year_zero = true,
                               .least_time = IsoTimePart::minute,
                               .fraction = IsoFraction::any,
                               .comma_fraction = true,
                               .leap_second = true,
                               .zulu = IsoZulu::any_case,
                               .offsets = {.basic = true, .hour_only = true}};

// A date with "T" or a blank and at least hours and minutes; a fraction of 3 or 6 digits;
// "Z" or "+HH:MM".
inline constexpr IsoForms DATE_TIME{
    .separators = "T ", .year_zero = true, .least_time = IsoTimePart::minute};

}  // namespace iso_forms

}  // namespace tallyhawk::utils
