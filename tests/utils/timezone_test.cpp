/*
 * Tests how TimezoneHandler turns text and plain local times into offset-carrying Instants,
 * validates and canonicalises zone names, and falls back to UTC with a warning on unknown zones.
 * Two helpers feed the tests. wall builds zone-less LocalMicros from calendar fields. iso_or_none
 * renders an optional result as a string, so failures and successes sit in the same expectation
 * tables. Each case table is checked in a loop, and the streamed text and zone name identify the
 * failing row.
 */
#include "tallyhawk/utils/timezone.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tallyhawk/utils/logging.h"

namespace tallyhawk::utils {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;

// Builds a plain wall time as days since the local epoch plus hours and minutes, with no zone
// attached; wall(2025, 10, 26, 2, 30) is that day's local midnight plus 2h30m.
LocalMicros wall(int y, unsigned m, unsigned d, int hh, int mm) {
    using namespace std::chrono;
    const local_days date{year{y} / month{m} / day{d}};
    return LocalMicros{date.time_since_epoch() + hours{hh} + minutes{mm}};
}

std::string iso_or_none(const std::optional<Instant>& value) {
    // A refused parse becomes the literal "none", which the expected column uses for failures.
    return value ? to_iso(*value) : "none";
}

// The ISO forms themselves are the reader's (iso8601_test); here: what the handler adds.
TEST(TimezoneHandler, ParsesEveryAcceptedForm) {
    struct Case {
        const char* zone;
        const char* text;
        const char* expected;  // to_iso of the result, or "none"
    };
    const Case cases[] = {
        {"UTC", "2025-06-20T10:15:30.123Z", "2025-06-20T10:15:30.123000+00:00"},
        {"Europe/Warsaw", "2025-06-20T10:15:30Z", "2025-06-20T10:15:30+00:00"},
        {"Europe/Warsaw", "2025-06-20T10:15:30-05:30", "2025-06-20T10:15:30-05:30"},
        // Without a zone part: the default zone, also when the rest of the text is ignored.
        {"Europe/Warsaw", "2025-06-20T10:15:30", "2025-06-20T10:15:30+02:00"},
        {"UTC", "2025-06-20T10:15:30", "2025-06-20T10:15:30+00:00"},
        {"Europe/Warsaw", "2025-06-20T10:15:30+0200", "2025-06-20T10:15:30+02:00"},
        // A refused ISO text is not read by the other forms either.
        {"UTC", "2025-06-20T10:15:30.1234Z", "none"},
        {"UTC", "2025-02-30T10:15:30Z", "none"},
        // Fall-back forms, whole text only, in the default zone.
        {"UTC", "2025-06-20 10:15:30", "2025-06-20T10:15:30+00:00"},
        {"UTC", "2025/06/20 10:15:30", "2025-06-20T10:15:30+00:00"},
        {"UTC", "01/02/2025 10:00:00", "2025-02-01T10:00:00+00:00"},
        {"UTC", "12/25/2025 10:00:00", "2025-12-25T10:00:00+00:00"},
        {"UTC", "2025-6-2 1:2:3", "2025-06-02T01:02:03+00:00"},
        {"Europe/Warsaw", "2025/06/20", "2025-06-20T00:00:00+02:00"},
        {"UTC", "2025-06-20", "2025-06-20T00:00:00+00:00"},
        {"UTC", "2025-06-20 10:15:30 x", "none"},
        {"UTC", "", "none"},
        {"UTC", "yesterday", "none"},
        {"UTC", "2025-13-01", "none"},
    };
    // A fresh handler per row, because each row names its own default zone.
    for (const Case& c : cases) {
        const TimezoneHandler handler(c.zone);
        EXPECT_EQ(iso_or_none(handler.parse_timestamp(c.text)), c.expected)
            << c.text << " in " << c.zone;
    }
}

TEST(TimezoneHandler, OffsetFormKeepsInstantAndOffset) {
    // A default-constructed handler still keeps an explicit offset from the text.
    const auto parsed = TimezoneHandler().parse_timestamp("2025-06-20T10:15:30+02:00");
    ASSERT_TRUE(parsed);
    // as_utc removes the two hours: 10:15:30 at +02:00 is 08:15:30 UTC.
    EXPECT_EQ(to_iso(parsed->as_utc()), "2025-06-20T08:15:30+00:00");
    // The written offset is kept in seconds: 2 h × 3600 = 7200.
    EXPECT_EQ(parsed->offset_s, 7200);
}

TEST(TimezoneHandler, DaylightSavingChangesInWarsaw) {
    struct Case {
        LocalMicros plain;
        const char* expected;
    };
    const Case cases[] = {
        // Occurs twice: the later instant, at the winter offset.
        {wall(2025, 10, 26, 2, 30), "2025-10-26T02:30:00+01:00"},
        // Skipped by the jump: the offset in force before it.
        {wall(2025, 3, 30, 2, 30), "2025-03-30T02:30:00+01:00"},
        {wall(2025, 3, 30, 1, 59), "2025-03-30T01:59:00+01:00"},
        {wall(2025, 3, 30, 3, 0), "2025-03-30T03:00:00+02:00"},
    };
    // ensure_timezone attaches Warsaw's offset to each plain time, so the rows show how the
    // handler resolves doubled and skipped local hours.
    const TimezoneHandler handler("Europe/Warsaw");
    for (const Case& c : cases) {
        EXPECT_EQ(to_iso(handler.ensure_timezone(c.plain)), c.expected);
    }
    // The repeated 02:30 is the later of the two moments: 01:30 UTC, not 00:30 UTC.
    EXPECT_EQ(to_iso(handler.ensure_utc(wall(2025, 10, 26, 2, 30))), "2025-10-26T01:30:00+00:00");
    // The skipped 02:30 is read at +01:00, so it lands on 01:30 UTC, the same instant as the
    // doubled 02:30 in October.
    EXPECT_EQ(to_iso(handler.ensure_utc(wall(2025, 3, 30, 2, 30))), "2025-03-30T01:30:00+00:00");
}

TEST(TimezoneHandler, ZoneNamesIgnoreLetterCase) {
    const TimezoneHandler handler;
    for (const char* name : {"europe/warsaw", "Europe/Warsaw", "utc", "UTC", "Utc", "US/Eastern",
                             "GMT", "asia/TOKYO"}) {
        EXPECT_TRUE(handler.validate_timezone(name)) << name;
    }
    // An offset such as +02:00 is not a zone name, and an empty or half name is refused like an
    // unknown one.
    for (const char* name : {"Mars/Base", "", "Europe/", "+02:00"}) {
        EXPECT_FALSE(handler.validate_timezone(name)) << name;
    }
    // timezone_name reports the canonical spelling, not the text given to the constructor.
    EXPECT_EQ(TimezoneHandler("europe/warsaw").timezone_name(), "Europe/Warsaw");
}

TEST(CanonicalZoneName, TheNameToShow) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"etc/utc", "UTC"},
        {"Etc/UTC", "UTC"},
        {"utc", "UTC"},
        {"Zulu", "UTC"},
        {"Etc/Universal", "UTC"},
        {":UTC", "UTC"},
        {"europe/warsaw", "Europe/Warsaw"},
        {":Europe/Warsaw", "Europe/Warsaw"},
        {"asia/TOKYO", "Asia/Tokyo"},
        {"Mars/Base", "Mars/Base"},
    };
    // A leading colon is dropped and UTC aliases collapse to UTC, while an unknown name passes
    // through unchanged.
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(canonical_zone_name(name), shown) << name;
    }
}

TEST(TimezoneHandler, UnknownZoneWarnsAndUsesUtc) {
    std::ostringstream warnings;
    // Routes the handler's warning output into warnings for the rest of this test, so its exact
    // text can be compared.
    const ScopedUnconfiguredStream capture(warnings);
    TimezoneHandler handler("Mars/Base");
    EXPECT_EQ(warnings.str(), "Unknown timezone 'Mars/Base', using UTC\n");
    EXPECT_EQ(handler.timezone_name(), "UTC");
    EXPECT_EQ(iso_or_none(handler.parse_timestamp("2025-06-20T10:15:30")),
              "2025-06-20T10:15:30+00:00");

    // Clears the stream so the next check sees only the warning from the conversion.
    warnings.str("");
    const Instant noon{1'750'420'800'000'000, 0};  // 2025-06-20T12:00:00Z
    EXPECT_EQ(to_iso(handler.convert_to_timezone(noon, "Nowhere/City")),
              "2025-06-20T12:00:00+00:00");
    // An unknown target zone also falls back to UTC with the same warning, and the handler's own
    // zone is left as it was.
    EXPECT_EQ(warnings.str(), "Unknown timezone 'Nowhere/City', using UTC\n");

    // set_timezone can replace the UTC fallback afterwards.
    handler.set_timezone("Asia/Tokyo");
    EXPECT_EQ(handler.timezone_name(), "Asia/Tokyo");
}

TEST(TimezoneHandler, ConvertsBetweenZones) {
    const TimezoneHandler handler("Europe/Warsaw");
    const Instant noon{1'750'420'800'000'000, 0};  // 2025-06-20T12:00:00Z
    // New York is on daylight time in June, at -04:00: 12:00 UTC minus 4 h gives 08:00.
    EXPECT_EQ(to_iso(handler.convert_to_timezone(noon, "America/New_York")),
              "2025-06-20T08:00:00-04:00");
    EXPECT_EQ(to_iso(handler.convert_to_timezone(noon, "utc")), "2025-06-20T12:00:00+00:00");
    // ensure_utc keeps the instant and only resets the offset from 7200 to 0.
    EXPECT_EQ(to_iso(handler.ensure_utc(Instant{noon.utc_us, 7200})), "2025-06-20T12:00:00+00:00");
    // A plain value is first read in the default zone.
    EXPECT_EQ(to_iso(handler.convert_to_timezone(wall(2025, 1, 15, 12, 0), "Asia/Tokyo")),
              "2025-01-15T20:00:00+09:00");
    // A value that already carries an offset comes back unchanged.
    EXPECT_EQ(handler.ensure_timezone(noon), noon);
}

}  // namespace
}  // namespace tallyhawk::utils
