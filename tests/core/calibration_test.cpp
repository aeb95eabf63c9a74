/*
 * Tests budget calibration. UsageTimeline sums logged usage over a closed span of epoch seconds,
 * and usable_sample screens captured percentages. calibrate turns each usable sample's percentage
 * and its own window's usage into an implied budget, then keeps the measure (cost or tokens) and
 * the median budget the samples agree on. calibrated_percentage rates fresh usage against that
 * budget. Synthetic histories are built from the very percentages a known budget would show, so
 * each test can check that calibration recovers the budget it started from.
 */
#include "tallyhawk/core/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tallyhawk::core {
namespace {

constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;
// 2025-01-15T12:00:00Z
constexpr std::int64_t NOW = 1736942400;

// Builds one logged request at a whole epoch second, held in microseconds with a zero offset. The
// cache counts default to zero, so most cases only set input, output and cost.
UsageEntry entry(std::int64_t epoch, std::int64_t input, std::int64_t output, double cost,
                 std::int64_t cache_creation = 0, std::int64_t cache_read = 0) {
    UsageEntry e;
    e.timestamp = utils::Instant{epoch * 1'000'000, 0};
    e.input_tokens = input;
    e.output_tokens = output;
    e.cache_creation_tokens = cache_creation;
    e.cache_read_tokens = cache_read;
    e.cost_usd = cost;
    return e;
}

// Five-hour windows ending every six hours before NOW, each with requests whose price per
// token differs from window to window (as a changing model mix does), and two captures per
// window whose percentages are the usage so far divided by `budget` in `measure`.
struct History {
    std::vector<UsageEntry> entries;
    std::vector<LimitSample> samples;
};

History history_made_with(CalibrationMeasure measure, double budget, int windows = 6) {
    History h;
    for (int w = 0; w < windows; ++w) {
        // With the default six windows, the first reset is NOW - 34 h and the last is NOW - 4 h.
        // So every window and capture lies in the past, and resets sit six hours apart.
        const std::int64_t reset = NOW - (windows - w) * 6 * HOUR + 2 * HOUR;
        const std::int64_t start = reset - FIVE_HOUR_SECONDS;
        // Windows cycle through 1.0, 1.25 and 1.5 times 1e-5 USD per token, so cost and tokens are
        // not proportional across windows. Only the measure used to make the percentages yields
        // one consistent budget.
        const double price = 0.00001 * (1.0 + 0.25 * (w % 3));  // USD per token, per window
        for (int r = 0; r < 8; ++r) {
            // Input, output and cache creation take a half and two quarters of `tokens`, which is
            // a multiple of 4, so the counted tokens equal `tokens` exactly. The 999999 cache
            // reads are left out by the timeline.
            const std::int64_t tokens = 20000 + 5000 * r;
            h.entries.push_back(entry(start + 600 + r * 1800, tokens / 2, tokens / 4,
                                      price * static_cast<double>(tokens), tokens / 4, 999999));
        }
        // Rebuilt each window from every entry pushed so far, so it includes this window's
        // requests.
        const UsageTimeline timeline(h.entries);
        // Requests land at start + 600 s and then every 1800 s, so the 2 h capture sees the first
        // four (110,000 tokens) and the 4 h capture all eight (300,000). With a cost budget of 6
        // in window 0 that is 1.1 USD, 18.33 %, then 3.0 USD, 50 %, inside the 10 to 100 % band
        // usable_sample accepts.
        for (const std::int64_t captured : {start + 2 * HOUR, start + 4 * HOUR}) {
            const double used = timeline.between(start, captured).of(measure);
            h.samples.push_back(LimitSample{captured, 100.0 * used / budget, reset});
        }
    }
    return h;
}

TEST(UsageTimeline, CountsEntriesInsideTheClosedSpanWithoutCacheReads) {
    const std::vector<UsageEntry> entries = {entry(100, 1, 2, 0.5, 3, 1000),
                                             entry(200, 10, 20, 1.0, 30, 1000),
                                             entry(300, 100, 200, 2.0, 300, 1000)};
    const UsageTimeline timeline(entries);
    struct Case {
        std::int64_t from, to;
        double cost;
        std::int64_t tokens;
    };
    // Tokens add input, output and cache creation but not cache reads, so 6 + 60 + 600 = 666 and
    // 0.5 + 1.0 + 2.0 = 3.5 USD. Both ends are inclusive: 101..300 drops the first entry, 100..299
    // drops the last, and 200..200 keeps the single one. A reversed span is empty.
    const Case cases[] = {{100, 300, 3.5, 666}, {101, 300, 3.0, 660}, {100, 299, 1.5, 66},
                          {200, 200, 1.0, 60},  {301, 400, 0.0, 0},   {300, 100, 0.0, 0}};
    for (const Case& c : cases) {
        const WindowUsage usage = timeline.between(c.from, c.to);
        EXPECT_DOUBLE_EQ(usage.cost_usd, c.cost) << c.from << ".." << c.to;
        EXPECT_EQ(usage.tokens, c.tokens) << c.from << ".." << c.to;
    }
    // An entry late in the last second of the span still counts.
    UsageEntry late = entry(400, 1, 0, 0.0);
    // Moves the entry to 400.999999 s; between(0, 400) still counts it, so the span reaches to the
    // end of its last second.
    late.timestamp.utc_us += 999'999;
    EXPECT_EQ(UsageTimeline({late}).between(0, 400).tokens, 1);
}

TEST(UsableSample, OnlyPlausibleReadingsCount) {
    const std::int64_t window = FIVE_HOUR_SECONDS;
    struct Case {
        const char* name;
        LimitSample sample;
        bool usable;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases show the rules: a percentage from 10 to 100 inclusive and not NaN, a capture no
    // later than now, and a reset after the capture but no more than one window after it. The
    // reset must be no more than 30 days before now, and zero or negative epochs are refused.
    const Case cases[] = {
        {"typical", {NOW - HOUR, 42.0, NOW + HOUR}, true},
        {"exactly 10 %", {NOW - HOUR, 10.0, NOW + HOUR}, true},
        {"exactly 100 %", {NOW - HOUR, 100.0, NOW + HOUR}, true},
        {"below 10 %", {NOW - HOUR, 9.99, NOW + HOUR}, false},
        {"above 100 %", {NOW - HOUR, 100.5, NOW + HOUR}, false},
        {"negative", {NOW - HOUR, -20.0, NOW + HOUR}, false},
        {"not a number", {NOW - HOUR, nan, NOW + HOUR}, false},
        {"captured after now", {NOW + 60, 42.0, NOW + HOUR}, false},
        {"window already reset at capture", {NOW - HOUR, 42.0, NOW - HOUR}, false},
        {"reset further than one window after capture", {NOW - HOUR, 42.0, NOW + 5 * HOUR}, false},
        {"reset 30 days ago", {NOW - 30 * DAY - HOUR, 42.0, NOW - 30 * DAY}, true},
        {"reset more than 30 days ago", {NOW - 30 * DAY - HOUR, 42.0, NOW - 30 * DAY - 1}, false},
        {"negative epochs", {-7200, 42.0, -3600}, false},
        {"zero epoch", {0, 42.0, 3600}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usable_sample(c.sample, window, NOW), c.usable) << c.name;
    }
}

TEST(Calibrate, PicksTheMeasureTheHistoryWasMadeWith) {
    struct Case {
        CalibrationMeasure measure;
        double budget;
    };
    // The budgets keep every generated percentage between 10 and 100. A cost budget of 6 against
    // the dearest window's 4.5 USD gives at most 75 %.
    const Case cases[] = {{CalibrationMeasure::cost, 6.0}, {CalibrationMeasure::tokens, 400000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.measure)));
        const History h = history_made_with(c.measure, c.budget);
        const auto calibration =
            calibrate(h.samples, UsageTimeline(h.entries), FIVE_HOUR_SECONDS, NOW);
        ASSERT_TRUE(calibration.has_value());
        EXPECT_EQ(calibration->measure, c.measure);
        EXPECT_NEAR(calibration->budget, c.budget, c.budget * 1e-9);
        EXPECT_EQ(calibration->samples, h.samples.size());
        // In the generating measure every sample implies exactly the budget, so the spread is
        // zero. In the other measure the per-window price makes the implied budgets disagree.
        EXPECT_NEAR(calibration->spread, 0.0, 1e-9);
        EXPECT_EQ(calibration->newest_sample_epoch, h.samples.back().captured_at_epoch);
        // implied holds one value per usable sample, and all twelve generated samples pass
        // usable_sample.
        EXPECT_EQ(calibration->implied.size(), h.samples.size());
    }
}

TEST(Calibrate, CountsEachSampleWithinItsOwnWindow) {
    // Heavy use in an old window, light use in the current one: a sample measured against
    // any window but its own would imply a very different budget.
    std::vector<UsageEntry> entries = {entry(NOW - 20 * HOUR, 900000, 0, 90.0),
                                       entry(NOW - 2 * HOUR, 100000, 0, 10.0),
                                       entry(NOW - HOUR, 100000, 0, 10.0)};
    const std::int64_t old_reset = NOW - 16 * HOUR;
    const std::int64_t reset = NOW + 2 * HOUR;
    // The old window holds only the 90 USD entry, and the current one starts at NOW - 3 h. Each
    // sample implies 100: 90 USD at 90 %, then 10 USD at 10 % and 20 USD at 20 %. Counting the
    // whole log, the last sample would see 110 USD and imply 550.
    const std::vector<LimitSample> samples = {{old_reset - HOUR, 90.0, old_reset},
                                              {old_reset - 30, 90.0, old_reset},
                                              {NOW - 2 * HOUR + 60, 10.0, reset},
                                              {NOW - 30, 20.0, reset}};
    const UsageTimeline timeline(entries);
    const auto calibration = calibrate(samples, timeline, FIVE_HOUR_SECONDS, NOW);
    ASSERT_TRUE(calibration.has_value());
    EXPECT_DOUBLE_EQ(calibration->budget, 100.0);
    EXPECT_NEAR(calibration->spread, 0.0, 1e-12);
    // The current window's usage against the learned budget.
    EXPECT_DOUBLE_EQ(
        calibrated_percentage(*calibration, timeline.between(reset - FIVE_HOUR_SECONDS, NOW)),
        20.0);
}

TEST(Calibrate, FollowsMoreRequestsWithinHalfAPoint) {
    const double budget = 6.0;
    History h = history_made_with(CalibrationMeasure::cost, budget);
    const auto calibration = calibrate(h.samples, UsageTimeline(h.entries), FIVE_HOUR_SECONDS, NOW);
    ASSERT_TRUE(calibration.has_value());
    // The new requests fall in the last hour, after every generated window, so the span from start
    // holds only them.
    const std::int64_t start = NOW - HOUR;
    double cost = 0.0;
    // Each request has 2000 tokens but costs 0.05 to 0.11 USD, so only a cost budget tracks the
    // true share. After all 30 requests the cost is 2.35 USD, which is 39.17 % of 6.
    for (int r = 0; r < 30; ++r) {
        const double request_cost = 0.05 + 0.01 * (r % 7);
        h.entries.push_back(entry(start + 60 * r, 1000, 1000, request_cost));
        cost += request_cost;
        // Rebuilt after each push so the newest request is counted.
        const double shown =
            calibrated_percentage(*calibration, UsageTimeline(h.entries).between(start, NOW));
        EXPECT_NEAR(shown, 100.0 * cost / budget, 0.5) << r;
    }
}

TEST(Calibrate, TheBudgetIsTheMedianOfTheTwentyMostRecentSamples) {
    // An older budget of 6 in the first 4 windows (8 samples), then 8 in the next 10
    // (20 samples): only the newer ones count for the budget.
    History older = history_made_with(CalibrationMeasure::cost, 6.0, 14);
    const History newer = history_made_with(CalibrationMeasure::cost, 8.0, 14);
    for (std::size_t i = 8; i < older.samples.size(); ++i) {
        older.samples[i] = newer.samples[i];
    }
    const auto calibration =
        calibrate(older.samples, UsageTimeline(older.entries), FIVE_HOUR_SECONDS, NOW);
    ASSERT_TRUE(calibration.has_value());
    EXPECT_NEAR(calibration->budget, 8.0, 1e-9);
    // All 28 samples count as usable even though only the newest 20 set the budget.
    EXPECT_EQ(calibration->samples, 28u);
}

TEST(Calibrate, FewerThanThreeGoodSamplesGiveNone) {
    const History h = history_made_with(CalibrationMeasure::cost, 6.0, 1);
    std::vector<LimitSample> samples = h.samples;  // two good samples
    ASSERT_EQ(samples.size(), 2u);
    const LimitSample good = samples.front();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each added sample fails a different rule of usable_sample: below 10 %, above 100 %, NaN,
    // reset before capture, reset 30 days after capture, and negative epochs.
    samples.push_back({good.captured_at_epoch, 5.0, good.resets_at_epoch});
    samples.push_back({good.captured_at_epoch, 250.0, good.resets_at_epoch});
    samples.push_back({good.captured_at_epoch, nan, good.resets_at_epoch});
    samples.push_back({good.captured_at_epoch, 50.0, good.captured_at_epoch - 1});
    samples.push_back({good.captured_at_epoch, 50.0, good.captured_at_epoch + 30 * DAY});
    samples.push_back({-good.captured_at_epoch, 50.0, -good.captured_at_epoch + HOUR});
    samples.push_back({NOW - HOUR, 50.0, NOW + HOUR});  // no usage logged in that window
    const UsageTimeline timeline(h.entries);
    EXPECT_FALSE(calibrate(samples, timeline, FIVE_HOUR_SECONDS, NOW).has_value());
    // Only the two good samples yield an implied budget. The sample at NOW - 1 h is plausible, but
    // its window has no logged usage.
    EXPECT_EQ(implied_budgets(samples, timeline, FIVE_HOUR_SECONDS, NOW).size(), 2u);
    // A duplicate of a good sample is counted again, which makes three, enough for a calibration.
    samples.push_back(good);
    EXPECT_TRUE(calibrate(samples, timeline, FIVE_HOUR_SECONDS, NOW).has_value());
}

TEST(Median, OddEvenAndEmpty) {
    // An empty list gives 0, an even count averages the two middle values (2 and 3 give 2.5), and
    // the input need not be sorted.
    EXPECT_EQ(median({}), 0.0);
    EXPECT_EQ(median({3.0}), 3.0);
    EXPECT_EQ(median({5.0, 1.0, 3.0}), 3.0);
    EXPECT_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
}

}  // namespace
}  // namespace tallyhawk::core
