#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/core/calibration.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/data/change_watcher.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/data/usage_index.h"
#include "tallyhawk/output/limit_history.h"
#include "tallyhawk/output/limit_window.h"
#include "tallyhawk/output/statusline.h"
#include "tallyhawk/output/usage_api.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

// The calibrated estimate of each window: the budgets learned from the capture history and
// the current local usage in the window measured against them.

namespace tallyhawk::output {

// One window's calibration and, when the window's start is known, its usage against it.
struct WindowCalibration {
    core::Calibration calibration;
    std::optional<double> used_percentage;  // unrounded
};

struct LimitCalibrations {
    std::optional<WindowCalibration> five_hour;
    std::optional<WindowCalibration> seven_day;
};

// Where each window now begins, when that is known: the captured reset time still ahead
// minus the window length, or for the five-hour window the active block's start.
struct WindowStarts {
    std::optional<std::int64_t> five_hour;
    std::optional<std::int64_t> seven_day;
    friend bool operator==(const WindowStarts&, const WindowStarts&) = default;
};

// Which windows want a calibrated figure: those without a fresh official or API percentage.
struct CalibrationNeed {
    bool five_hour = false;
    bool seven_day = false;
    bool any() const { return five_hour || seven_day; }
    friend bool operator==(const CalibrationNeed&, const CalibrationNeed&) = default;
};

// The official reset time of a window of `window_seconds` that still lies ahead of
// `now_epoch` (a stale capture keeps it: the window does not move until it resets). A reset
// further ahead than one window is damaged and gives absent.
std::optional<std::int64_t> future_reset(const std::optional<WindowReading>& window,
                                         std::int64_t window_seconds, std::int64_t now_epoch);

// The windows without a fresh official or API percentage.
CalibrationNeed calibration_need(const std::optional<OfficialLimits>& official,
                                 const std::optional<ApiLimits>& api);

// The window starts from the official capture and the active block of an analysis result.
WindowStarts window_starts(const std::optional<OfficialLimits>& official,
                           const data::AnalysisResult& analysis, std::int64_t now_epoch);

// The samples of one window in the history (records without a percentage or reset time
// for it are left out).
std::vector<core::LimitSample> window_samples(const std::vector<HistoryRecord>& history,
                                              bool five_hour);

// Pure: the calibrations of the needed windows from the history and the local usage.
LimitCalibrations calibrate_limits(const std::vector<HistoryRecord>& history,
                                   const core::UsageTimeline& usage, CalibrationNeed need,
                                   const WindowStarts& starts, std::int64_t now_epoch);

// The earliest moment whose usage the calibration of the needed windows reads (the oldest
// usable sample's window start, or a current window start), or absent when no needed window
// has enough usable samples, so that the logs need not be read at all.
std::optional<std::int64_t> calibration_reads_from(const std::vector<HistoryRecord>& history,
                                                   CalibrationNeed need, const WindowStarts& starts,
                                                   std::int64_t now_epoch);

// What a dashboard holds of its last calibration: while the logs stay as they were (as far
// as the change watcher over the directories of the last read tells) and the calibration is
// asked for the same windows and starts with the same usable samples, it is the answer, and
// nothing is read. Only the result is held, not weeks of usage.
struct HeldCalibration {
    struct Samples {  // usable at the time of the calibration, of the needed windows
        std::vector<core::LimitSample> five_hour;
        std::vector<core::LimitSample> seven_day;
        friend bool operator==(const Samples&, const Samples&) = default;
    };

    data::ChangeWatcher logs;
    bool valid = false;  // the fields below hold a calibration
    CalibrationNeed need;
    WindowStarts starts;
    Samples samples;
    LimitCalibrations value;
    std::uint64_t reads = 0;  // of the logs, over all calibrations
    // The capture history as last read, and its file's identity then (nullopt: not read).
    std::optional<data::FileIdentity> history_identity;
    std::vector<HistoryRecord> history;
    std::uint64_t history_reads = 0;
};

// What loading a calibration reads.
struct CalibrationSources {
    std::optional<std::vector<std::string>> data_paths;  // nullopt: ~/.claude/projects
    std::string filter_models = "all";
    std::filesystem::path history_path;
    std::shared_ptr<data::UsageIndex> usage_index = nullptr;  // see data::ReadOptions
    std::shared_ptr<HeldCalibration> held = nullptr;  // kept from one calibration to the next
};

// Keeps the history bounded, then reads it and, only when a needed window has enough
// samples, the logs back to the oldest window those samples lie in. With `sources.held`, the
// history is pruned and read only when its file changed since the last read. Problems with
// the history or the logs give no calibration; never throws.
LimitCalibrations load_limit_calibrations(const CalibrationSources& sources, CalibrationNeed need,
                                          const WindowStarts& starts, std::int64_t now_epoch);

// Whether the calibration has a finite percentage of the window's current usage.
bool has_calibrated_percentage(const std::optional<WindowCalibration>& window);

// The window `local` (the plan estimate) with the calibrated percentage (rounded to 0.1) in
// place of its own: source "calibration" with the measure and the number of samples,
// confidence "calibrated", the calibration itself; the reset time and its confidence stay
// what `local` found. `calibrated` must have a percentage.
LimitWindow calibrated_window(const LimitWindow& local, const WindowCalibration& calibrated);

// {"measure", "budget", "samples", "spread", "newest_sample_at", "newest_sample_epoch",
// "implied_budgets"}: the figures and, so that a user can see where they come from, the
// samples behind the budget.
utils::Json calibration_json(const core::Calibration& calibration);
// The 20 most recent samples, newest capture first: capture and reset time, percentage, the
// usage of its window by both measures and the budget each measure implies.
utils::Json implied_budgets_json(const core::Calibration& calibration);

}  // namespace tallyhawk::output
