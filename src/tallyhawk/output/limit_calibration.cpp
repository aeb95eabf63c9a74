/*
 * Turns the capture history of official limit readings and the local usage logs into calibrated
 * percentages for the five-hour and seven-day windows that lack a fresh official or API figure.
 * load_limit_calibrations prunes and reads the history, or reuses the copy a HeldCalibration
 * keeps. calibration_reads_from then finds how far back the logs must be read, calibrate_from_logs
 * turns them into a UsageTimeline, and calibrate_limits runs core::calibrate for each needed
 * window. A HeldCalibration shared between calls holds the history with its file identity and the
 * last result, so repeated calls read nothing while the file, the logs, the need, the starts and
 * the usable samples stay the same. Failures are logged as warnings and give empty calibrations,
 * and calibrated_window and calibration_json turn a result into the snapshot's window and its
 * JSON.
 */
#include "tallyhawk/output/limit_calibration.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "tallyhawk/data/reader.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::output {

namespace {

using utils::Json;
using utils::json_member;

// A function-local static, so the logger is built once, on first use.
const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.output.limit_calibration");
    return instance;
}

bool has_percentage(const std::optional<WindowReading>& window) {
    return window && window->used_percentage.has_value();
}

// A source counts as fresh only when it is present, not stale, and has a percentage for the asked
// window; a reset time alone is not enough.
template <typename Limits>
bool fresh(const std::optional<Limits>& limits, bool five_hour) {
    return limits && !limits->stale &&
           has_percentage(five_hour ? limits->five_hour : limits->seven_day);
}

// The active block's start in epoch seconds, or absent without an active block; window_starts
// falls back to it for the five-hour window only.
std::optional<std::int64_t> active_block_start(const data::AnalysisResult& analysis) {
    const core::SessionBlock* active = analysis.active_block();
    return active != nullptr ? std::optional<std::int64_t>(active->start_time.epoch_seconds())
                             : std::nullopt;
}

std::int64_t window_length(bool five_hour) {
    return five_hour ? core::FIVE_HOUR_SECONDS : core::SEVEN_DAY_SECONDS;
}

// Without a known start the calibration is still returned, but with no current percentage; with a
// start, the usage from that start to now is measured against the learned budget.
std::optional<WindowCalibration> calibrate_window(const std::vector<HistoryRecord>& history,
                                                  const core::UsageTimeline& usage, bool five_hour,
                                                  std::optional<std::int64_t> start,
                                                  std::int64_t now_epoch) {
    auto calibration = core::calibrate(window_samples(history, five_hour), usage,
                                       window_length(five_hour), now_epoch);
    if (!calibration) {
        return std::nullopt;
    }
    WindowCalibration window{std::move(*calibration), std::nullopt};
    if (start) {
        window.used_percentage =
            core::calibrated_percentage(window.calibration, usage.between(*start, now_epoch));
    }
    return window;
}

// The samples of one window in the history that can say something about it at `now_epoch`.
std::vector<core::LimitSample> usable_window_samples(const std::vector<HistoryRecord>& history,
                                                     bool five_hour, std::int64_t now_epoch) {
    std::vector<core::LimitSample> usable = window_samples(history, five_hour);
    std::erase_if(usable, [&](const core::LimitSample& sample) {
        return !core::usable_sample(sample, window_length(five_hour), now_epoch);
    });
    return usable;
}

// The oldest window start among the usable samples of one window, when there are enough.
std::optional<std::int64_t> oldest_sample_start(const std::vector<HistoryRecord>& history,
                                                bool five_hour, std::int64_t now_epoch) {
    const auto usable = usable_window_samples(history, five_hour, now_epoch);
    // Too few usable samples gives absent, so calibration_reads_from leaves this window out and
    // the logs are not read for it.
    if (usable.size() < core::MIN_CALIBRATION_SAMPLES) {
        return std::nullopt;
    }
    // The earliest reset minus one window length is the start of the oldest window whose usage
    // must be read: for a five-hour window, resets at 36000 and 40000 give 18000.
    std::int64_t oldest = usable.front().resets_at_epoch;
    for (const core::LimitSample& sample : usable) {
        oldest = std::min(oldest, sample.resets_at_epoch);
    }
    return oldest - window_length(five_hour);
}

Json iso_of_epoch(std::int64_t epoch) {
    return utils::to_iso(utc_instant_of_epoch(epoch));
}

}  // namespace

// The reset must lie strictly after now and at most one window ahead: with now 1000 and a
// five-hour window of 18000 s, a reset at 19000 is kept, while 19001 or 1000 give absent.
std::optional<std::int64_t> future_reset(const std::optional<WindowReading>& window,
                                         std::int64_t window_seconds, std::int64_t now_epoch) {
    if (window && window->resets_at_epoch && *window->resets_at_epoch > now_epoch &&
        *window->resets_at_epoch - now_epoch <= window_seconds) {
        return window->resets_at_epoch;
    }
    return std::nullopt;
}

// A window needs calibration only when neither the official capture nor the API gives it a fresh
// percentage.
CalibrationNeed calibration_need(const std::optional<OfficialLimits>& official,
                                 const std::optional<ApiLimits>& api) {
    return CalibrationNeed{!fresh(official, true) && !fresh(api, true),
                           !fresh(official, false) && !fresh(api, false)};
}

WindowStarts window_starts(const std::optional<OfficialLimits>& official,
                           const data::AnalysisResult& analysis, std::int64_t now_epoch) {
    WindowStarts starts;
    if (official) {
        if (const auto reset =
                future_reset(official->five_hour, core::FIVE_HOUR_SECONDS, now_epoch)) {
            starts.five_hour = *reset - core::FIVE_HOUR_SECONDS;
        }
        if (const auto reset =
                future_reset(official->seven_day, core::SEVEN_DAY_SECONDS, now_epoch)) {
            starts.seven_day = *reset - core::SEVEN_DAY_SECONDS;
        }
    }
    // Only the five-hour window has a fallback; a seven-day start comes from the official capture
    // or stays absent.
    if (!starts.five_hour) {
        starts.five_hour = active_block_start(analysis);
    }
    return starts;
}

// Keeps the history's order; a record lacking the window's percentage or reset time gives no
// sample.
std::vector<core::LimitSample> window_samples(const std::vector<HistoryRecord>& history,
                                              bool five_hour) {
    std::vector<core::LimitSample> samples;
    for (const HistoryRecord& record : history) {
        const auto& window = five_hour ? record.five_hour : record.seven_day;
        if (window && window->used_percentage && window->resets_at_epoch) {
            samples.push_back(core::LimitSample{record.captured_at_epoch, *window->used_percentage,
                                                *window->resets_at_epoch});
        }
    }
    return samples;
}

LimitCalibrations calibrate_limits(const std::vector<HistoryRecord>& history,
                                   const core::UsageTimeline& usage, CalibrationNeed need,
                                   const WindowStarts& starts, std::int64_t now_epoch) {
    LimitCalibrations calibrations;
    if (need.five_hour) {
        calibrations.five_hour =
            calibrate_window(history, usage, true, starts.five_hour, now_epoch);
    }
    if (need.seven_day) {
        calibrations.seven_day =
            calibrate_window(history, usage, false, starts.seven_day, now_epoch);
    }
    return calibrations;
}

std::optional<std::int64_t> calibration_reads_from(const std::vector<HistoryRecord>& history,
                                                   CalibrationNeed need, const WindowStarts& starts,
                                                   std::int64_t now_epoch) {
    std::optional<std::int64_t> from;
    // A window adds to `from` only when it has enough usable samples, and then its current start
    // counts too: oldest 18000 with start 50000 gives 18000, and a window without enough samples
    // adds nothing, not even its start.
    auto take = [&](bool needed, bool five_hour, std::optional<std::int64_t> start) {
        const auto oldest =
            needed ? oldest_sample_start(history, five_hour, now_epoch) : std::nullopt;
        if (oldest) {
            from = std::min({from.value_or(*oldest), *oldest, start.value_or(*oldest)});
        }
    };
    take(need.five_hour, true, starts.five_hour);
    take(need.seven_day, false, starts.seven_day);
    return from;
}

namespace {

// Unneeded windows get empty lists, so the comparison with the held samples also fails when the
// need changes.
HeldCalibration::Samples usable_samples(const std::vector<HistoryRecord>& history,
                                        CalibrationNeed need, std::int64_t now_epoch) {
    auto usable = [&](bool needed, bool five_hour) {
        return needed ? usable_window_samples(history, five_hour, now_epoch)
                      : std::vector<core::LimitSample>{};
    };
    return {usable(need.five_hour, true), usable(need.seven_day, false)};
}

core::UsageTimeline timeline_of(const data::UsageHistory& logs) {
    core::UsageTimeline timeline;
    for (const data::HistoryEntry& entry : logs.entries) {
        timeline.add(entry.utc_us, entry.cost_usd, logs.tokens(entry));
    }
    return timeline;
}

// The calibrations from the logs read back to `from`, or those `sources.held` holds when
// neither the logs nor the samples changed.
LimitCalibrations calibrate_from_logs(const CalibrationSources& sources,
                                      const std::vector<HistoryRecord>& history, std::int64_t from,
                                      CalibrationNeed need, const WindowStarts& starts,
                                      std::int64_t now_epoch) {
    // A null `held` means no caching: the logs are read and nothing is stored.
    HeldCalibration* held = sources.held.get();
    HeldCalibration::Samples samples;
    if (held != nullptr) {
        // Asked before the read, so that what changes while it reads counts next time.
        const bool logs_changed = held->logs.changed();
        // Computed from this call's history, so that the held samples describe what the stored
        // result was built from.
        samples = usable_samples(history, need, now_epoch);
        // The held result is reused only when every input matches; any mismatch, or a first call,
        // reads the logs.
        if (held->valid && !logs_changed && held->need == need && held->starts == starts &&
            held->samples == samples) {
            return held->value;
        }
    }
    data::ReadOptions read;
    read.data_path = sources.data_paths;
    read.filter_models = sources.filter_models;
    // The instant is given in microseconds, hence the factor of 1'000'000.
    read.now = utils::Instant{now_epoch * 1'000'000, 0};
    // Reads back to `from` plus one hour: now 36000 and from 18000 give 5 hours plus 1, so 6.0.
    read.hours_back = static_cast<double>(now_epoch - from) / 3600.0 + 1.0;
    read.usage_index = sources.usage_index;
    const core::UsageTimeline usage =
        timeline_of(data::load_usage_history(read, held != nullptr ? &held->logs : nullptr));
    LimitCalibrations value = calibrate_limits(history, usage, need, starts, now_epoch);
    if (held != nullptr) {
        held->valid = true;
        held->need = need;
        held->starts = starts;
        held->samples = std::move(samples);
        held->value = value;
        // Counts actual log reads over all calls, which cache hits do not raise.
        ++held->reads;
    }
    return value;
}

}  // namespace

namespace {

// A failed prune is only logged; the history is still read afterwards.
void prune_quietly(const std::filesystem::path& history_path, std::int64_t now_epoch) {
    try {
        prune_history(history_path, now_epoch);
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to prune the capture history: ") + error.what());
    }
}

// A month of busy captures takes longer to parse than everything else a dashboard does in a
// minute: it keeps what it read while the file stays the one it read.
const std::vector<HistoryRecord>& held_history(HeldCalibration& held,
                                               const std::filesystem::path& history_path,
                                               std::int64_t now_epoch) {
    // An absent identity never matches, so the first call always reads.
    if (held.history_identity && held.history_identity == data::identity_of(history_path)) {
        return held.history;
    }
    // Pruning runs before the identity is taken, so a prune that rewrites the file does not
    // trigger another read on the next call.
    prune_quietly(history_path, now_epoch);
    // Taken before the read: a capture appended while it reads is read the next time.
    held.history_identity = data::identity_of(history_path);
    held.history = read_history(history_path);
    ++held.history_reads;
    return held.history;
}

// Any exception from sizing the read, loading the logs or calibrating ends in a warning and empty
// calibrations.
LimitCalibrations calibrate(const CalibrationSources& sources,
                            const std::vector<HistoryRecord>& history, CalibrationNeed need,
                            const WindowStarts& starts, std::int64_t now_epoch) {
    try {
        const auto from = calibration_reads_from(history, need, starts, now_epoch);
        // No needed window has enough usable samples, so the logs are not read at all.
        if (!from) {
            return {};
        }
        return calibrate_from_logs(sources, history, *from, need, starts, now_epoch);
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to calibrate the limits: ") + error.what());
        return {};
    }
}

}  // namespace

// With `held`, the history is kept current even when no window needs calibration; without it, the
// file is pruned on every call but read only when a window is needed.
LimitCalibrations load_limit_calibrations(const CalibrationSources& sources, CalibrationNeed need,
                                          const WindowStarts& starts, std::int64_t now_epoch) {
    if (sources.held != nullptr) {
        const auto& history = held_history(*sources.held, sources.history_path, now_epoch);
        return need.any() ? calibrate(sources, history, need, starts, now_epoch)
                          : LimitCalibrations{};
    }
    prune_quietly(sources.history_path, now_epoch);
    return need.any()
               ? calibrate(sources, read_history(sources.history_path), need, starts, now_epoch)
               : LimitCalibrations{};
}

bool has_calibrated_percentage(const std::optional<WindowCalibration>& window) {
    // A percentage that is present but NaN or infinite counts as none.
    return window && window->used_percentage && std::isfinite(*window->used_percentage);
}

// A missing percentage would become 0.0, hence the precondition; a present one is rounded to one
// decimal, so 42.16 becomes 42.2.
LimitWindow calibrated_window(const LimitWindow& local, const WindowCalibration& calibrated) {
    const core::Calibration& calibration = calibrated.calibration;
    LimitWindow window;
    window.used_percentage = utils::round_to(calibrated.used_percentage.value_or(0.0), 1);
    window.resets_at = local.resets_at;
    window.source = LimitSource{SourceKind::calibration, calibration.measure, calibration.samples};
    window.confidence = Confidence::calibrated;
    window.resets_at_confidence = local.resets_at_confidence;
    window.calibration = calibration;
    return window;
}

Json calibration_json(const core::Calibration& calibration) {
    // A cost budget keeps four decimals, while a token budget is rounded to a whole number.
    const bool cost = calibration.measure == core::CalibrationMeasure::cost;
    return Json{{"measure", core::to_string(calibration.measure)},
                {"budget", utils::round_to(calibration.budget, cost ? 4 : 0)},
                {"samples", calibration.samples},
                {"spread", utils::round_to(calibration.spread, 4)},
                {"newest_sample_at", iso_of_epoch(calibration.newest_sample_epoch)},
                {"newest_sample_epoch", calibration.newest_sample_epoch},
                {"implied_budgets", implied_budgets_json(calibration)}};
}

Json implied_budgets_json(const core::Calibration& calibration) {
    Json list = Json::array();
    // Walks `implied` from its end backwards and stops after RECENT_CALIBRATION_SAMPLES entries,
    // so the last entries come first.
    for (auto it = calibration.implied.rbegin();
         it != calibration.implied.rend() && list.size() < core::RECENT_CALIBRATION_SAMPLES; ++it) {
        list.push_back(Json{{"captured_at", iso_of_epoch(it->sample.captured_at_epoch)},
                            {"resets_at", iso_of_epoch(it->sample.resets_at_epoch)},
                            {"used_percentage", it->sample.used_percentage},
                            {"cost_usd", utils::round_to(it->usage.cost_usd, 4)},
                            {"tokens", it->usage.tokens},
                            {"cost_budget", utils::round_to(it->cost_budget, 4)},
                            {"tokens_budget", utils::round_to(it->tokens_budget, 0)}});
    }
    return list;
}

}  // namespace tallyhawk::output
