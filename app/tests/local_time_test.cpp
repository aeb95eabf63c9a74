/*
 * Checks that local_time turns snapshot timestamps into "MM-DD HH:MM" text in the zone named by
 * TZ, returning null for anything it cannot read, and that local_clock shows a refresh instant as
 * "HH:MM:SS" in that zone. Every case sets TZ itself, so the results do not depend on the zone of
 * the machine running the tests.
 */
#include "local_time.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_home.h"

namespace tallyhawk::app {
namespace {

using testing::ScopedEnv;
using utils::Json;

// 2025-03-14 16:05:42 UTC
constexpr std::chrono::sys_seconds REFRESHED_AT{std::chrono::seconds{1741968342}};

TEST(LocalTime, ConvertsSnapshotTimesToTheMachineZone) {
    struct Case {
        const char* zone;
        Json value;
        Json expected;
    };
    // Worked cases: "11:05:00-05:00" is 16:05 UTC, and Warsaw in March is UTC+1, so 17:05; 23:30
    // UTC on 07-01 is 01:30 on 07-02 under Warsaw summer time (UTC+2); New York in January is
    // UTC-5, so 03:00Z falls back to the previous day, 12-31 22:00. Seconds and fractions are cut
    // off, not rounded: 16:05:59.123456 still gives 17:05.
    const std::vector<Case> cases = {
        {"Europe/Warsaw", "2025-03-14T16:05:00+00:00", "03-14 17:05"},
        {"Europe/Warsaw", "2025-03-14T16:05:00Z", "03-14 17:05"},
        {"Europe/Warsaw", "2025-03-14T16:05:00.123Z", "03-14 17:05"},
        {"Europe/Warsaw", "2025-03-14T16:05:59.123456+00:00", "03-14 17:05"},
        {"Europe/Warsaw", "2025-03-14T11:05:00-05:00", "03-14 17:05"},
        {"Europe/Warsaw", "2025-07-01T23:30:00+00:00", "07-02 01:30"},  // summer time, next day
        {"America/New_York", "2025-01-01T03:00:00Z", "12-31 22:00"},
        {"UTC", "2025-03-14T16:05:00+02:00", "03-14 14:05"},
        // Without an offset the time is already local.
        {"Europe/Warsaw", "2025-03-14T16:05:00", "03-14 16:05"},
        {"America/New_York", "2025-03-14 16:05", "03-14 16:05"},
        // Not readable (the forms themselves are tested with the reader): null.
        {"Europe/Warsaw", "", nullptr},
        {"Europe/Warsaw", "soon", nullptr},
        {"Europe/Warsaw", "2025-03-14", nullptr},
        {"Europe/Warsaw", nullptr, nullptr},
        {"Europe/Warsaw", 1741968300, nullptr},
    };
    for (const auto& c : cases) {
        // Names the zone and input so that a failure inside the loop shows which case it was.
        SCOPED_TRACE(std::string(c.zone) + " " + c.value.dump());
        // The variable lives only for this loop pass, so each case sets TZ again before its call.
        ScopedEnv tz("TZ", c.zone);
        EXPECT_EQ(local_time(c.value), c.expected);
    }
}

// The second ScopedEnv changes TZ after local_clock has already run once, so the expected
// "16:05:42" holds only if the zone is read at each call and not cached.
TEST(LocalClock, ShowsTheRefreshTimeInTheMachineZone) {
    ScopedEnv tz("TZ", "Europe/Warsaw");
    EXPECT_EQ(local_clock(REFRESHED_AT), "17:05:42");
    ScopedEnv utc("TZ", "UTC");
    EXPECT_EQ(local_clock(REFRESHED_AT), "16:05:42");
}

}  // namespace
}  // namespace tallyhawk::app
