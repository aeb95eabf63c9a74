/*
 * Checks the two ways a reset time is read from a limit message. One is a clock text such as
 * "resets 3pm", resolved to the next such wall time after the line's own time, in a named zone or
 * else the user's zone. The other is a count of Unix seconds after a bar. Each test is a table run
 * in one loop: every result is compared through its ISO text, and "none" stands for no result.
 */
#include "tallyhawk/data/limit_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyhawk::data {
namespace {

using utils::Instant;

// Parses through a UTC handler and dereferences without a check, so every test input must be a
// parseable timestamp.
Instant utc(const std::string& iso) {
    return *utils::TimezoneHandler("UTC").parse_timestamp(iso);
}

// Turns an optional instant into text, so results with and without a value compare as strings.
std::string iso_or_none(const std::optional<Instant>& value) {
    return value ? utils::to_iso(*value) : "none";
}

// The table shows that the result lies strictly after the line's time: 3pm after 15:00 gives the
// next day's 15:00. It also shows that 12am is midnight and 12pm is noon, that a passed date rolls
// to the next year, and that February 29 waits for the next leap year. An impossible hour or
// minute, an unknown month, or an unknown zone (named or the user's) gives none. Both Warsaw cases
// come out at 01:30 UTC, because each picks the +1 offset.
TEST(ResetClockText, NextSuchTimeAfterTheLine) {
    struct Case {
        std::string text;
        std::string after;
        std::string zone;
        std::string expected;
    };
    const Case cases[] = {
        {"limit reached ∙ resets 3pm", "2025-06-20T10:00:00Z", "UTC", "2025-06-20T15:00:00+00:00"},
        {"limit reached ∙ resets 3pm", "2025-06-20T15:00:00Z", "UTC", "2025-06-21T15:00:00+00:00"},
        {"resets 3pm", "2025-06-20T14:59:59Z", "UTC", "2025-06-20T15:00:00+00:00"},
        {"Resets 12am", "2025-06-20T10:00:00Z", "UTC", "2025-06-21T00:00:00+00:00"},
        {"resets 12pm", "2025-06-20T10:00:00Z", "UTC", "2025-06-20T12:00:00+00:00"},
        {"resets 3:40PM", "2025-06-20T10:00:00Z", "UTC", "2025-06-20T15:40:00+00:00"},
        {"resets 15:40", "2025-06-20T10:00:00Z", "UTC", "2025-06-20T15:40:00+00:00"},
        {"resets at 9am", "2025-06-20T10:00:00Z", "UTC", "2025-06-21T09:00:00+00:00"},
        // The user's zone, when the text names none.
        {"resets 3pm", "2025-06-20T10:00:00Z", "Europe/Berlin", "2025-06-20T13:00:00+00:00"},
        // A named zone wins over the user's.
        {"resets 3:40pm (Europe/Berlin)", "2025-06-20T10:00:00Z", "Asia/Tokyo",
         "2025-06-20T13:40:00+00:00"},
        // 19:00 in Seoul already: tomorrow's 3pm.
        {"resets 3pm (Asia/Seoul)", "2025-06-20T10:00:00Z", "UTC", "2025-06-21T06:00:00+00:00"},
        {"resets Feb 7, 11am (Asia/Seoul)", "2026-02-06T12:00:00Z", "UTC",
         "2026-02-07T02:00:00+00:00"},
        {"resets Feb 7, 11am (Asia/Seoul)", "2026-02-07T02:00:00Z", "UTC",
         "2027-02-07T02:00:00+00:00"},
        {"resets Dec 31, 11pm", "2025-06-20T10:00:00Z", "UTC", "2025-12-31T23:00:00+00:00"},
        {"resets February 29, 1am", "2025-06-20T10:00:00Z", "UTC", "2028-02-29T01:00:00+00:00"},
        // A skipped wall time takes the offset before the jump, a repeated one the later.
        {"resets 2:30am (Europe/Warsaw)", "2025-03-29T12:00:00Z", "UTC",
         "2025-03-30T01:30:00+00:00"},
        {"resets 2:30am (Europe/Warsaw)", "2025-10-25T12:00:00Z", "UTC",
         "2025-10-26T01:30:00+00:00"},
        // Unreadable.
        {"resets soon", "2025-06-20T10:00:00Z", "UTC", "none"},
        {"resets 13pm", "2025-06-20T10:00:00Z", "UTC", "none"},
        {"resets 3:75pm", "2025-06-20T10:00:00Z", "UTC", "none"},
        {"resets 3pm (Mars/Base)", "2025-06-20T10:00:00Z", "UTC", "none"},
        {"resets Foo 7, 11am", "2025-06-20T10:00:00Z", "UTC", "none"},
        {"resets 3pm", "2025-06-20T10:00:00Z", "Mars/Base", "none"},
        {"limit reached", "2025-06-20T10:00:00Z", "UTC", "none"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE names the text, time and zone in any failure from this iteration.
        SCOPED_TRACE(c.text + " after " + c.after + " in " + c.zone);
        EXPECT_EQ(iso_or_none(reset_time_from_clock_text(c.text, utc(c.after), c.zone)),
                  c.expected);
    }
}

// The cases show that matching of "limit reached" is case-sensitive and needs the bar directly
// before the digits. An empty stamp gives none, 0 gives the epoch, and any seconds count after the
// last second of year 9999 gives none.
TEST(ResetStamp, EpochAfterTheBar) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Claude AI usage limit reached|1750000000", "2025-06-15T15:06:40+00:00"},
        {"limit reached|0", "1970-01-01T00:00:00+00:00"},
        {"limit reached|253402300799", "9999-12-31T23:59:59+00:00"},
        {"limit reached|253402300800", "none"},
        {"limit reached|", "none"},
        {"Limit Reached|1750000000", "none"},
        {"limit reached 1750000000", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each stamp is read on its own, with no reference time or zone.
        EXPECT_EQ(iso_or_none(reset_time_from_stamp(c.text)), c.expected);
    }
}

}  // namespace
}  // namespace tallyhawk::data
