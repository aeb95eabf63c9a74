/*
 * Checks read_iso8601 and write_iso8601. Each named form set accepts its own subset of ISO 8601
 * texts, so one table lists accepted and refused texts per set and compares each reading, rendered
 * by shown() as a single string. Further tests turn readings into Instants and fix the writer's
 * fraction and offset rules. They also check that the writer's output reads back under STORED to
 * the same moment and offset.
 */
#include "tallyhawk/utils/iso8601.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace tallyhawk::utils {
namespace {

using LocalMicros = std::chrono::local_time<std::chrono::microseconds>;

// The reading as a text: the wall time, then the offset in "+HH:MM", with seconds and
// microseconds when it has them; "refused" for no reading.
std::string shown(const std::optional<IsoDateTime>& reading) {
    // An empty optional means the form set refused the text.
    if (!reading) {
        return "refused";
    }
    // The wall time is written with no offset, so the offset is formatted here from offset_us,
    // which may carry seconds and a fraction.
    std::string text = write_iso8601(reading->wall, std::nullopt);
    if (!reading->offset_us) {
        return text;
    }
    const std::int64_t offset = *reading->offset_us;
    // Fields come from the absolute value and the sign is printed once. For -03:30:15 the offset
    // is -12'615'000'000 us and whole is 12'615, so hours are 12'615 / 3600 = 3 and minutes are
    // 12'615 / 60 % 60 = 30.
    const std::int64_t magnitude = std::llabs(offset);
    const std::int64_t whole = magnitude / 1'000'000;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", offset < 0 ? '-' : '+',
                  static_cast<long long>(whole / 3600), static_cast<long long>(whole / 60 % 60));
    text += buffer;
    // Seconds are added only when the offset is not whole minutes, so "-03:30:15" gets ":15" while
    // "+02:00" stays as it is. An offset of 3'600'500'000 us is not whole minutes either, so it
    // shows ":00" before its fraction.
    if (magnitude % 60'000'000 != 0) {
        std::snprintf(buffer, sizeof buffer, ":%02lld", static_cast<long long>(whole % 60));
        text += buffer;
    }
    // The fraction always has six digits, so 500'000 us becomes ".500000", which is why the
    // expected texts spell offset fractions with six digits.
    if (magnitude % 1'000'000 != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06lld",
                      static_cast<long long>(magnitude % 1'000'000));
        text += buffer;
    }
    return text;
}

// Pairs a form set with the name printed in failure messages, since the set is otherwise reachable
// only by address.
struct FormSet {
    const char* name;
    const IsoForms* forms;
};

// Each of these points at one of the iso_forms sets, and the table below refers to these names.
const FormSet LEADING{"LEADING", &iso_forms::LEADING};
const FormSet EXTENDED{"EXTENDED", &iso_forms::EXTENDED};
const FormSet SHORT_FIELDS{"SHORT_FIELDS", &iso_forms::SHORT_FIELDS};
const FormSet STORED{"STORED", &iso_forms::STORED};
const FormSet RESET_TIME{"RESET_TIME", &iso_forms::RESET_TIME};
const FormSet WIDE{"WIDE", &iso_forms::WIDE};
const FormSet DATE_TIME{"DATE_TIME", &iso_forms::DATE_TIME};

// Every accepted and refused form of every form set in use.
TEST(ReadIso8601, AcceptedAndRefusedFormsPerFormSet) {
    // Some cases are worth tracing. RESET_TIME cuts a seven-digit fraction to six (.1234567 gives
    // .123456) and reads ",5" as .5. WIDE moves the leap second 14:59:60 on to 15:00:00. STORED,
    // RESET_TIME and WIDE accept the year 0000, which LEADING and EXTENDED refuse.
    struct Case {
        FormSet set;
        const char* text;
        const char* expected;  // shown() of the reading
    };
    // Some texts show what a set ignores rather than refuses. LEADING reads "+0200", "z" and "
    // trailing" as no offset, yet refuses "+02:00 and more". EXTENDED takes any one character
    // after the date as the separator, so "2025-06-20+05:00" has the time 05:00 and no offset.
    // WIDE reads that same text as midnight at +05:00.
    const std::vector<Case> cases = {
        // A full date-time at the start of a text; what follows the time or a "Z" is ignored.
        {LEADING, "2025-06-20T10:15:30.123Z", "2025-06-20T10:15:30.123000+00:00"},
        {LEADING, "2025-06-20T10:15:30.123456Z", "2025-06-20T10:15:30.123456+00:00"},
        {LEADING, "2025-06-20T10:15:30Z", "2025-06-20T10:15:30+00:00"},
        {LEADING, "2025-06-20T10:15:30+02:00", "2025-06-20T10:15:30+02:00"},
        {LEADING, "2025-06-20T10:15:30-05:30", "2025-06-20T10:15:30-05:30"},
        {LEADING, "2025-06-20T10:15:30", "2025-06-20T10:15:30"},
        {LEADING, "2025-06-20T10:15:30.1234Z", "refused"},
        {LEADING, "2025-06-20T10:15:30.12Z", "refused"},
        {LEADING, "2025-06-20T10:15:30+0200", "2025-06-20T10:15:30"},
        {LEADING, "2025-06-20T10:15:30+02:0", "2025-06-20T10:15:30"},
        {LEADING, "2025-06-20T10:15:30z", "2025-06-20T10:15:30"},
        {LEADING, "2025-06-20T10:15:30.Z", "2025-06-20T10:15:30"},
        {LEADING, "2025-06-20T10:15:30 trailing", "2025-06-20T10:15:30"},
        {LEADING, "2025-06-20T10:15:30Z and more", "2025-06-20T10:15:30+00:00"},
        {LEADING, "2025-06-20T10:15:30+02:00 and more", "refused"},
        {LEADING, "2025-06-20T10:15:30+02:00:00", "refused"},
        {LEADING, "2025-06-20T10:15:30+25:00", "refused"},
        {LEADING, "2025-06-20T25:15:30Z", "refused"},
        {LEADING, "2025-02-30T10:15:30Z", "refused"},
        {LEADING, "0000-01-01T00:00:00Z", "refused"},
        {LEADING, "2025-06-20T10:15Z", "refused"},
        {LEADING, "2025-06-20t10:15:30Z", "refused"},
        {LEADING, "2025-06-20 10:15:30", "refused"},
        {LEADING, "2025-06-20", "refused"},
        {LEADING, "", "refused"},

        // Date alone or with any one separator; hours, minutes or seconds; offsets with seconds.
        {EXTENDED, "2025-06-20T12:34:56.789Z", "2025-06-20T12:34:56.789000+00:00"},
        {EXTENDED, "2025-06-20T12:34:56.789123Z", "2025-06-20T12:34:56.789123+00:00"},
        {EXTENDED, "2025-06-20T12:34:56+02:00", "2025-06-20T12:34:56+02:00"},
        {EXTENDED, "2025-06-20T12:34:56-03:30:15", "2025-06-20T12:34:56-03:30:15"},
        {EXTENDED, "2025-06-20T12:34:56+01:00:00.500000", "2025-06-20T12:34:56+01:00:00.500000"},
        {EXTENDED, "2025-06-20T12:34:56+01:00:00.5", "refused"},
        {EXTENDED, "2025-06-20 12:34", "2025-06-20T12:34:00"},
        {EXTENDED, "2025-06-20x12", "2025-06-20T12:00:00"},
        {EXTENDED, "2025-06-20T12Z", "2025-06-20T12:00:00+00:00"},
        {EXTENDED, "2025-06-20", "2025-06-20T00:00:00"},
        {EXTENDED, "2025-06-20Z", "2025-06-20T00:00:00+00:00"},
        // Any one character separates, so a sign right after the date begins the time.
        {EXTENDED, "2025-06-20+05:00", "2025-06-20T05:00:00"},
        {EXTENDED, "2025-06-20T12:34:56.78", "refused"},
        {EXTENDED, "2025-06-20T12:34:56.78Z", "refused"},
        {EXTENDED, "2025-06-20T12.5", "refused"},
        {EXTENDED, "2025-06-20T12:34:56+0200", "refused"},
        {EXTENDED, "2025-06-20T12:34:56z", "refused"},
        {EXTENDED, "2025-06-20T24:00:00Z", "refused"},
        {EXTENDED, "2025-02-29T10:00:00Z", "refused"},
        {EXTENDED, "2024-02-29T10:00:00Z", "2024-02-29T10:00:00+00:00"},
        {EXTENDED, "0000-01-01T00:00:00Z", "refused"},
        {EXTENDED, "2025-06-20T12:34:56.789Z trailing", "refused"},
        {EXTENDED, "2025-6-2T1:2:3", "refused"},
        {EXTENDED, "not a time", "refused"},

        // One- or two-digit fields, a fraction of 1 to 6 digits, no zone.
        {SHORT_FIELDS, "2025-06-20T12:34:56.78", "2025-06-20T12:34:56.780000"},
        {SHORT_FIELDS, "2025-6-2T1:2:3", "2025-06-02T01:02:03"},
        {SHORT_FIELDS, "2025-06-20T12:34:56.1234567", "refused"},
        {SHORT_FIELDS, "2025-06-20T12:34:56Z", "refused"},
        {SHORT_FIELDS, "2025-06-20T12:34:56+00:00", "refused"},
        {SHORT_FIELDS, "2025-06-20T12:34", "refused"},
        {SHORT_FIELDS, "2025-06-20 12:34:56", "refused"},

        // What a store writes back; no "Z".
        {STORED, "2025-06-20T10:00:00+00:00", "2025-06-20T10:00:00+00:00"},
        {STORED, "2025-06-20T10:00:00.123456+00:00", "2025-06-20T10:00:00.123456+00:00"},
        {STORED, "2025-06-20T10:00:00.123-01:00", "2025-06-20T10:00:00.123000-01:00"},
        {STORED, "2025-06-20T10:00:00+02:00:30", "2025-06-20T10:00:00+02:00:30"},
        {STORED, "2025-06-20T10:00:00", "2025-06-20T10:00:00"},
        {STORED, "2025-06-20 10", "2025-06-20T10:00:00"},
        {STORED, "2025-06-20", "2025-06-20T00:00:00"},
        {STORED, "0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00+00:00"},
        {STORED, "2025-06-20T10:00:00Z", "refused"},
        {STORED, "2025-06-20T10:00:00.12+00:00", "refused"},
        {STORED, "2025-06-20T10.123", "refused"},
        {STORED, "2025-06-20T10:00:00+0000", "refused"},
        {STORED, "2025-06-20T10:00:00+00:00:00.000000", "refused"},
        {STORED, "2025-06-20T10:00:00+00:00 ", "refused"},
        {STORED, "2025-13-01", "refused"},

        // "T" or a blank, at least minutes, any fraction, "Z"/"z", "+HHMM", offset seconds.
        {RESET_TIME, "2025-01-15T15:00:00+00:00", "2025-01-15T15:00:00+00:00"},
        {RESET_TIME, "2025-01-15T15:00:00.999999+00:00", "2025-01-15T15:00:00.999999+00:00"},
        {RESET_TIME, "2025-01-15T15:00:00.1234567Z", "2025-01-15T15:00:00.123456+00:00"},
        {RESET_TIME, "2025-01-15T15:00:00,5Z", "2025-01-15T15:00:00.500000+00:00"},
        {RESET_TIME, "2025-01-15T15:00:00z", "2025-01-15T15:00:00+00:00"},
        {RESET_TIME, "2025-01-15T10:00:00-0500", "2025-01-15T10:00:00-05:00"},
        {RESET_TIME, "2025-01-15T10:00:00+01:00:30", "2025-01-15T10:00:00+01:00:30"},
        {RESET_TIME, "2025-01-15 15:00:00", "2025-01-15T15:00:00"},
        {RESET_TIME, "2025-01-15T15:00", "2025-01-15T15:00:00"},
        {RESET_TIME, "2025-01-15", "2025-01-15T00:00:00"},
        {RESET_TIME, "0000-01-01T00:00Z", "0000-01-01T00:00:00+00:00"},
        {RESET_TIME, "2025-01-15T15:00.5Z", "refused"},
        {RESET_TIME, "2025-01-15T15", "refused"},
        {RESET_TIME, "2025-01-15Z", "refused"},
        {RESET_TIME, "2025-01-15t15:00:00Z", "refused"},
        {RESET_TIME, "2025-01-15T15:00:00+01", "refused"},
        {RESET_TIME, "2025-01-15T15:00:00+0100:30", "refused"},
        {RESET_TIME, "2025-01-15T15:00:00.Z", "refused"},
        {RESET_TIME, "2025-01-15T15:00:60Z", "refused"},
        {RESET_TIME, "2025-01-15T15:00:00+00:00junk", "refused"},
        {RESET_TIME, "2025-02-30T00:00:00+00:00", "refused"},
        {RESET_TIME, "2025-01-15T25:00:00+00:00", "refused"},

        // As RESET_TIME, with "t", a zone right after a date, a leap second and "+HH".
        {WIDE, "2025-01-15T15:00:00Z", "2025-01-15T15:00:00+00:00"},
        {WIDE, "2025-01-15t15:00:00z", "2025-01-15T15:00:00+00:00"},
        {WIDE, "2025-01-15 10:00:00-0500", "2025-01-15T10:00:00-05:00"},
        {WIDE, "2025-01-15T15:00:00.999999", "2025-01-15T15:00:00.999999"},
        {WIDE, "2025-01-15T16:00+01", "2025-01-15T16:00:00+01:00"},
        {WIDE, "2025-01-15T14:59:60Z", "2025-01-15T15:00:00+00:00"},
        {WIDE, "2025-01-15+05:00", "2025-01-15T00:00:00+05:00"},
        {WIDE, "2025-01-15Z", "2025-01-15T00:00:00+00:00"},
        {WIDE, "2025-01-15", "2025-01-15T00:00:00"},
        {WIDE, "2025-01-15T15:00:00+01:", "refused"},
        {WIDE, "2025-01-15T15:00:00+01:00:30", "refused"},
        {WIDE, "2025-01-15T15:00:00Zjunk", "refused"},
        {WIDE, "2025-01-15T", "refused"},
        {WIDE, "2025-01-15T14:60:00Z", "refused"},
        {WIDE, "2025-02-30T00:00:00Z", "refused"},
        {WIDE, "tomorrow", "refused"},

        // A date with "T" or a blank and at least minutes; "Z" or "+HH:MM".
        {DATE_TIME, "2025-03-14T16:05:00+00:00", "2025-03-14T16:05:00+00:00"},
        {DATE_TIME, "2025-03-14T16:05:00.123Z", "2025-03-14T16:05:00.123000+00:00"},
        {DATE_TIME, "2025-03-14T11:05:00-05:00", "2025-03-14T11:05:00-05:00"},
        {DATE_TIME, "2025-03-14 16:05", "2025-03-14T16:05:00"},
        {DATE_TIME, "2025-03-14T16:05Z", "2025-03-14T16:05:00+00:00"},
        {DATE_TIME, "2025-03-14", "refused"},
        {DATE_TIME, "2025-03-14T16", "refused"},
        {DATE_TIME, "2025-03-14T16:05:00.1234Z", "refused"},
        {DATE_TIME, "2025-03-14T16:05:00.1Z", "refused"},
        {DATE_TIME, "2025-03-14T24:05:00Z", "refused"},
        {DATE_TIME, "2025-03-14T16:05:00+00:00 and more", "refused"},
        {DATE_TIME, "2025-03-14T16:05:00ZZ", "refused"},
        {DATE_TIME, "2025-03-14T16:05:00z", "refused"},
        {DATE_TIME, "2025-03-14T16:05:00+0100", "refused"},
        {DATE_TIME, "soon", "refused"},
    };
    // Each text is read with its own set and compared as shown() renders it. One string therefore
    // covers the wall time, whether an offset was read, and the offset's exact value.
    for (const Case& c : cases) {
        // The set's name and the quoted text identify a failing case, since the same text appears
        // under several sets.
        EXPECT_EQ(shown(read_iso8601(c.text, *c.set.forms)), c.expected)
            << c.set.name << " \"" << c.text << "\"";
    }
}

// instant() subtracts the offset from the wall time to get UTC microseconds and keeps the offset
// in seconds. For "14:00:00+02:00" that is 12:00 UTC on the same day with offset 7200.
TEST(ReadIso8601, TheMomentOfAReading) {
    struct Case {
        const char* text;
        std::int64_t utc_us;
        std::int32_t offset_s;
    };
    const Case cases[] = {
        {"2025-06-20T12:00:00Z", 1'750'420'800'000'000, 0},
        {"2025-06-20T14:00:00+02:00", 1'750'420'800'000'000, 7200},
        {"2025-06-20T12:00:00", 1'750'420'800'000'000, 0},  // no offset: UTC
        // An offset with a fraction moves the moment exactly; the offset shown is cut to
        // whole seconds.
        {"2025-06-20T13:00:00.500000+01:00:00.500000", 1'750'420'800'000'000, 3600},
        {"1969-12-31T23:59:59.250Z", -750'000, 0},
    };
    // Every text here is read with EXTENDED, which accepts offsets with seconds and a fraction.
    for (const Case& c : cases) {
        const auto reading = read_iso8601(c.text, iso_forms::EXTENDED);
        ASSERT_TRUE(reading) << c.text;
        // The fractional case moves 13:00:00.5 back by 1:00:00.5 to exactly 12:00 UTC, while
        // offset_s keeps only the whole 3600 seconds. The 1969 case is 0.75 s before the epoch, so
        // -750'000.
        const Instant moment = reading->instant();
        EXPECT_EQ(moment.utc_us, c.utc_us) << c.text;
        EXPECT_EQ(moment.offset_s, c.offset_s) << c.text;
    }
}

// write_iso8601 prints the wall time exactly as given and appends the offset without shifting it.
// So 1'700'000'000'000'000 with -05:30 still reads 22:13:20, unlike to_iso of an Instant.
TEST(WriteIso8601, SixFractionDigitsOnlyWhenNotZeroAndTheOffsetWhenGiven) {
    using std::chrono::microseconds;
    struct Case {
        std::int64_t wall_us;
        std::optional<std::int32_t> offset_s;
        const char* text;
    };
    // The fraction appears only when the microseconds are not zero, and then it has six digits
    // (123'000 us gives ".123000"). Offset seconds appear only when the offset is not whole
    // minutes, so 3630 s gives "+01:00:30". nullopt leaves the offset out.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1'700'000'000'000'000, 0, "2023-11-14T22:13:20+00:00"},
        {1'700'000'000'123'000, 0, "2023-11-14T22:13:20.123000+00:00"},
        {1'700'000'000'000'001, 3600, "2023-11-14T22:13:20.000001+01:00"},
        {1'700'000'000'000'000, -(5 * 3600 + 30 * 60), "2023-11-14T22:13:20-05:30"},
        {1'700'000'000'000'000, 3600 + 30, "2023-11-14T22:13:20+01:00:30"},
        {-1'000'000, 0, "1969-12-31T23:59:59+00:00"},
        {1'709'164'800'000'000, std::nullopt, "2024-02-29T00:00:00"},
        {1'709'164'800'999'999, std::nullopt, "2024-02-29T00:00:00.999999"},
    };
    for (const Case& c : cases) {
        // The count is taken as microseconds of local time since 1970-01-01T00:00:00, so
        // -1'000'000 is the last second of 1969.
        EXPECT_EQ(write_iso8601(LocalMicros{microseconds{c.wall_us}}, c.offset_s), c.text);
    }
}

// Reads each text with RESET_TIME, writes it back with the offset cut to whole seconds, and reads
// the result with STORED. The offsets used are whole seconds, because instant().offset_s would
// drop any fraction.
TEST(WriteIso8601, WhatItWritesReadsBackTheSame) {
    for (const char* text : {"2025-06-20T10:15:30+00:00", "2025-06-20T10:15:30.000001-09:30",
                             "2025-06-20T10:15:30.5+02:00"}) {
        const auto reading = read_iso8601(text, iso_forms::RESET_TIME);
        ASSERT_TRUE(reading) << text;
        // The writer gives six fraction digits, so ".5" comes back as ".500000", a form STORED
        // accepts although it refuses ".12".
        const auto again = read_iso8601(write_iso8601(reading->wall, reading->instant().offset_s),
                                        iso_forms::STORED);
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(again->instant(), reading->instant()) << text;
        // Instants compare by moment alone and ignore offsets, so offset_us is compared
        // separately.
        EXPECT_EQ(again->offset_us, reading->offset_us) << text;
    }
}

}  // namespace
}  // namespace tallyhawk::utils
