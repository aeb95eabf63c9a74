#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tallyhawk/core/models.h"

// Budgets learned from official percentages: a capture that says "p % used" at a moment when
// the local logs show usage u since the window began implies a budget of u / p. Pure
// functions over samples, entries and "now"; reading the history and the logs is the
// caller's business.

namespace tallyhawk::core {

inline constexpr std::int64_t FIVE_HOUR_SECONDS = 5 * 3600;
inline constexpr std::int64_t SEVEN_DAY_SECONDS = 7 * 86400;
// Only samples at least this far into the window: small percentages are mostly rounding.
inline constexpr double MIN_SAMPLE_PERCENTAGE = 10.0;
// Only windows that reset at most this long ago.
inline constexpr std::int64_t CALIBRATION_HORIZON_SECONDS = 30 * 86400;
inline constexpr std::size_t MIN_CALIBRATION_SAMPLES = 3;
// The budget is the median of this many of the most recent samples.
inline constexpr std::size_t RECENT_CALIBRATION_SAMPLES = 20;

// What is counted against a budget.
enum class CalibrationMeasure { cost, tokens };
std::string_view to_string(CalibrationMeasure measure);  // "cost" or "tokens"

// One official reading of a window: the share used at a capture time, and when the window
// resets.
struct LimitSample {
    std::int64_t captured_at_epoch = 0;
    double used_percentage = 0.0;
    std::int64_t resets_at_epoch = 0;
    friend bool operator==(const LimitSample&, const LimitSample&) = default;
};

// Local usage over a span: cost at API prices and tokens (input + output + cache creation;
// cache reads are left out).
struct WindowUsage {
    double cost_usd = 0.0;
    std::int64_t tokens = 0;

    double of(CalibrationMeasure measure) const;
};

// A sample with the usage of its own window up to its capture and the budgets it implies.
struct ImpliedBudget {
    LimitSample sample;
    WindowUsage usage;
    double cost_budget = 0.0;    // USD for 100 %
    double tokens_budget = 0.0;  // tokens for 100 %

    double of(CalibrationMeasure measure) const;
};

struct Calibration {
    CalibrationMeasure measure = CalibrationMeasure::cost;
    double budget = 0.0;      // in the measure's unit, for 100 %
    std::size_t samples = 0;  // usable samples of the measure
    double spread = 0.0;      // median absolute deviation / median of their budgets
    std::int64_t newest_sample_epoch = 0;
    std::vector<ImpliedBudget> implied;  // every usable sample, oldest capture first
};

// Prefix sums over entries sorted by time, so that the usage of any span costs two searches.
class UsageTimeline {
  public:
    UsageTimeline() = default;
    explicit UsageTimeline(const std::vector<UsageEntry>& entries);
    // Adds one entry's usage; entries come in time order.
    void add(std::int64_t utc_us, double cost_usd, const TokenCounts& tokens);
    // Usage of the entries stamped in [from_epoch, to_epoch].
    WindowUsage between(std::int64_t from_epoch, std::int64_t to_epoch) const;

  private:
    std::vector<std::int64_t> m_micros;
    std::vector<double> m_cost{0.0};        // m_cost[i]: sum of the first i entries
    std::vector<std::int64_t> m_tokens{0};  // likewise
};

// True for a sample that can say something about a window of `window_seconds` at `now_epoch`:
// a percentage in [10, 100], captured before now and before its reset, a reset no further
// than one window after the capture, and no more than 30 days before now.
bool usable_sample(const LimitSample& sample, std::int64_t window_seconds, std::int64_t now_epoch);

// The budgets each usable sample implies, its usage counted from its own reset time minus the
// window length to its capture. Samples without usage are left out. Oldest capture first.
std::vector<ImpliedBudget> implied_budgets(const std::vector<LimitSample>& samples,
                                           const UsageTimeline& usage, std::int64_t window_seconds,
                                           std::int64_t now_epoch);

// The measure whose budgets agree best (smaller spread, cost on a tie) among those with at
// least 3 samples, and the median of its 20 most recent budgets; absent with fewer samples.
std::optional<Calibration> calibrate(const std::vector<LimitSample>& samples,
                                     const UsageTimeline& usage, std::int64_t window_seconds,
                                     std::int64_t now_epoch);

// 100 * usage / budget in the calibration's measure.
double calibrated_percentage(const Calibration& calibration, const WindowUsage& usage);

// The median of `values` (the mean of the middle two for an even count); 0 when empty.
double median(std::vector<double> values);

}  // namespace tallyhawk::core
