/*
 * Tests load_limit_calibrations. From a capture history of official five-hour percentages and the
 * local usage logs, it learns a budget in cost or tokens, then estimates the current window's
 * percentage from local usage. CalibrationTree writes both files into a temporary directory. Each
 * capture's percentage is computed with the same UsageTimeline measure, so the learned budget
 * should equal the one written. Further tests cover reuse through a shared HeldCalibration, the
 * rejection of damaged history lines, calibration_need and window_starts, and calibrated_window.
 */
#include "tallyhawk/output/limit_calibration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/data/usage_index.h"

namespace tallyhawk::output {
namespace {

namespace fs = std::filesystem;
using testing::assistant_log_line;
using testing::TempDir;
using utils::Json;

constexpr std::int64_t HOUR = 3600;
// 2025-01-15T12:00:00Z; the current five-hour window runs from 09:00 to 14:00.
constexpr std::int64_t NOW = 1736942400;
constexpr std::int64_t CURRENT_RESET = NOW + 2 * HOUR;

// Mixing these two models changes the price per token between windows, so cost and token budgets
// do not scale alike.
const char* const SONNET = "claude-sonnet-4-20250514";
const char* const OPUS = "claude-opus-4-20250514";

// A log tree and a capture history beside it, as a user's machine holds them.
class CalibrationTree {
  public:
    fs::path logs() const { return m_dir.path() / "logs"; }
    fs::path history() const { return m_dir.path() / "history.jsonl"; }

    // Requests in window `reset - 5 h .. reset`: every half hour from `from_minute`, a mix
    // of models that changes the price per token from window to window.
    void add_requests(std::int64_t reset, int window, int count, int from_minute = 10) {
        for (int r = 0; r < count; ++r) {
            const std::int64_t at = reset - 5 * HOUR + (from_minute + 30 * r) * 60;
            const char* model = (r + window) % 3 == 0 ? OPUS : SONNET;
            m_log += assistant_log_line(at, 3000 + 500 * r, 800 + 100 * window,
                                        std::to_string(m_ids++), model) +
                     "\n";
        }
        m_dir.write("logs/project/session.jsonl", m_log);
    }

    std::vector<core::UsageEntry> entries() const {
        data::ReadOptions read;
        read.data_path = std::vector<std::string>{logs().string()};
        // Entries are read as of the fixed NOW, in UTC.
        read.now = utils::Instant{NOW * 1'000'000, 0};
        return data::load_usage_entries(read).entries;
    }

    // A capture whose five-hour percentage is the window's usage so far over `budget`.
    void capture(std::int64_t captured, std::int64_t reset, core::CalibrationMeasure measure,
                 double budget) {
        const core::UsageTimeline timeline(entries());
        // For example, a used cost of 0.4 with a budget of 1.0 is written as 40%.
        const double used = timeline.between(reset - 5 * HOUR, captured).of(measure);
        const Json line = {
            {"captured_at_epoch", captured},
            {"rate_limits",
             {{"five_hour", {{"used_percentage", 100.0 * used / budget}, {"resets_at", reset}}}}}};
        m_history += utils::write_json(line, utils::JsonStyle::compact) + "\n";
        m_dir.write("history.jsonl", m_history);
    }

    LimitCalibrations load(std::int64_t now = NOW,
                           std::shared_ptr<data::UsageIndex> index = nullptr,
                           std::shared_ptr<HeldCalibration> held = nullptr) const {
        CalibrationSources sources;
        sources.data_paths = std::vector<std::string>{logs().string()};
        sources.history_path = history();
        sources.usage_index = std::move(index);
        sources.held = std::move(held);
        // Both windows are requested. The five-hour window starts at the current window's start
        // (09:00), and the seven-day start is left unknown.
        return load_limit_calibrations(sources, CalibrationNeed{true, true},
                                       WindowStarts{CURRENT_RESET - 5 * HOUR, std::nullopt}, now);
    }

  private:
    TempDir m_dir;
    std::string m_log;
    std::string m_history;
    int m_ids = 0;
};

TEST(LimitCalibration, LearnsTheBudgetFromAWrittenHistoryAndFollowsNewRequests) {
    struct Case {
        core::CalibrationMeasure measure;
        double budget;
    };
    const Case cases[] = {{core::CalibrationMeasure::cost, 1.0},
                          {core::CalibrationMeasure::tokens, 60000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(core::to_string(c.measure)));
        CalibrationTree tree;
        // The past resets are 6 hours apart, from NOW-30h to NOW-6h, so their five-hour windows
        // never overlap. Two captures in each window, plus one in the current window, give the 11
        // samples expected below.
        for (int w = 0; w < 5; ++w) {
            const std::int64_t reset = NOW - (5 - w) * 6 * HOUR;
            tree.add_requests(reset, w, 8);
            tree.capture(reset - 3 * HOUR, reset, c.measure, c.budget);
            tree.capture(reset - HOUR, reset, c.measure, c.budget);
        }
        tree.add_requests(CURRENT_RESET, 5, 4);
        tree.capture(NOW - HOUR, CURRENT_RESET, c.measure, c.budget);

        LimitCalibrations calibrations = tree.load();
        ASSERT_TRUE(calibrations.five_hour.has_value());
        EXPECT_FALSE(calibrations.seven_day.has_value());
        const core::Calibration& learned = calibrations.five_hour->calibration;
        EXPECT_EQ(learned.measure, c.measure);
        // The tolerance is relative, so one test serves both a budget of 1.0 and one of 60000.
        EXPECT_NEAR(learned.budget, c.budget, c.budget * 1e-6);
        EXPECT_EQ(learned.samples, 11u);
        EXPECT_EQ(learned.newest_sample_epoch, NOW - HOUR);

        // More requests after the last capture: the estimate follows the local usage.
        tree.add_requests(CURRENT_RESET, 6, 2, 130);
        calibrations = tree.load();
        ASSERT_TRUE(calibrations.five_hour && calibrations.five_hour->used_percentage);
        const double used = core::UsageTimeline(tree.entries())
                                .between(CURRENT_RESET - 5 * HOUR, NOW)
                                .of(c.measure);
        // The 0.5 tolerance leaves room for the percentage being rounded.
        EXPECT_NEAR(*calibrations.five_hour->used_percentage, 100.0 * used / c.budget, 0.5);
    }
}

// What a calibration shows and what it rests on.
std::string summary(const LimitCalibrations& calibrations) {
    const auto& window = calibrations.five_hour;
    if (!window) {
        return "none";
    }
    return std::string(core::to_string(window->calibration.measure)) + " " +
           std::to_string(window->calibration.budget) + " from " +
           std::to_string(window->calibration.samples) + " at " +
           std::to_string(window->used_percentage.value_or(-1.0));
}

// A dashboard calibrates every minute. While the logs and the usable samples stay as they
// were, it must not read the logs again; as soon as either changes, it must give what a
// fresh calibration gives.
TEST(LimitCalibration, AHeldCalibrationLastsUntilTheLogsOrTheSamplesChange) {
    CalibrationTree tree;
    for (int w = 0; w < 5; ++w) {
        const std::int64_t reset = NOW - (5 - w) * 6 * HOUR;
        tree.add_requests(reset, w, 8);
        tree.capture(reset - 3 * HOUR, reset, core::CalibrationMeasure::cost, 1.0);
    }
    tree.add_requests(CURRENT_RESET, 5, 4);
    // The index and the held calibration are shared by every load below, as a long-running caller
    // would share them.
    const auto index = std::make_shared<data::UsageIndex>();
    const auto held = std::make_shared<HeldCalibration>();

    const LimitCalibrations first = tree.load(NOW, index, held);
    // The held path must give exactly what an uncached load gives.
    EXPECT_EQ(summary(first), summary(tree.load(NOW)));
    ASSERT_NE(summary(first), "none");
    // Directories watched for the first time may have changed before they were watched.
    EXPECT_EQ(summary(tree.load(NOW + 30, index, held)), summary(first));
    // The read count is taken only after the second load, once the directories are being watched.
    const std::uint64_t reads = held->reads;

    EXPECT_EQ(summary(tree.load(NOW + 60, index, held)), summary(first));
    // Nothing changed, so neither the logs nor the history are read again.
    EXPECT_EQ(held->reads, reads);
    EXPECT_EQ(held->history_reads, 1U) << "the history has not changed since the first read";

    // A new capture is seen at the next calibration.
    tree.capture(NOW - 8 * HOUR, NOW - 6 * HOUR, core::CalibrationMeasure::cost, 2.0);
    const LimitCalibrations recaptured = tree.load(NOW + 90, index, held);
    EXPECT_EQ(summary(recaptured), summary(tree.load(NOW + 90)));
    EXPECT_NE(summary(recaptured), summary(first));
    EXPECT_EQ(held->history_reads, 2U);

    tree.add_requests(CURRENT_RESET, 6, 2, 130);  // new requests in the current window
    const LimitCalibrations grown = tree.load(NOW + 120, index, held);
    EXPECT_EQ(summary(grown), summary(tree.load(NOW + 120)));
    EXPECT_NE(summary(grown), summary(first));

    // The oldest sample leaves the horizon: the budget rests on one sample less.
    const std::int64_t later = NOW - 30 * HOUR + core::CALIBRATION_HORIZON_SECONDS + 60;
    const LimitCalibrations aged = tree.load(later, index, held);
    EXPECT_EQ(summary(aged), summary(tree.load(later)));
    EXPECT_NE(summary(aged), summary(grown));
}

// Two good lines in one window, each captured with a budget of 3.0.
TEST(LimitCalibration, BadHistoryLinesNeverMakeACalibration) {
    CalibrationTree tree;
    const std::int64_t reset = NOW - 6 * HOUR;
    tree.add_requests(reset, 0, 8);
    tree.capture(reset - 3 * HOUR, reset, core::CalibrationMeasure::cost, 3.0);
    tree.capture(reset - HOUR, reset, core::CalibrationMeasure::cost, 3.0);
    // Two good lines; every other line is damaged in one way.
    auto window_line = [](const std::string& captured, const std::string& pct,
                          const std::string& resets) {
        return R"({"captured_at_epoch": )" + captured +
               R"(, "rate_limits": {"five_hour": {"used_percentage": )" + pct +
               R"(, "resets_at": )" + resets + "}}}\n";
    };
    const std::string at = std::to_string(reset - 2 * HOUR);
    const std::string resets = std::to_string(reset);
    // The lines are damaged as follows: percentages above 100, negative, huge or boolean; a reset
    // before the capture or 40 days ahead; a negative capture time; a negative reset; raw bytes;
    // and a line cut off mid-record. No calibration is expected, so none of them may count as a
    // sample beside the two good ones.
    std::string bad = window_line(at, "150", resets) + window_line(at, "-40", resets) +
                      window_line(at, "1736950000", resets) + window_line(at, "true", resets) +
                      window_line(at, "40", std::to_string(reset - 3 * HOUR)) +
                      window_line(at, "40", std::to_string(reset + 40 * 86400)) +
                      window_line("-5", "40", resets) + window_line(at, "40", "-1") +
                      std::string(
                          "\x7f"
                          "ELF\x00\x01\xff",
                          7) +
                      "\n" + window_line(at, "40", resets).substr(0, 50);
    // The damaged lines are appended after the good ones that capture wrote.
    std::ofstream(tree.history(), std::ios::app) << bad;
    const LimitCalibrations calibrations = tree.load();
    EXPECT_FALSE(calibrations.five_hour.has_value());
    EXPECT_FALSE(calibrations.seven_day.has_value());

    // A missing history or data directory gives no calibration either.
    CalibrationSources nowhere;
    nowhere.data_paths = std::vector<std::string>{(tree.logs() / "missing").string()};
    nowhere.history_path = tree.logs() / "missing.jsonl";
    // The empty WindowStarts leaves both window starts unknown.
    EXPECT_FALSE(load_limit_calibrations(nowhere, {true, true}, {}, NOW).five_hour.has_value());
}

TEST(LimitCalibration, NeedAndWindowStartsFollowTheOfficialCapture) {
    const auto reading = [](std::optional<double> pct, std::optional<std::int64_t> reset) {
        return std::optional<WindowReading>(WindowReading{pct, reset});
    };
    // Fresh official limits: the five-hour reading has a percentage, so that window needs no
    // calibration. The seven-day reading has none, so it does.
    OfficialLimits fresh{reading(40.0, CURRENT_RESET), reading(std::nullopt, NOW + 86400), NOW,
                         false};
    EXPECT_EQ(calibration_need(fresh, std::nullopt).five_hour, false);
    EXPECT_EQ(calibration_need(fresh, std::nullopt).seven_day, true);
    OfficialLimits stale = fresh;
    stale.stale = true;
    EXPECT_EQ(calibration_need(stale, std::nullopt).five_hour, true);
    ApiLimits api;
    api.five_hour = reading(30.0, std::nullopt);
    // An API reading with a percentage covers the five-hour window even when the capture is stale.
    EXPECT_EQ(calibration_need(stale, api).five_hour, false);
    EXPECT_TRUE(calibration_need(std::nullopt, std::nullopt).any());

    data::AnalysisResult analysis;
    analysis.blocks.resize(2);
    analysis.blocks[1].is_active = true;
    // Only the second block is active. It started at 10:00, two hours before NOW.
    analysis.blocks[1].start_time = utils::Instant::from_epoch_seconds(1736935200);  // 10:00
    const WindowStarts from_capture = window_starts(stale, analysis, NOW);
    // From the capture's resets: the five-hour start is the reset minus 5 hours, and the seven-day
    // start is the reset minus 7 days.
    EXPECT_EQ(from_capture.five_hour, CURRENT_RESET - 5 * HOUR);
    EXPECT_EQ(from_capture.seven_day, NOW + 86400 - 7 * 86400);
    // A reset already passed says nothing about the current window: the active block does.
    OfficialLimits passed = stale;
    // A reset exactly at NOW already counts as passed.
    passed.five_hour->resets_at_epoch = NOW;
    passed.seven_day->resets_at_epoch = NOW - 1;
    const WindowStarts from_block = window_starts(passed, analysis, NOW);
    EXPECT_EQ(from_block.five_hour, NOW - 2 * HOUR);
    // With its reset passed and no block to fall back on, the week has no start.
    EXPECT_EQ(from_block.seven_day, std::nullopt);
    EXPECT_EQ(window_starts(std::nullopt, data::AnalysisResult{}, NOW).five_hour, std::nullopt);
}

TEST(LimitCalibration, CalibratedWindowKeepsTheLocalResetTime) {
    core::Calibration calibration;
    calibration.measure = core::CalibrationMeasure::tokens;
    calibration.budget = 2'000'000.0;
    calibration.samples = 7;
    LimitWindow local;
    local.used_percentage = 10.0;
    local.tokens_used = 1900;
    local.token_limit = 19000;
    local.resets_at = utils::Instant{CURRENT_RESET * 1'000'000, 3600};
    local.confidence = Confidence::local_estimate;
    struct Case {
        const char* name;
        std::optional<Confidence> resets_at_confidence;
    };
    const Case cases[] = {{"plan estimate", std::nullopt},
                          {"official reset kept", Confidence::official}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local.resets_at_confidence = c.resets_at_confidence;
        // The percentage 42.06 is expected to show as 42.1. Token counts are cleared, because a
        // budget is no token limit. The reset instant keeps its +01:00 offset, and its confidence
        // is carried over unchanged. The source records the measure and the 7 samples.
        const LimitWindow window = calibrated_window(local, WindowCalibration{calibration, 42.06});
        EXPECT_EQ(window.used_percentage, 42.1);
        EXPECT_FALSE(window.tokens_used) << "the budget is no token limit";
        EXPECT_FALSE(window.token_limit);
        EXPECT_EQ(utils::to_iso(*window.resets_at), "2025-01-15T15:00:00+01:00");
        EXPECT_EQ(window.resets_at_confidence, c.resets_at_confidence);
        EXPECT_EQ(window.source, (LimitSource{SourceKind::calibration,
                                              core::CalibrationMeasure::tokens, std::size_t{7}}));
        EXPECT_EQ(window.confidence, Confidence::calibrated);
        ASSERT_TRUE(window.calibration);
        EXPECT_EQ(window.calibration->budget, 2'000'000.0);
    }

    // A percentage of 0.0 counts as calibrated; a missing percentage, an infinite one, or no
    // calibration at all does not.
    EXPECT_TRUE(has_calibrated_percentage(WindowCalibration{calibration, 0.0}));
    EXPECT_FALSE(has_calibrated_percentage(WindowCalibration{calibration, std::nullopt}));
    EXPECT_FALSE(has_calibrated_percentage(
        WindowCalibration{calibration, std::numeric_limits<double>::infinity()}));
    EXPECT_FALSE(has_calibrated_percentage(std::nullopt));
}

}  // namespace
}  // namespace tallyhawk::output
