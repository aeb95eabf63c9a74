/*
 * Drives build_snapshot from small fixtures and checks its results at a fixed clock. BlockSpec
 * describes one block, block_record turns it into a core::SessionBlock, and analysis wraps the
 * blocks in order. build then runs them with the pro plan, optional statusline readings
 * (OfficialLimits) and optional usage-API readings (ApiLimits); some tests also pass per-window
 * calibrations. The tests pin down which source each limit window shows, the status and its
 * numeric code, pace, the run-out forecast, local token and model figures, and the exact JSON
 * document. The epochs are fixed so every time and percentage can be traced by hand.
 */
#include "tallyhawk/output/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tallyhawk/output/formatters.h"

namespace tallyhawk::output {
namespace {

using utils::Instant;
using utils::Json;

// 2025-01-15T12:00:00+00:00; the fixture block's window ends at 15:00, three hours later.
constexpr std::int64_t NOW_EPOCH = 1736942400;
// Three hours (10,800 s) after NOW_EPOCH. It is the fixture block's end and the five-hour reset of
// the official() and api() readings; their seven-day reset falls one day later.
constexpr std::int64_t RESET_EPOCH = 1736953200;

// Builds an Instant from whole epoch seconds plus microseconds at offset 0, so at(NOW_EPOCH, 5) is
// 12:00:00.000005+00:00. The second field is the UTC offset in seconds, as the 7200 → +02:00 case
// further down shows.
Instant at(std::int64_t epoch, std::int64_t micros = 0) {
    return Instant{epoch * 1'000'000 + micros, 0};
}

// Settings for one fixture block. The defaults give an active block with 8,000 input plus output
// tokens (9,000 once cache tokens are added) and a recorded burn rate. Each test overrides only
// what it varies.
struct BlockSpec {
    bool active = true;
    bool gap = false;
    std::int64_t input = 6000;
    std::int64_t output = 2000;
    std::int64_t cache_creation = 100;
    std::int64_t cache_read = 900;
    double cost = 1.234;
    double duration = 80.0;  // minutes from the start to the last entry
    // The reset time carried by a limit message. When it is set, it becomes the five-hour reset
    // instead of the block's end.
    std::optional<Instant> reset_time;
    // Adds one default LimitMessage, which is enough to make the snapshot report limit_hit even at
    // 40 % usage.
    bool limit_message = false;
    // One model whose input and output equal the block's defaults, so the distribution shows a
    // single family at 100 %.
    core::ModelStatsList per_model = {{"claude-sonnet-4", {6000, 2000, 0, 0, 1.234, 0}}};
};

// 2025-01-15T10:00:00+00:00 to 15:00.
const Instant BLOCK_START = at(RESET_EPOCH - 5 * 3600);

// Every block spans BLOCK_START to RESET_EPOCH, five hours, and the block id is its start time in
// ISO form. Only the actual end, the counts, the flags and the optional extras vary with the spec.
core::SessionBlock block_record(const BlockSpec& s) {
    core::SessionBlock block;
    block.id = utils::to_iso(BLOCK_START);
    block.is_active = s.active;
    block.is_gap = s.gap;
    block.start_time = BLOCK_START;
    block.end_time = at(RESET_EPOCH);
    block.actual_end_time =
        BLOCK_START + std::chrono::microseconds(static_cast<std::int64_t>(s.duration * 60e6));
    block.token_counts = {s.input, s.output, s.cache_creation, s.cache_read};
    block.cost_usd = s.cost;
    block.per_model_stats = s.per_model;
    block.sent_messages_count = 12;
    block.usage_limit_reset_time = s.reset_time;
    // Only active blocks get a burn-rate snapshot, 100 tokens a minute and 0.9 USD an hour. These
    // values reappear as local.burn_rate_* when that block is the active one.
    if (s.active) {
        block.burn_rate_snapshot = core::BurnRate{100.0, 0.9};
    }
    if (s.limit_message) {
        block.limit_messages.push_back(core::LimitMessage{});
    }
    return block;
}

// Blocks keep the order of the specs. FirstActiveBlockCounts relies on this order, because only
// the first active block feeds the five-hour figures.
data::AnalysisResult analysis(const std::vector<BlockSpec>& block_specs) {
    data::AnalysisResult result;
    for (const auto& block_spec : block_specs) {
        result.blocks.push_back(block_record(block_spec));
    }
    result.entries_count = 1;
    return result;
}

SnapshotOptions pro_options() {
    return SnapshotOptions{"pro", {}};
}

// Shorthand for build_snapshot with the pro plan, no calibrations passed, and the clock at
// NOW_EPOCH unless a test passes another instant. limit is the five-hour token limit; 0 means no
// limit, as ActiveBlockWithoutLimit shows.
UsageSnapshot build(const data::AnalysisResult& data, std::int64_t limit,
                    const std::optional<OfficialLimits>& official = std::nullopt,
                    const std::optional<ApiLimits>& api = std::nullopt,
                    Instant now = at(NOW_EPOCH)) {
    return build_snapshot(data, pro_options(), limit, official, api, now);
}

// ISO text of an optional instant, with the offset written out, so comparisons also check the
// offset. An empty optional stays empty.
std::optional<std::string> iso(const std::optional<Instant>& instant) {
    return instant ? std::optional<std::string>(utils::to_iso(*instant)) : std::nullopt;
}

// The figures of a window that tests compare at once (the calibration apart).
struct WindowFields {
    // Compared after rounding to one decimal, e.g. 8,000 of 19,000 (42.105…) is checked as 42.1.
    std::optional<double> used_percentage;
    std::optional<std::int64_t> tokens_used;
    std::optional<std::int64_t> token_limit;
    std::optional<std::string> resets_at;  // as written, offset included
    SourceKind kind = SourceKind::local_logs;
    Confidence confidence = Confidence::unknown;

    // Defaulted equality compares all six fields, so one EXPECT_EQ checks a whole window.
    friend bool operator==(const WindowFields&, const WindowFields&) = default;
    // Prints each optional as its value or "none", so a failed comparison shows which figure
    // differs.
    friend std::ostream& operator<<(std::ostream& out, const WindowFields& w) {
        auto text = [](const auto& value) {
            std::ostringstream s;
            if (value) {
                s << *value;
            } else {
                s << "none";
            }
            return s.str();
        };
        return out << "{" << text(w.used_percentage) << ", " << text(w.tokens_used) << ", "
                   << text(w.token_limit) << ", " << text(w.resets_at) << ", " << to_string(w.kind)
                   << ", " << to_string(w.confidence) << "}";
    }
};

// Copies the headline figures out of a LimitWindow and turns resets_at into ISO text. The source
// is reduced to its kind, and the calibration is left out.
WindowFields fields_of(const LimitWindow& window) {
    return WindowFields{window.used_percentage, window.tokens_used, window.token_limit,
                        iso(window.resets_at),  window.source.kind, window.confidence};
}

// Whole epoch seconds of an optional instant, or -1 when it is empty. This lets reset and run-out
// times be compared as plain integers.
std::int64_t epoch_of(const std::optional<Instant>& instant) {
    return instant ? instant->epoch_seconds() : -1;
}

// Statusline readings captured five seconds before now. The five-hour window resets at RESET_EPOCH
// and the seven-day window one day later; either percentage may be empty, and stale marks the
// whole capture as old.
OfficialLimits official(std::optional<double> five, std::optional<double> seven,
                        bool stale = false) {
    OfficialLimits limits;
    limits.five_hour = WindowReading{five, RESET_EPOCH};
    limits.seven_day = WindowReading{seven, RESET_EPOCH + 86400};
    limits.captured_at_epoch = NOW_EPOCH - 5;
    limits.stale = stale;
    return limits;
}

// The same shape and times as official(), for the usage-API source, so the precedence tests can
// set both sources against each other with matching figures.
ApiLimits api(std::optional<double> five, std::optional<double> seven, bool stale = false) {
    ApiLimits limits;
    limits.five_hour = WindowReading{five, RESET_EPOCH};
    limits.seven_day = WindowReading{seven, RESET_EPOCH + 86400};
    limits.captured_at_epoch = NOW_EPOCH - 5;
    limits.stale = stale;
    return limits;
}

TEST(BuildSnapshot, TopLevelFigures) {
    const SnapshotOptions options{"pro", {"/d/one", "/d/two"}};
    const UsageSnapshot s = build_snapshot(analysis({{}}), options, 19000, std::nullopt,
                                           std::nullopt, at(NOW_EPOCH, 5));
    // The microseconds in now carry through to generated_at, which is written with six fractional
    // digits.
    EXPECT_EQ(utils::to_iso(s.generated_at), "2025-01-15T12:00:00.000005+00:00");
    EXPECT_FALSE(s.tool_version.empty());
    EXPECT_EQ(s.data_paths, (std::vector<std::string>{"/d/one", "/d/two"}));
    EXPECT_EQ(s.plan, "pro");
    EXPECT_EQ(s.plan_info.display_name, "Pro");
    // Even the known pro plan is only a local estimate, not an official figure.
    EXPECT_EQ(s.plan_info.confidence, Confidence::local_estimate);
}

TEST(BuildSnapshot, PlanFallBacks) {
    struct Case {
        const char* plan;
        const char* name;
        const char* display_name;
        Confidence confidence;
        bool unverified;
        bool guidance;
    };
    // An empty plan becomes "custom". A known plan in another case is lower-cased (MAX5 → max5)
    // and stays verified. team is known but flagged unverified and comes with guidance. An unknown
    // name is kept as given, with unknown confidence, unverified and with guidance.
    const Case cases[] = {
        {"", "custom", "Custom", Confidence::local_estimate, false, false},
        {"team", "team", "Team (estimated)", Confidence::local_estimate, true, true},
        {"MAX5", "max5", "Max5", Confidence::local_estimate, false, false},
        {"weird", "weird", "weird", Confidence::unknown, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        // Empty analysis and limit 0: only the plan fields are under test here.
        const UsageSnapshot s = build_snapshot({}, SnapshotOptions{c.plan, {}}, 0, std::nullopt,
                                               std::nullopt, at(NOW_EPOCH));
        // s.plan keeps the text as given, so "MAX5" stays upper-case; only an empty plan is
        // replaced, with "custom". The normalised name is in plan_info.name.
        EXPECT_EQ(s.plan, *c.plan == '\0' ? "custom" : c.plan);
        EXPECT_EQ(s.plan_info.name, c.name);
        EXPECT_EQ(s.plan_info.display_name, c.display_name);
        EXPECT_EQ(s.plan_info.confidence, c.confidence);
        EXPECT_EQ(s.plan_info.unverified, c.unverified);
        EXPECT_EQ(s.plan_info.guidance.has_value(), c.guidance);
    }
}

TEST(BuildSnapshot, NoBlocksNoSources) {
    BlockSpec finished;
    finished.active = false;
    // An analysis with no blocks and one with only a finished block must give the same snapshot:
    // no active session, code 20.
    for (const data::AnalysisResult& data : {analysis({}), analysis({finished})}) {
        const UsageSnapshot s = build(data, 19000);
        EXPECT_EQ(s.status, SnapshotStatus::no_active_session);
        EXPECT_EQ(snapshot_status_code(s), 20);
        EXPECT_EQ(s.confidence, Confidence::local_estimate);
        EXPECT_FALSE(s.stale);
        // The five-hour window still reports the configured limit of 19,000, but nothing used, no
        // reset and unknown confidence. The seven-day window has no local figure at all.
        EXPECT_EQ(fields_of(s.five_hour),
                  (WindowFields{std::nullopt, std::nullopt, 19000, std::nullopt,
                                SourceKind::local_logs, Confidence::unknown}));
        EXPECT_EQ(fields_of(s.seven_day),
                  (WindowFields{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                SourceKind::local_logs, Confidence::unknown}));
        EXPECT_EQ(s.pace.label, PaceLabel::unknown);
        EXPECT_FALSE(s.pace.elapsed_percentage);
        EXPECT_FALSE(s.forecast.exhausted_at);
        EXPECT_FALSE(s.forecast.tokens_remaining);
        EXPECT_FALSE(s.forecast.minutes_remaining);
        EXPECT_FALSE(s.forecast.display);
        // Without an active block the forecast keeps the burn-rate basis, with unknown confidence
        // and every figure empty.
        EXPECT_EQ(s.forecast.basis, ForecastBasis::burn_rate_tokens_per_minute);
        EXPECT_EQ(s.forecast.confidence, Confidence::unknown);
        EXPECT_FALSE(s.local.is_active);
        EXPECT_FALSE(s.local.session_start);
        EXPECT_TRUE(s.local.model_distribution.empty());
        EXPECT_EQ(s.local.tokens.total_tokens(), 0);
    }
    // A limit of 0 leaves token_limit empty instead of writing a zero.
    EXPECT_FALSE(build({}, 0).five_hour.token_limit);
}

TEST(BuildSnapshot, ActiveBlockLocalFigures) {
    // Default spec: 6,000 input plus 2,000 output tokens count toward the limit. The cache tokens
    // (100 + 900) appear only in the token totals, which is why total_tokens is 9,000.
    const UsageSnapshot s = build(analysis({{}}), 19000);
    // 8,000 of 19,000 = 42.105...%; reset at the block's end, three hours from now.
    EXPECT_EQ(fields_of(s.five_hour),
              (WindowFields{42.1, 8000, 19000, "2025-01-15T15:00:00+00:00", SourceKind::local_logs,
                            Confidence::local_estimate}));
    EXPECT_EQ(s.five_hour.resets_at->epoch_seconds(), RESET_EPOCH);
    const TokenTotals& tokens = s.local.tokens;
    EXPECT_EQ(tokens.input_tokens, 6000);
    EXPECT_EQ(tokens.output_tokens, 2000);
    EXPECT_EQ(tokens.cache_creation_input_tokens, 100);
    EXPECT_EQ(tokens.cache_read_input_tokens, 900);
    EXPECT_EQ(tokens.total_tokens(), 9000);
    EXPECT_EQ(iso(s.local.session_start), "2025-01-15T10:00:00+00:00");
    EXPECT_EQ(iso(s.local.session_end), "2025-01-15T15:00:00+00:00");
    EXPECT_EQ(s.local.cost_usd, 1.234);
    EXPECT_EQ(s.local.sent_messages, 12);
    EXPECT_EQ(s.local.burn_rate_tokens_per_minute, 100.0);
    EXPECT_EQ(s.local.burn_rate_cost_per_hour, 0.9);
    // 8,000 tokens in 80 minutes: 100 per minute, 11,000 left -> 110 minutes.
    EXPECT_EQ(s.forecast.tokens_remaining, 11000);
    EXPECT_EQ(s.forecast.minutes_remaining, 110.0);
    // Now (12:00) plus 110 minutes gives 13:50. That is the same calendar date, so the display
    // starts with "Today".
    EXPECT_EQ(iso(s.forecast.exhausted_at), "2025-01-15T13:50:00+00:00");
    EXPECT_EQ(s.forecast.display, "Today 13:50 (estimated)");
    // With local token counts the basis is input plus output tokens per minute.
    EXPECT_EQ(s.forecast.basis, ForecastBasis::input_output_tokens_per_minute);
    EXPECT_EQ(s.forecast.confidence, Confidence::local_estimate);
    EXPECT_EQ(s.status, SnapshotStatus::ok);
    // 42.1 used against 40.0 elapsed.
    EXPECT_EQ(s.pace.label, PaceLabel::on_track);
    // Two of the block's five hours have passed (10:00 to 12:00), giving 40.0.
    EXPECT_EQ(s.pace.elapsed_percentage, 40.0);
}

TEST(BuildSnapshot, ActiveBlockWithoutLimit) {
    // With limit 0 tokens are still counted, but without a limit there is no percentage, no tokens
    // remaining and no minutes remaining.
    const UsageSnapshot s = build(analysis({{}}), 0);
    EXPECT_FALSE(s.five_hour.used_percentage);
    EXPECT_FALSE(s.five_hour.token_limit);
    EXPECT_EQ(s.five_hour.tokens_used, 8000);
    EXPECT_EQ(s.five_hour.confidence, Confidence::local_estimate);
    EXPECT_FALSE(s.forecast.tokens_remaining);
    EXPECT_FALSE(s.forecast.minutes_remaining);
    // An unknown percentage gives indeterminate, which shares code 20 with no_active_session.
    EXPECT_EQ(s.status, SnapshotStatus::indeterminate);
    EXPECT_EQ(snapshot_status_code(s), 20);
    EXPECT_EQ(s.pace.label, PaceLabel::unknown);
    EXPECT_EQ(s.pace.confidence, Confidence::unknown);
}

TEST(BuildSnapshot, StatusUsesTheUnroundedPercentage) {
    struct Case {
        std::int64_t used;
        std::int64_t limit;
        double shown;
        SnapshotStatus status;
        int code;
    };
    // The thresholds, as the cases show: below 95 % is ok (0), from 95 % is near_limit (10), and
    // from 100 % is limit_hit (11). The shown figure is rounded to one decimal, but the status is
    // taken from the exact ratio, so 94.96 shows as 95.0 yet stays ok.
    const Case cases[] = {
        {18990, 19000, 99.9, SnapshotStatus::near_limit, 10},  // 99.947...
        {9496, 10000, 95.0, SnapshotStatus::ok, 0},  // 94.96 shows as 95.0 but is below 95
        {9500, 10000, 95.0, SnapshotStatus::near_limit, 10},
        {19000, 19000, 100.0, SnapshotStatus::limit_hit, 11},
        {25000, 19000, 131.6, SnapshotStatus::limit_hit, 11},
        {0, 19000, 0.0, SnapshotStatus::ok, 0},
    };
    for (const auto& c : cases) {
        BlockSpec block_spec;
        block_spec.input = c.used;
        // Output is set to zero so the input count alone is the used figure.
        block_spec.output = 0;
        const UsageSnapshot s = build(analysis({block_spec}), c.limit);
        EXPECT_EQ(s.five_hour.used_percentage, c.shown) << c.used;
        EXPECT_EQ(s.status, c.status) << c.used;
        EXPECT_EQ(snapshot_status_code(s), c.code) << c.used;
    }
}

TEST(BuildSnapshot, LimitMessagesMeanLimitHit) {
    BlockSpec block_spec;
    block_spec.input = 5600;
    block_spec.output = 2000;  // 40 % of 19,000
    // The message overrides the 40 % figure: status is limit_hit, and the forecast reports the
    // limit as reached.
    block_spec.limit_message = true;
    block_spec.reset_time = at(RESET_EPOCH - 1800);  // 14:30
    const UsageSnapshot s = build(analysis({block_spec}), 19000);
    EXPECT_EQ(s.status, SnapshotStatus::limit_hit);
    EXPECT_TRUE(s.forecast.limit_reached);
    EXPECT_EQ(s.forecast.display, "limit hit");
    // With the limit reached there is no run-out time, and both tokens and minutes remaining are
    // zero.
    EXPECT_FALSE(s.forecast.exhausted_at);
    EXPECT_EQ(s.forecast.tokens_remaining, 0);
    EXPECT_EQ(s.forecast.minutes_remaining, 0.0);
    EXPECT_EQ(s.forecast.basis, ForecastBasis::input_output_tokens_per_minute);
    // The limit message's reset time wins over the block end.
    EXPECT_EQ(iso(s.five_hour.resets_at), "2025-01-15T14:30:00+00:00");
    EXPECT_EQ(epoch_of(s.five_hour.resets_at), RESET_EPOCH - 1800);

    // A limit message's reset time in another offset keeps that offset.
    block_spec.reset_time = Instant{(RESET_EPOCH - 1800) * 1'000'000 + 250000, 7200};
    // This is the same moment as 14:30 UTC plus 250 ms, written at +02:00 with its fractional
    // seconds kept.
    EXPECT_EQ(iso(build(analysis({block_spec}), 19000).five_hour.resets_at),
              "2025-01-15T16:30:00.250000+02:00");
}

TEST(BuildSnapshot, ExternalSourcesPrecedence) {
    struct Case {
        const char* name;
        std::optional<OfficialLimits> official;
        std::optional<ApiLimits> api;
        SourceKind five_kind;
        SourceKind seven_kind;
        Confidence headline;
        bool stale;
        int code;
    };
    constexpr SourceKind LOCAL = SourceKind::local_logs;
    constexpr SourceKind STATUSLINE = SourceKind::statusline;
    constexpr SourceKind API = SourceKind::usage_api;
    // As the cases show, a fresh statusline reading wins for each window where it has a
    // percentage, and the usage API is then ignored even for a window the statusline leaves empty.
    // A stale statusline gives way to a fresh API reading. A statusline reading without
    // percentages does not block the API. When only stale or empty readings exist, the local
    // estimate is shown and the snapshot is marked stale.
    const Case cases[] = {
        {"fresh official both windows", official(42.0, 97.0), std::nullopt, STATUSLINE, STATUSLINE,
         Confidence::official, false, 10},
        {"official seven-day only", official(std::nullopt, 96.0), std::nullopt, LOCAL, STATUSLINE,
         Confidence::local_estimate, false, 10},
        {"stale official, no api", official(42.0, 97.0, true), std::nullopt, LOCAL, LOCAL,
         Confidence::local_estimate, true, 0},
        {"stale official, fresh api", official(42.0, 97.0, true), api(55.0, std::nullopt), API,
         LOCAL, Confidence::experimental, false, 0},
        {"stale official, stale api", official(42.0, 97.0, true), api(55.0, 1.0, true), LOCAL,
         LOCAL, Confidence::local_estimate, true, 0},
        {"fresh official, stale api", official(42.0, std::nullopt), api(99.0, 99.0, true),
         STATUSLINE, LOCAL, Confidence::official, false, 0},
        {"fresh official, fresh api ignored", official(42.0, std::nullopt), api(99.0, 99.0),
         STATUSLINE, LOCAL, Confidence::official, false, 0},
        {"official without percentages, api seven-day", official(std::nullopt, std::nullopt),
         api(std::nullopt, 20.0), LOCAL, API, Confidence::experimental, false, 0},
        {"fresh official without percentages, stale api", official(std::nullopt, std::nullopt),
         api(50.0, 50.0, true), LOCAL, LOCAL, Confidence::local_estimate, true, 0},
    };
    // Local estimate: 1,900 of 19,000 = 10 %.
    BlockSpec block_spec;
    // The low local figure means that any code 10 comes from the 96 or 97 % seven-day readings;
    // the status follows the larger window.
    block_spec.input = 1900;
    block_spec.output = 0;
    for (const auto& c : cases) {
        const UsageSnapshot s = build(analysis({block_spec}), 19000, c.official, c.api);
        EXPECT_EQ(s.five_hour.source.kind, c.five_kind) << c.name;
        EXPECT_EQ(s.seven_day.source.kind, c.seven_kind) << c.name;
        EXPECT_EQ(s.confidence, c.headline) << c.name;
        EXPECT_EQ(s.stale, c.stale) << c.name;
        EXPECT_EQ(snapshot_status_code(s), c.code) << c.name;
    }
}

TEST(BuildSnapshot, ExternalWindowForm) {
    const UsageSnapshot s = build(analysis({{}}), 19000, official(42.0, 97.0));
    // An external window carries only a percentage and the reading's reset time. tokens_used and
    // token_limit stay empty even though the local block has counts.
    EXPECT_EQ(fields_of(s.five_hour),
              (WindowFields{42.0, std::nullopt, std::nullopt, "2025-01-15T15:00:00+00:00",
                            SourceKind::statusline, Confidence::official}));
    // The seven-day reset comes from the reading, one day after the five-hour one.
    EXPECT_EQ(fields_of(s.seven_day),
              (WindowFields{97.0, std::nullopt, std::nullopt, "2025-01-16T15:00:00+00:00",
                            SourceKind::statusline, Confidence::official}));
    EXPECT_FALSE(s.five_hour.calibration);
    // The status follows the larger official figure; the local 42 % no longer counts.
    EXPECT_EQ(s.status, SnapshotStatus::near_limit);

    OfficialLimits no_reset = official(30.0, std::nullopt);
    // Without a reset time the window has no resets_at. Pace then has no elapsed time to compare
    // against and reports unknown, though it still names the statusline as its source.
    no_reset.five_hour->resets_at_epoch.reset();
    const UsageSnapshot t = build(analysis({{}}), 19000, no_reset);
    EXPECT_FALSE(t.five_hour.resets_at);
    EXPECT_EQ(t.pace.label, PaceLabel::unknown);
    EXPECT_EQ(t.pace.source.kind, SourceKind::statusline);
}

TEST(BuildSnapshot, OfficialFiveHourReplacesTheLocalStatusPercentage) {
    // Local 99.9 % would be near the limit; the fresh official 20 % decides.
    BlockSpec block_spec;
    block_spec.input = 18990;
    block_spec.output = 0;
    const UsageSnapshot s = build(analysis({block_spec}), 19000, official(20.0, std::nullopt));
    EXPECT_EQ(s.status, SnapshotStatus::ok);
    // The seven-day window alone combines with the local figure through the larger one.
    const UsageSnapshot t = build(analysis({block_spec}), 19000, official(std::nullopt, 30.0));
    // 30 % for seven days against 99.9 % local for five hours: the larger, local figure gives
    // near_limit.
    EXPECT_EQ(t.status, SnapshotStatus::near_limit);
}

TEST(BuildSnapshot, ForecastComesFromThePercentageTheWindowShows) {
    // Locally 18,990 of 19,000 tokens, which alone would run out within seconds; the window
    // opened at 10:00, two hours before now.
    BlockSpec nearly_full;
    nearly_full.input = 18990;
    nearly_full.output = 0;
    // A five-hour reading without a reset time, so the window's start is unknown and no rate can
    // be formed.
    OfficialLimits no_reset = official(40.0, std::nullopt);
    no_reset.five_hour->resets_at_epoch.reset();
    struct Case {
        const char* name;
        data::AnalysisResult data;
        std::optional<OfficialLimits> official;
        std::optional<ApiLimits> api;
        std::optional<double> minutes;
        std::optional<std::string> display;
        Confidence confidence;
    };
    // The rate is the shown percentage divided by the minutes since the window's start, five hours
    // before its reset (10:00 here). For the usage API, 80 % in 120 minutes leaves 20 % for 30
    // more minutes, hence 12:30. The local 18,990 tokens play no part in any case.
    const Case cases[] = {
        // 40 % in 120 minutes: the other 60 % take 180 more.
        {"official over a nearly full local block", analysis({nearly_full}), official(40.0, 5.0),
         std::nullopt, 180.0, "Today 15:00 (estimated)", Confidence::official},
        {"official without an active block", analysis({}), official(40.0, std::nullopt),
         std::nullopt, 180.0, "Today 15:00 (estimated)", Confidence::official},
        {"usage API", analysis({nearly_full}), std::nullopt, api(80.0, std::nullopt), 30.0,
         "Today 12:30 (estimated)", Confidence::experimental},
        {"official without a reset time", analysis({nearly_full}), no_reset, std::nullopt,
         std::nullopt, std::nullopt, Confidence::official},
    };
    for (const auto& c : cases) {
        const Forecast forecast = build(c.data, 19000, c.official, c.api).forecast;
        EXPECT_EQ(forecast.minutes_remaining, c.minutes) << c.name;
        EXPECT_EQ(forecast.display, c.display) << c.name;
        EXPECT_FALSE(forecast.tokens_remaining) << c.name << ": no token counts";
        EXPECT_EQ(forecast.basis, ForecastBasis::used_percentage_per_minute) << c.name;
        EXPECT_EQ(forecast.confidence, c.confidence) << c.name;
        if (c.minutes) {
            // The run-out time is now plus the minutes: 180 minutes after 12:00 is 15:00,
            // NOW_EPOCH + 10,800.
            EXPECT_EQ(epoch_of(forecast.exhausted_at),
                      NOW_EPOCH + static_cast<std::int64_t>(*c.minutes * 60))
                << c.name;
        } else {
            EXPECT_FALSE(forecast.exhausted_at) << c.name;
        }
    }

    // At 100 % official the limit is reached: no run-out time at all.
    const UsageSnapshot reached = build(analysis({{}}), 19000, official(100.0, std::nullopt));
    EXPECT_EQ(reached.status, SnapshotStatus::limit_hit);
    EXPECT_TRUE(reached.forecast.limit_reached);
    EXPECT_EQ(reached.forecast.display, "limit hit");
    EXPECT_FALSE(reached.forecast.exhausted_at);
    EXPECT_EQ(reached.forecast.minutes_remaining, 0.0);
}

// A calibration by cost from 5 samples whose current usage reads `percentage` (none: the
// window's start is unknown).
WindowCalibration calibrated(std::optional<double> percentage) {
    core::Calibration calibration;
    calibration.measure = core::CalibrationMeasure::cost;
    calibration.budget = 12.5;
    calibration.samples = 5;
    // The JSON document writes this spread rounded to four decimals, as 0.0123.
    calibration.spread = 0.0123456;
    calibration.newest_sample_epoch = NOW_EPOCH - 3600;
    // One implied budget: an hour before now, 40 % had been used with 5.0 USD and 500,000 tokens.
    // That scales to 5.0 / 0.4 = 12.5 USD and 500,000 / 0.4 = 1,250,000 tokens, matching budget.
    calibration.implied = {
        core::ImpliedBudget{{NOW_EPOCH - 3600, 40.0, RESET_EPOCH}, {5.0, 500000}, 12.5, 1250000.0}};
    return WindowCalibration{calibration, percentage};
}

TEST(BuildSnapshot, CalibratedWindowsBetweenOfficialAndPlanFigures) {
    struct Case {
        const char* name;
        std::optional<OfficialLimits> official;
        LimitCalibrations calibrations;
        SourceKind five_kind;
        SourceKind seven_kind;
        double five_percentage;
        Confidence headline;
        int code;
    };
    constexpr SourceKind LOCAL = SourceKind::local_logs;
    constexpr SourceKind CALIBRATION = SourceKind::calibration;
    constexpr SourceKind STATUSLINE = SourceKind::statusline;
    // Precedence, as the cases show: fresh statusline figures come first, then a calibration that
    // reads a current percentage, then the local plan estimate, and stale statusline figures lose
    // to a calibration. The shown percentage is rounded to one decimal (42.04 → 42.0). A seven-day
    // figure alone still drives the status through the larger window, e.g. 99 % gives code 10.
    const Case cases[] = {
        {"no official figures: calibrated",
         std::nullopt,
         {calibrated(42.04), std::nullopt},
         CALIBRATION,
         LOCAL,
         42.0,
         Confidence::calibrated,
         0},
        {"stale official figures: calibrated",
         official(10.0, 10.0, true),
         {calibrated(96.0), calibrated(20.0)},
         CALIBRATION,
         CALIBRATION,
         96.0,
         Confidence::calibrated,
         10},
        {"over the budget",
         std::nullopt,
         {calibrated(130.0), std::nullopt},
         CALIBRATION,
         LOCAL,
         130.0,
         Confidence::calibrated,
         11},
        {"seven-day calibrated alone counts by the larger figure",
         std::nullopt,
         {std::nullopt, calibrated(99.0)},
         LOCAL,
         CALIBRATION,
         10.0,
         Confidence::local_estimate,
         10},
        {"fresh official figures win",
         official(42.0, 12.0),
         {calibrated(99.0), calibrated(99.0)},
         STATUSLINE,
         STATUSLINE,
         42.0,
         Confidence::official,
         0},
        {"fresh official five-hour, calibrated seven-day",
         official(42.0, std::nullopt),
         {calibrated(99.0), calibrated(97.0)},
         STATUSLINE,
         CALIBRATION,
         42.0,
         Confidence::official,
         10},
        {"no window start: the plan estimate stays",
         std::nullopt,
         {calibrated(std::nullopt), std::nullopt},
         LOCAL,
         LOCAL,
         10.0,
         Confidence::local_estimate,
         0},
    };
    // Local estimate: 1,900 of 19,000 = 10 %.
    BlockSpec block_spec;
    block_spec.input = 1900;
    block_spec.output = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calibrations are the last argument of build_snapshot, after the clock, so this test
        // calls it directly instead of build().
        const UsageSnapshot s =
            build_snapshot(analysis({block_spec}), pro_options(), 19000, c.official, std::nullopt,
                           at(NOW_EPOCH), c.calibrations);
        EXPECT_EQ(s.five_hour.source.kind, c.five_kind);
        EXPECT_EQ(s.seven_day.source.kind, c.seven_kind);
        EXPECT_EQ(s.five_hour.used_percentage, c.five_percentage);
        EXPECT_EQ(s.confidence, c.headline);
        EXPECT_EQ(snapshot_status_code(s), c.code);
        // Each window carries the calibration it was given, whatever figure it shows.
        EXPECT_EQ(s.five_hour.calibration.has_value(), c.calibrations.five_hour.has_value());
        EXPECT_EQ(s.seven_day.calibration.has_value(), c.calibrations.seven_day.has_value());
        if (s.five_hour.calibration) {
            EXPECT_EQ(s.five_hour.calibration->budget, 12.5);
        }
    }
}

TEST(BuildSnapshot, CalibratedWindowForm) {
    const UsageSnapshot s = build_snapshot(analysis({{}}), pro_options(), 19000, std::nullopt,
                                           std::nullopt, at(NOW_EPOCH), {calibrated(61.66), {}});
    // 61.66 rounds to 61.7. As with statusline figures, there are no token counts, and the reset
    // still comes from the local block's end at 15:00.
    EXPECT_EQ(fields_of(s.five_hour),
              (WindowFields{61.7, std::nullopt, std::nullopt, "2025-01-15T15:00:00+00:00",
                            SourceKind::calibration, Confidence::calibrated}));
    // The source records the calibration's measure and sample count along with the kind.
    EXPECT_EQ(s.five_hour.source, (LimitSource{SourceKind::calibration,
                                               core::CalibrationMeasure::cost, std::size_t{5}}));
    ASSERT_TRUE(s.five_hour.calibration);
    EXPECT_EQ(s.five_hour.calibration->samples, 5u);
    // Pace takes both its confidence and its source from the calibrated five-hour window.
    EXPECT_EQ(s.pace.confidence, Confidence::calibrated);
    EXPECT_EQ(s.pace.source, s.five_hour.source);
}

TEST(BuildSnapshot, AFutureCapturedResetKeepsTheOfficialWindow) {
    // The block ends at 15:00; the captured window resets at 13:30 and its figures are stale.
    OfficialLimits stale = official(70.0, 70.0, true);
    // NOW_EPOCH + 5,400 s is 13:30, which is before the block's 15:00 end.
    stale.five_hour->resets_at_epoch = NOW_EPOCH + 5400;
    struct Case {
        const char* name;
        LimitCalibrations calibrations;
        SourceKind kind;
    };
    // Whether the percentage comes from the plan estimate or from a calibration, a stale reading's
    // reset time that is still ahead is kept. It gets official confidence for the reset time
    // alone.
    const Case cases[] = {
        {"plan estimate", {}, SourceKind::local_logs},
        {"calibrated", {calibrated(50.0), std::nullopt}, SourceKind::calibration}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UsageSnapshot s = build_snapshot(analysis({{}}), pro_options(), 19000, stale,
                                               std::nullopt, at(NOW_EPOCH), c.calibrations);
        EXPECT_EQ(s.five_hour.source.kind, c.kind);
        EXPECT_EQ(iso(s.five_hour.resets_at), "2025-01-15T13:30:00+00:00");
        EXPECT_EQ(s.five_hour.resets_at_confidence, Confidence::official);
        // Three and a half of five hours have passed in the official window.
        EXPECT_EQ(s.pace.elapsed_percentage, 70.0);
    }
    // A damaged reset time far ahead is no window at all.
    OfficialLimits damaged = stale;
    // With the largest int64 as the reset time, the snapshot falls back to the block's end,
    // RESET_EPOCH.
    damaged.five_hour->resets_at_epoch = std::numeric_limits<std::int64_t>::max();
    const UsageSnapshot d = build(analysis({{}}), 19000, damaged);
    EXPECT_EQ(epoch_of(d.five_hour.resets_at), RESET_EPOCH);
    // Once that reset time has passed, the local block decides again.
    stale.five_hour->resets_at_epoch = NOW_EPOCH;
    const UsageSnapshot s = build(analysis({{}}), 19000, stale);
    EXPECT_EQ(epoch_of(s.five_hour.resets_at), RESET_EPOCH);
    // A reset taken from the block's end leaves resets_at_confidence unset.
    EXPECT_FALSE(s.five_hour.resets_at_confidence);
}

TEST(BuildSnapshot, ForecastCrossesMidnight) {
    BlockSpec block_spec;
    block_spec.input = 4000;
    block_spec.output = 0;
    block_spec.duration = 40.0;  // 100 tokens a minute, 15,000 left -> 150 minutes
    const UsageSnapshot s = build(analysis({block_spec}), 19000, std::nullopt, std::nullopt,
                                  at(1736978400));  // 2025-01-15T22:00:00Z
    // 4,000 tokens in 40 minutes is 100 a minute, and 15,000 remain, so the forecast is 150
    // minutes. From 22:00 that crosses into the next calendar day, which the display marks as
    // "Tomorrow".
    EXPECT_EQ(s.forecast.minutes_remaining, 150.0);
    EXPECT_EQ(iso(s.forecast.exhausted_at), "2025-01-16T00:30:00+00:00");
    EXPECT_EQ(epoch_of(s.forecast.exhausted_at), 1736978400 + 9000);
    EXPECT_EQ(s.forecast.display, "Tomorrow 00:30 (estimated)");
}

TEST(BuildSnapshot, ForecastWithoutRate) {
    BlockSpec block_spec;
    // With nothing used, all 19,000 tokens remain, but a zero rate gives no minutes and no
    // display; confidence stays local_estimate.
    block_spec.input = 0;
    block_spec.output = 0;
    const UsageSnapshot s = build(analysis({block_spec}), 19000);
    EXPECT_EQ(s.forecast.tokens_remaining, 19000);
    EXPECT_FALSE(s.forecast.minutes_remaining);
    EXPECT_FALSE(s.forecast.display);
    EXPECT_EQ(s.forecast.confidence, Confidence::local_estimate);
}

TEST(ForecastDisplay, PrefixByCalendarDate) {
    struct Case {
        std::int64_t end;
        std::int64_t now;
        const char* expected;
    };
    // The prefix compares the calendar date of the end with that of now: the same date gives
    // "Today", the next date gives "Tomorrow", and a later date is written out in full. Times are
    // HH:MM without seconds, so 15:05 here comes from RESET_EPOCH + 300 s.
    const Case cases[] = {
        {1736953200 + 300, 1736942400, "Today 15:05 (estimated)"},
        {1736987400, 1736978400, "Tomorrow 00:30 (estimated)"},
        {1737191700, 1736942400, "2025-01-18 09:15 (estimated)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forecast_display(at(c.end), at(c.now)), c.expected);
    }
}

TEST(BuildSnapshot, PaceAgainstElapsedTime) {
    struct Case {
        double used;
        std::int64_t reset;
        PaceLabel label;
        double elapsed;
    };
    // Pace compares used with elapsed percentage of the five-hour window, whose start is the reset
    // minus five hours. Being more than 10 points ahead gives slow_down, more than 10 behind gives
    // speed_up, and exactly 10 either way stays on_track. Elapsed is held to 0–100: a reset more
    // than five hours away counts as 0, and a passed reset as 100.
    const Case cases[] = {
        {70.0, NOW_EPOCH + 3 * 3600, PaceLabel::slow_down, 40.0},
        {45.0, NOW_EPOCH + 3 * 3600, PaceLabel::on_track, 40.0},
        {25.0, NOW_EPOCH + 3 * 3600, PaceLabel::speed_up, 40.0},
        {50.0, NOW_EPOCH + 3 * 3600, PaceLabel::on_track, 40.0},  // exactly +10
        {30.0, NOW_EPOCH + 3 * 3600, PaceLabel::on_track, 40.0},  // exactly -10
        {5.0, NOW_EPOCH + 6 * 3600, PaceLabel::on_track, 0.0},    // reset more than 5 h ahead
        {20.0, NOW_EPOCH - 60, PaceLabel::speed_up, 100.0},       // reset already passed
    };
    for (const auto& c : cases) {
        OfficialLimits limits;
        limits.five_hour = WindowReading{c.used, c.reset};
        // With no blocks, pace comes from the statusline reading alone.
        const Pace pace = build({}, 19000, limits).pace;
        EXPECT_EQ(pace.label, c.label) << c.used << " " << c.reset;
        EXPECT_EQ(pace.elapsed_percentage, c.elapsed) << c.used << " " << c.reset;
        EXPECT_EQ(pace.used_percentage, c.used);
        EXPECT_EQ(epoch_of(pace.resets_at), c.reset);
        EXPECT_EQ(pace.source, (LimitSource{SourceKind::statusline, std::nullopt, std::nullopt}));
        EXPECT_EQ(pace.confidence, Confidence::official);
    }
}

TEST(BuildSnapshot, ModelDistributionByFamily) {
    BlockSpec block_spec;
    // Families are recognised regardless of case (Claude-Opus-4 → opus), an unrecognised name goes
    // to "other", and a model with no usage still appears, at 0 %.
    block_spec.per_model = {
        {"gpt-4o", {100, 100, 0, 0, 0.0, 1}},
        {"claude-3-5-sonnet-20241022", {3000, 1000, 50, 50, 0.123456, 1}},
        {"Claude-Opus-4", {200, 0, 0, 0, 0.5, 1}},
        {"claude-sonnet-4", {500, 100, 0, 0, 0.1, 1}},
        {"claude-3-haiku", {}},
    };
    const std::vector<ModelShare> distribution =
        build(analysis({block_spec}), 19000).local.model_distribution;
    // Total 5,000: sonnet 4,600 (92.0), other 200 and opus 200 (4.0 each, first met first).
    struct Expected {
        const char* family;
        double percentage;
        std::int64_t input;
        std::int64_t output;
        double cost;
    };
    // Shares use input plus output only, so the cache tokens (50 + 50) are left out. Entries are
    // ordered by share, and ties keep the order in which they were met. The sonnet cost 0.123456 +
    // 0.1 = 0.223456 is rounded to 0.2235.
    const Expected expected[] = {{"sonnet", 92.0, 3500, 1100, 0.2235},
                                 {"other", 4.0, 100, 100, 0.0},
                                 {"opus", 4.0, 200, 0, 0.5},
                                 {"haiku", 0.0, 0, 0, 0.0}};
    ASSERT_EQ(distribution.size(), std::size(expected));
    for (std::size_t i = 0; i < distribution.size(); ++i) {
        SCOPED_TRACE(expected[i].family);
        EXPECT_EQ(distribution[i].family, expected[i].family);
        EXPECT_EQ(distribution[i].percentage, expected[i].percentage);
        EXPECT_EQ(distribution[i].input_tokens, expected[i].input);
        EXPECT_EQ(distribution[i].output_tokens, expected[i].output);
        EXPECT_EQ(distribution[i].cost_usd, expected[i].cost);
    }
}

TEST(BuildSnapshot, LocalHistorySkipsGaps) {
    BlockSpec done;
    done.active = false;
    done.cost = 0.00004;
    BlockSpec gap;
    gap.active = false;
    gap.gap = true;
    gap.cost = 100.0;
    BlockSpec current;
    current.cost = 0.00001;
    // The gap block is skipped, so its 100.0 USD is not counted. Tokens are 9,000 from each real
    // block, cache included. Cost is 0.00004 + 0.00001 = 0.00005, which rounded to four decimals
    // gives 0.0001.
    const LocalHistory history = build(analysis({done, gap, current}), 19000).local_history;
    EXPECT_EQ(history.total_tokens, 18000);
    EXPECT_EQ(history.total_cost_usd, 0.0001);
}

TEST(BuildSnapshot, FirstActiveBlockCounts) {
    BlockSpec done;
    done.active = false;
    done.input = 100000;
    BlockSpec current;
    // The finished 100,000-token block and the second active copy are both ignored: the five-hour
    // figure comes from the first active block only.
    const UsageSnapshot s = build(analysis({done, current, current}), 19000);
    EXPECT_EQ(s.five_hour.tokens_used, 8000);
}

// The one place where the document's form is pinned: keys and their order, nulls, whole and
// real numbers, the reset-time confidence written only when there is one.
TEST(SnapshotJson, DocumentForm) {
    OfficialLimits stale = official(70.0, 30.5, true);
    stale.five_hour->resets_at_epoch = NOW_EPOCH + 5400;
    const UsageSnapshot s =
        build_snapshot(analysis({{}}), SnapshotOptions{"pro", {"/d/one"}}, 19000, stale,
                       std::nullopt, at(NOW_EPOCH), {calibrated(61.66), std::nullopt});
    // The tool version is replaced with "V" before the comparison, so the expected text does not
    // depend on the build.
    std::string text = format_json(to_json(s));
    const std::string version = "\"version\": \"" + s.tool_version + "\"";
    text.replace(text.find(version), version.size(), "\"version\": \"V\"");
    // Traced: the stale reading's reset at 13:30 is kept, so the window starts at 08:30 and 210 of
    // 300 minutes have passed (70 %). At 61.7 % in 210 minutes, the remaining 38.3 % takes about
    // 130.36 minutes, shown as 130.4. The run-out time is 12:00 + 7,824 s (130.4 minutes), which
    // is 14:10:24. The stale seven-day 30.5 is passed over, so that window is empty and the
    // snapshot is marked stale.
    const std::string expected = R"json({
  "schema_version": "1.0",
  "generated_at": "2025-01-15T12:00:00+00:00",
  "tool": {
    "name": "tallyhawk",
    "version": "V"
  },
  "source": {
    "kind": "claude_code_jsonl",
    "account": null,
    "data_paths": [
      "/d/one"
    ]
  },
  "confidence": "calibrated",
  "stale": true,
  "plan": "pro",
  "plan_info": {
    "name": "pro",
    "display_name": "Pro",
    "confidence": "local_estimate",
    "unverified": false,
    "guidance": null
  },
  "limits": {
    "five_hour": {
      "used_percentage": 61.7,
      "tokens_used": null,
      "token_limit": null,
      "resets_at": "2025-01-15T13:30:00+00:00",
      "resets_at_epoch": 1736947800,
      "source": {
        "kind": "calibration",
        "measure": "cost",
        "samples": 5
      },
      "confidence": "calibrated",
      "resets_at_confidence": "official",
      "calibration": {
        "measure": "cost",
        "budget": 12.5,
        "samples": 5,
        "spread": 0.0123,
        "newest_sample_at": "2025-01-15T11:00:00+00:00",
        "newest_sample_epoch": 1736938800,
        "implied_budgets": [
          {
            "captured_at": "2025-01-15T11:00:00+00:00",
            "resets_at": "2025-01-15T15:00:00+00:00",
            "used_percentage": 40.0,
            "cost_usd": 5.0,
            "tokens": 500000,
            "cost_budget": 12.5,
            "tokens_budget": 1250000.0
          }
        ]
      }
    },
    "seven_day": {
      "used_percentage": null,
      "tokens_used": null,
      "token_limit": null,
      "resets_at": null,
      "resets_at_epoch": null,
      "source": {
        "kind": "claude_code_jsonl"
      },
      "confidence": "unknown",
      "calibration": null
    }
  },
  "local": {
    "is_active": true,
    "session_start": "2025-01-15T10:00:00+00:00",
    "session_end": "2025-01-15T15:00:00+00:00",
    "tokens": {
      "input_tokens": 6000,
      "output_tokens": 2000,
      "cache_creation_input_tokens": 100,
      "cache_read_input_tokens": 900,
      "total_tokens": 9000
    },
    "cost_usd": 1.234,
    "sent_messages": 12,
    "burn_rate_tokens_per_minute": 100.0,
    "burn_rate_cost_per_hour": 0.9,
    "model_distribution": [
      {
        "family": "sonnet",
        "percentage": 100.0,
        "input_tokens": 6000,
        "output_tokens": 2000,
        "cost_usd": 1.234
      }
    ]
  },
  "local_history": {
    "label": "local_history",
    "total_tokens": 9000,
    "total_cost_usd": 1.234,
    "source": {
      "kind": "claude_code_jsonl"
    },
    "confidence": "local_estimate"
  },
  "pace": {
    "label": "on track",
    "used_percentage": 61.7,
    "elapsed_percentage": 70.0,
    "resets_at": "2025-01-15T13:30:00+00:00",
    "resets_at_epoch": 1736947800,
    "source": {
      "kind": "calibration",
      "measure": "cost",
      "samples": 5
    },
    "confidence": "calibrated"
  },
  "forecast": {
    "predicted_tokens_exhausted_at": "2025-01-15T14:10:24+00:00",
    "predicted_tokens_exhausted_epoch": 1736950224,
    "tokens_remaining": null,
    "minutes_remaining": 130.4,
    "basis": "used_percentage_per_minute",
    "confidence": "calibrated",
    "display": "Today 14:10 (estimated)"
  },
  "status": {
    "code": 0,
    "label": "ok"
  }
})json";
    EXPECT_EQ(text, expected);

    // Without an active block: nulls for what is not known, a real zero for the cost.
    const Json local = to_json(build({}, 19000))["local"];
    // The compact style writes the whole object on one line, with ", " and ": " as separators.
    EXPECT_EQ(utils::write_json(local, utils::JsonStyle::compact),
              R"({"is_active": false, "session_start": null, "session_end": null, )"
              R"("tokens": {"input_tokens": 0, "output_tokens": 0, )"
              R"("cache_creation_input_tokens": 0, "cache_read_input_tokens": 0, )"
              R"("total_tokens": 0}, "cost_usd": 0.0, "sent_messages": 0, )"
              R"("burn_rate_tokens_per_minute": null, "burn_rate_cost_per_hour": null, )"
              R"("model_distribution": []})");

    // A reached limit: whole zeros left and no run-out time.
    BlockSpec limit_hit;
    limit_hit.limit_message = true;
    const Json forecast = to_json(build(analysis({limit_hit}), 19000))["forecast"];
    // Here minutes_remaining is written as a whole 0, while non-zero minutes elsewhere are written
    // as reals such as 130.4.
    EXPECT_EQ(
        utils::write_json(forecast, utils::JsonStyle::compact),
        R"({"predicted_tokens_exhausted_at": null, "predicted_tokens_exhausted_epoch": null, )"
        R"("tokens_remaining": 0, "minutes_remaining": 0, )"
        R"("basis": "input_output_tokens_per_minute", "confidence": "local_estimate", )"
        R"("display": "limit hit"})");
}

TEST(IsoToEpoch, WholeSecondsWithTheOffsetApplied) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // Fractional seconds are cut off toward zero, so .999999 is dropped and half a second before
    // the epoch gives 0. Offsets with or without a colon are applied, and a space separator
    // without an offset is read as UTC. Empty text, text that is not a time, and trailing text
    // after a valid time all give an empty optional.
    const Case cases[] = {
        // The forms themselves are tested with the reader (iso8601_test).
        {"2025-01-15T15:00:00+00:00", 1736953200},
        {"2025-01-15T15:00:00.999999+00:00", 1736953200},
        {"2025-01-15T17:00:00+02:00", 1736953200},
        {"2025-01-15T10:00:00-0500", 1736953200},
        {"2025-01-15 15:00:00", 1736953200},
        {"1969-12-31T23:59:59.500000+00:00", 0},
        {"1969-12-31T23:59:59+00:00", -1},
        {"", std::nullopt},
        {"not a time", std::nullopt},
        {"2025-01-15T15:00:00+00:00junk", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso_to_epoch(c.text), c.expected) << c.text;
    }
}

TEST(SnapshotStatusCode, OneCodePerStatus) {
    struct Case {
        SnapshotStatus status;
        int code;
        const char* label;
    };
    // no_active_session and indeterminate share code 20; each label is the text that to_string
    // writes.
    const Case cases[] = {{SnapshotStatus::ok, 0, "ok"},
                          {SnapshotStatus::near_limit, 10, "near_limit"},
                          {SnapshotStatus::limit_hit, 11, "limit_hit"},
                          {SnapshotStatus::no_active_session, 20, "no_active_session"},
                          {SnapshotStatus::indeterminate, 20, "indeterminate"}};
    for (const auto& c : cases) {
        // A default snapshot with only its status set is enough to get each code.
        UsageSnapshot s;
        s.status = c.status;
        EXPECT_EQ(snapshot_status_code(s), c.code) << c.label;
        EXPECT_EQ(to_string(c.status), c.label);
    }
}

}  // namespace
}  // namespace tallyhawk::output
