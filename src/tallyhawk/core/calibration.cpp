/*
 * Turns official percentage readings into a budget. For each usable sample, the locally logged
 * usage over its window divided by its percentage implies a budget. calibrate keeps the measure
 * whose implied budgets scatter least. UsageTimeline holds prefix sums, so each window costs two
 * binary searches. budgets_of measures scatter as median absolute deviation over median, and
 * recent_median takes the budget from the newest samples.
 */
#include "tallyhawk/core/calibration.h"

#include <algorithm>
#include <cmath>

namespace tallyhawk::core {

namespace {

// Timeline stamps are microseconds while sample times are epoch seconds; this scales between them.
constexpr std::int64_t MICROS = 1'000'000;

struct MeasureBudgets {
    std::vector<double> budgets;  // oldest capture first
    double spread = 0.0;
};

MeasureBudgets budgets_of(const std::vector<ImpliedBudget>& implied, CalibrationMeasure measure) {
    MeasureBudgets result;
    for (const ImpliedBudget& sample : implied) {
        // Zero, negative or non-finite budgets are dropped, so a sample whose window logged tokens
        // but no cost still counts for tokens.
        if (const double budget = sample.of(measure); budget > 0.0 && std::isfinite(budget)) {
            result.budgets.push_back(budget);
        }
    }
    const double middle = median(result.budgets);
    std::vector<double> deviations;
    for (const double budget : result.budgets) {
        deviations.push_back(std::abs(budget - middle));
    }
    // Example: budgets 90, 100 and 130 have median 100 and deviations 10, 0 and 30, whose median
    // 10 gives a spread of 0.1.
    result.spread = middle > 0.0 ? median(deviations) / middle : 0.0;
    return result;
}

double recent_median(const std::vector<double>& budgets) {
    // Budgets are oldest first, so skipping the leading excess keeps the 20 newest; with 25
    // budgets the first 5 are skipped.
    const std::size_t skip = budgets.size() > RECENT_CALIBRATION_SAMPLES
                                 ? budgets.size() - RECENT_CALIBRATION_SAMPLES
                                 : 0;
    return median(
        std::vector<double>(budgets.begin() + static_cast<std::ptrdiff_t>(skip), budgets.end()));
}

}  // namespace

std::string_view to_string(CalibrationMeasure measure) {
    return measure == CalibrationMeasure::cost ? "cost" : "tokens";
}

double WindowUsage::of(CalibrationMeasure measure) const {
    return measure == CalibrationMeasure::cost ? cost_usd : static_cast<double>(tokens);
}

double ImpliedBudget::of(CalibrationMeasure measure) const {
    return measure == CalibrationMeasure::cost ? cost_budget : tokens_budget;
}

UsageTimeline::UsageTimeline(const std::vector<UsageEntry>& entries) {
    m_micros.reserve(entries.size());
    m_cost.reserve(entries.size() + 1);
    m_tokens.reserve(entries.size() + 1);
    for (const UsageEntry& entry : entries) {
        add(entry.timestamp.utc_us, entry.cost_usd, token_counts(entry));
    }
}

void UsageTimeline::add(std::int64_t utc_us, double cost_usd, const TokenCounts& tokens) {
    m_micros.push_back(utc_us);
    // Both sums start with a single zero (hence the extra reserved slot), so back() exists even
    // for the first entry.
    m_cost.push_back(m_cost.back() + cost_usd);
    m_tokens.push_back(m_tokens.back() + tokens.input_tokens + tokens.output_tokens +
                       tokens.cache_creation_tokens);
}

WindowUsage UsageTimeline::between(std::int64_t from_epoch, std::int64_t to_epoch) const {
    if (to_epoch < from_epoch) {
        return {};
    }
    // from_epoch starts at its first microsecond and to_epoch is widened by 999999 to its last, so
    // the whole final second counts.
    const auto first = std::lower_bound(m_micros.begin(), m_micros.end(), from_epoch * MICROS);
    const auto last = std::upper_bound(first, m_micros.end(), to_epoch * MICROS + (MICROS - 1));
    const auto begin = static_cast<std::size_t>(first - m_micros.begin());
    const auto end = static_cast<std::size_t>(last - m_micros.begin());
    // Element i of a prefix sum is the total before entry i, so end minus begin covers exactly the
    // entries found; an empty range gives zero.
    return WindowUsage{m_cost[end] - m_cost[begin], m_tokens[end] - m_tokens[begin]};
}

bool usable_sample(const LimitSample& sample, std::int64_t window_seconds, std::int64_t now_epoch) {
    const bool percentage_ok = std::isfinite(sample.used_percentage) &&
                               sample.used_percentage >= MIN_SAMPLE_PERCENTAGE &&
                               sample.used_percentage <= 100.0;
    const std::int64_t captured = sample.captured_at_epoch;
    const std::int64_t resets = sample.resets_at_epoch;
    // Example with a five-hour window and now 100000: a capture at 90000 resetting at 95000
    // passes, while one resetting at 120000 fails because its reset lies 30000 seconds after the
    // capture, beyond 18000.
    return percentage_ok && captured > 0 && captured <= now_epoch && captured < resets &&
           resets - captured <= window_seconds && resets >= now_epoch - CALIBRATION_HORIZON_SECONDS;
}

std::vector<ImpliedBudget> implied_budgets(const std::vector<LimitSample>& samples,
                                           const UsageTimeline& usage, std::int64_t window_seconds,
                                           std::int64_t now_epoch) {
    std::vector<ImpliedBudget> implied;
    for (const LimitSample& sample : samples) {
        if (!usable_sample(sample, window_seconds, now_epoch)) {
            continue;
        }
        const WindowUsage used =
            usage.between(sample.resets_at_epoch - window_seconds, sample.captured_at_epoch);
        if (used.tokens <= 0 && used.cost_usd <= 0.0) {
            continue;  // nothing logged here: the usage happened on another machine
        }
        // Example: 40 % used with 2 USD and 80000 tokens logged implies budgets of 5 USD and
        // 200000 tokens.
        const double share = sample.used_percentage / 100.0;
        implied.push_back(ImpliedBudget{sample, used, used.cost_usd / share,
                                        static_cast<double>(used.tokens) / share});
    }
    std::stable_sort(implied.begin(), implied.end(), [](const auto& a, const auto& b) {
        return a.sample.captured_at_epoch < b.sample.captured_at_epoch;
    });
    return implied;
}

std::optional<Calibration> calibrate(const std::vector<LimitSample>& samples,
                                     const UsageTimeline& usage, std::int64_t window_seconds,
                                     std::int64_t now_epoch) {
    std::vector<ImpliedBudget> implied = implied_budgets(samples, usage, window_seconds, now_epoch);
    std::optional<Calibration> best;
    for (const auto measure : {CalibrationMeasure::cost, CalibrationMeasure::tokens}) {
        const MeasureBudgets budgets = budgets_of(implied, measure);
        // Cost is tried first, so tokens replace it only with a strictly smaller spread; a measure
        // with fewer than three budgets never competes.
        if (budgets.budgets.size() < MIN_CALIBRATION_SAMPLES ||
            (best && best->spread <= budgets.spread)) {
            continue;
        }
        best = Calibration{
            measure, recent_median(budgets.budgets), budgets.budgets.size(), budgets.spread, 0, {}};
    }
    if (best) {
        // best is set only when some measure had at least three budgets, so implied is non-empty
        // here and back() is the newest capture after the sort.
        best->newest_sample_epoch = implied.back().sample.captured_at_epoch;
        best->implied = std::move(implied);
    }
    return best;
}

double calibrated_percentage(const Calibration& calibration, const WindowUsage& usage) {
    return calibration.budget > 0.0 ? 100.0 * usage.of(calibration.measure) / calibration.budget
                                    : 0.0;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    const std::size_t middle = values.size() / 2;
    // nth_element puts the upper middle value at middle, with every value before it no larger, so
    // for an even count the lower middle is the largest of that first part: 4, 1, 3, 2 give (2 +
    // 3) / 2 = 2.5.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                     values.end());
    const double upper = values[middle];
    if (values.size() % 2 == 1) {
        return upper;
    }
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2.0;
}

}  // namespace tallyhawk::core
