#include "tallyhawk/utils/instant.h"

#include <gtest/gtest.h>

namespace tallyhawk::utils {
namespace {

// The text form itself is the writer's (iso8601_test); here: the wall time in the instant's
// own offset.
TEST(Instant, IsoTextShowsTheMomentInItsOwnOffset) {
    struct Case {
        std::int64_t utc_us;
        std::int32_t offset_s;
        const char* text;
    };
    const Case cases[] = {
        {1'700'000'000'000'000, 0, "2023-11-14T22:13:20+00:00"},
        {1'700'000'000'000'001, 3600, "2023-11-14T23:13:20.000001+01:00"},
        {1'700'000'000'000'000, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_iso(Instant{c.utc_us, c.offset_s}), c.text);
    }
}

TEST(Instant, ComparesMomentsNotOffsets) {
    EXPECT_EQ((Instant{5, 0}), (Instant{5, 7200}));
    EXPECT_LT((Instant{4, 7200}), (Instant{5, 0}));
    EXPECT_EQ(Instant::from_epoch_seconds(1.5).utc_us, 1'500'000);
    EXPECT_EQ((Instant{1'999'999, 0}).epoch_seconds(), 1);
}

}  // namespace
}  // namespace tallyhawk::utils
