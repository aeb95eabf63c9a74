/*
 * Checks the zone-less wall-clock helpers. The formatter prints a six-digit fraction only when the
 * microseconds are nonzero. The parser accepts an ISO date or date-time, discards any offset, and
 * refuses other layouts, impossible dates and empty text.
 */
#include "tallyhawk/utils/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tallyhawk::utils {
namespace {

// Builds a WallClockTime from calendar fields as local days plus hours, minutes, seconds and
// optional microseconds.
WallClockTime wall(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    using namespace std::chrono;
    return WallClockTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch()} + hours{h} +
           minutes{mi} + seconds{s} + microseconds{us};
}

TEST(WallClock, FractionOnlyWhenNotZero) {
    EXPECT_EQ(format_wall_clock_iso(wall(2024, 2, 29, 0, 0, 0)), "2024-02-29T00:00:00");
    // The fraction is zero-padded to six digits: 250 µs prints as .000250.
    EXPECT_EQ(format_wall_clock_iso(wall(2024, 2, 29, 0, 0, 0, 250)), "2024-02-29T00:00:00.000250");
    EXPECT_EQ(format_wall_clock_iso(wall(2024, 2, 29, 0, 0, 0, 999999)),
              "2024-02-29T00:00:00.999999");
}

TEST(WallClock, ParsesOnlyIsoDateTimes) {
    EXPECT_EQ(parse_wall_clock_iso("2025-01-15T09:30:00"), wall(2025, 1, 15, 9, 30, 0));
    // The +05:00 offset is dropped rather than applied, so the result equals the plain 09:30.
    EXPECT_EQ(parse_wall_clock_iso("2025-01-15T09:30:00+05:00"), wall(2025, 1, 15, 9, 30, 0));
    EXPECT_EQ(parse_wall_clock_iso("2025-01-15"), wall(2025, 1, 15, 0, 0, 0));
    EXPECT_FALSE(parse_wall_clock_iso("15/01/2025 09:30:00"));
    EXPECT_FALSE(parse_wall_clock_iso("2025-13-40T00:00:00"));
    EXPECT_FALSE(parse_wall_clock_iso(""));
}

}  // namespace
}  // namespace tallyhawk::utils
