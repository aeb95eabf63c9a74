/*
 * Tests the output formatters. format_compact builds a " | "-joined status line from a
 * UsageSnapshot. format_terminal_title fills a template of {name:spec} placeholders. format_text
 * flattens JSON into path=value lines, and format_json pretty-prints JSON. Test snapshots come
 * from SnapshotSpec through make_snapshot, and clock_time makes instants that carry a UTC offset,
 * so reset clocks can be checked on their own local time. A missing or non-finite value is
 * expected to print as a placeholder such as "--" or "--:--", not as a number.
 */
#include "tallyhawk/output/formatters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace tallyhawk::output {
namespace {

using utils::Instant;
using utils::Json;

// 2025-01-15 at hour:minute on the clock of `offset_seconds` east of UTC.
Instant clock_time(int hour, int minute, std::int32_t offset_seconds = 0) {
    constexpr std::int64_t DAY_EPOCH = 1736899200;  // 2025-01-15T00:00:00Z
    // Subtracting the offset makes the wall-clock reading come out as hour:minute. For example,
    // clock_time(12, 30, 7200) lies at 10:30 UTC but reads 12:30 on its own clock.
    const std::int64_t epoch = DAY_EPOCH + hour * 3600 + minute * 60 - offset_seconds;
    // The epoch is scaled to microseconds; the offset travels with the instant.
    return Instant{epoch * 1'000'000, offset_seconds};
}

// The members of a snapshot that the formatters read.
struct SnapshotSpec {
    // By default the spec is an active local window: 8000 of 19000 tokens, shown as
    // "(8.0K/19.0K)", resetting at 15:00.
    std::optional<double> five_pct = 42.1;
    std::optional<std::int64_t> tokens_used = 8000;
    std::optional<std::int64_t> token_limit = 19000;
    std::optional<Instant> resets_at = clock_time(15, 0);
    // With no weekly percentage and unknown confidence, the default line has no "7d" part.
    std::optional<double> seven_pct;
    Confidence seven_confidence = Confidence::unknown;
    std::optional<double> burn = 1234.5;
    double cost = 1.234;
    PaceLabel pace = PaceLabel::on_track;
    std::string plan = "pro";
};

UsageSnapshot make_snapshot(const SnapshotSpec& s) {
    UsageSnapshot snapshot;
    snapshot.plan = s.plan;
    snapshot.five_hour.used_percentage = s.five_pct;
    snapshot.five_hour.tokens_used = s.tokens_used;
    snapshot.five_hour.token_limit = s.token_limit;
    snapshot.five_hour.resets_at = s.resets_at;
    // The five-hour confidence is always set to local_estimate, whatever the spec holds.
    snapshot.five_hour.confidence = Confidence::local_estimate;
    snapshot.seven_day.used_percentage = s.seven_pct;
    snapshot.seven_day.confidence = s.seven_confidence;
    snapshot.local.burn_rate_tokens_per_minute = s.burn;
    snapshot.local.cost_usd = s.cost;
    snapshot.pace.label = s.pace;
    return snapshot;
}

// Without token counts, the "(used/limit)" part is dropped. An official 12% week adds "7d 12.0%".
SnapshotSpec official_spec() {
    SnapshotSpec s;
    s.five_pct = 42.0;
    s.tokens_used.reset();
    s.token_limit.reset();
    s.seven_pct = 12.0;
    s.seven_confidence = Confidence::official;
    s.burn = 150.0;
    s.cost = 1.23;
    s.pace = PaceLabel::slow_down;
    return s;
}

// The idle spec still keeps token_limit 19000, which the "limit only" title case relies on.
SnapshotSpec idle_spec() {
    SnapshotSpec s;
    s.five_pct.reset();
    s.tokens_used.reset();
    s.resets_at.reset();
    s.burn.reset();
    s.cost = 0.0;
    s.pace = PaceLabel::unknown;
    return s;
}

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

TEST(FormatCompact, Lines) {
    struct Case {
        const char* name;
        SnapshotSpec snapshot_spec;
        std::string expected;
    };
    SnapshotSpec no_limit;
    no_limit.five_pct.reset();
    no_limit.token_limit.reset();
    SnapshotSpec zero_limit;
    zero_limit.token_limit = 0;
    SnapshotSpec cut_burn;
    cut_burn.burn = 150.9;
    SnapshotSpec experimental_week = official_spec();
    experimental_week.seven_confidence = Confidence::experimental;
    SnapshotSpec speed_up;
    speed_up.pace = PaceLabel::speed_up;
    SnapshotSpec nan_cost = idle_spec();
    nan_cost.cost = NOT_A_NUMBER;
    // The cases show these rules. A limit of 0 prints "?" like an unknown limit. A burn rate of
    // 150.9 is cut to 150, not rounded. An experimental week is left out while an official one is
    // shown. An unknown pace drops the pace part. A NaN cost prints "$0.00".
    const Case cases[] = {
        {"active local",
         {},
         "claude 42.1% (8.0K/19.0K) | 1.2K tokens/min incl. cache | reset 15:00 | pace=on-track | "
         "$1.23"},
        {"official windows", official_spec(),
         "claude 42.0% | 150 tokens/min incl. cache | reset 15:00 | 7d 12.0% | pace=slow-down | "
         "$1.23"},
        {"no active block", idle_spec(),
         "claude --% | -- tokens/min incl. cache | reset --:-- | $0.00"},
        {"no known limit", no_limit,
         "claude --% (8.0K/?) | 1.2K tokens/min incl. cache | reset 15:00 | pace=on-track | $1.23"},
        {"zero limit", zero_limit,
         "claude 42.1% (8.0K/?) | 1.2K tokens/min incl. cache | reset 15:00 | pace=on-track | "
         "$1.23"},
        {"burn rate is cut", cut_burn,
         "claude 42.1% (8.0K/19.0K) | 150 tokens/min incl. cache | reset 15:00 | pace=on-track | "
         "$1.23"},
        {"experimental week left out", experimental_week,
         "claude 42.0% | 150 tokens/min incl. cache | reset 15:00 | pace=slow-down | $1.23"},
        {"pace label with a dash", speed_up,
         "claude 42.1% (8.0K/19.0K) | 1.2K tokens/min incl. cache | reset 15:00 | pace=speed-up | "
         "$1.23"},
        {"cost not a number", nan_cost,
         "claude --% | -- tokens/min incl. cache | reset --:-- | $0.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_compact(make_snapshot(c.snapshot_spec)), c.expected) << c.name;
    }
}

// The table shows where the units change. 999.9 is cut to "999". 1000 becomes "1.0K". 999950 stays
// in K as "1000.0K" rather than moving to M. 2500000 becomes "2.5M".
TEST(FormatCompact, AbbreviatesAtThousandAndMillion) {
    struct Case {
        double burn;
        const char* expected;
    };
    const Case cases[] = {
        {999.9, "999 tokens/min incl. cache"},    {1000, "1.0K tokens/min incl. cache"},
        {19000, "19.0K tokens/min incl. cache"},  {999950, "1000.0K tokens/min incl. cache"},
        {2500000, "2.5M tokens/min incl. cache"}, {0.0, "0 tokens/min incl. cache"}};
    for (const auto& c : cases) {
        SnapshotSpec snapshot_spec;
        snapshot_spec.burn = c.burn;
        const std::string line = format_compact(make_snapshot(snapshot_spec));
        // Searching with " | " on both sides matches only the whole burn-rate part.
        EXPECT_NE(line.find(" | " + std::string(c.expected) + " | "), std::string::npos)
            << c.burn << " -> " << line;
    }
}

TEST(FormatCompact, MissingMembersFallBackToPlaceholders) {
    // An empty snapshot gives the same placeholders as the idle spec, with no pace part.
    EXPECT_EQ(format_compact(UsageSnapshot{}),
              "claude --% | -- tokens/min incl. cache | reset --:-- | $0.00");
}

TEST(FormatCompact, ForecastInTheLineAndTheTitle) {
    const auto forecast_at = [](Instant at, std::string display) {
        Forecast forecast;
        forecast.exhausted_at = at;
        forecast.display = std::move(display);
        return forecast;
    };
    // A reached forecast with no exhaustion time, which must still show as "limit reached".
    Forecast reached;
    reached.display = "limit hit";
    reached.limit_reached = true;
    struct Case {
        const char* name;
        Forecast forecast;
        SnapshotStatus status;
        std::string part;   // the compact line's part after the reset; "" for none
        std::string title;  // "{eta}"
        std::string title_12h;
    };
    // The part and the title drop the display's " (estimated)" suffix, and the 12-hour title
    // writes the clock as "4:40 PM". When either the forecast is marked reached or the status is
    // limit_hit, "limit reached" replaces any time. With no forecast there is no part at all, and
    // the title shows "--".
    const Case cases[] = {
        {"a forecast", forecast_at(clock_time(16, 40), "Today 16:40 (estimated)"),
         SnapshotStatus::ok, "out Today 16:40", "Today 16:40", "Today 4:40 PM"},
        {"a later day",
         forecast_at(clock_time(9, 15) + std::chrono::hours(72), "2025-01-18 09:15 (estimated)"),
         SnapshotStatus::near_limit, "out 2025-01-18 09:15", "2025-01-18 09:15",
         "2025-01-18 9:15 AM"},
        {"limit reached", reached, SnapshotStatus::limit_hit, "limit reached", "limit reached",
         "limit reached"},
        // Either side decides alone: the forecast's own mark, or the status (a stale forecast
        // time is never shown beside it).
        {"reached forecast, other status", reached, SnapshotStatus::near_limit, "limit reached",
         "limit reached", "limit reached"},
        {"limit status with a time", forecast_at(clock_time(16, 40), "Today 16:40 (estimated)"),
         SnapshotStatus::limit_hit, "limit reached", "limit reached", "limit reached"},
        {"no forecast", Forecast{}, SnapshotStatus::ok, "", "--", "--"},
    };
    for (const auto& c : cases) {
        UsageSnapshot snapshot = make_snapshot({});
        snapshot.forecast = c.forecast;
        snapshot.status = c.status;
        // The forecast part, when there is one, sits between the reset part and the pace part.
        const std::string expected =
            "claude 42.1% (8.0K/19.0K) | 1.2K tokens/min incl. cache | reset 15:00 | " +
            (c.part.empty() ? std::string() : c.part + " | ") + "pace=on-track | $1.23";
        EXPECT_EQ(format_compact(snapshot), expected) << c.name;
        EXPECT_EQ(format_terminal_title(snapshot, "{eta}"), c.title) << c.name;
        EXPECT_EQ(format_terminal_title(snapshot, "{eta}", clock_format_of("12h")), c.title_12h)
            << c.name;
    }
}

TEST(FormatText, PathsValuesAndEscapes) {
    // Covered here: nested keys joined by "." and "[i]". Booleans print as True/False and null as
    // null. Floats keep ".0", while integers print bare. Empty arrays and objects produce no line.
    // Strings are unquoted, with newline, carriage return and backslash escaped and non-ASCII left
    // as it is. There is no trailing newline.
    const Json snapshot = {
        {"schema_version", "1.0"},
        {"stale", false},
        {"source", {{"account", nullptr}, {"data_paths", {"/a", "/b"}}}},
        {"limits", {{"five_hour", {{"used_percentage", 42.1}, {"token_limit", 19000}}}}},
        {"local",
         {{"is_active", true},
          {"model_distribution", Json::array()},
          {"tokens", Json::object()},
          {"cost_usd", 0.0}}},
        {"pace", {{"label", "on track"}}},
        {"note", "line\nbreak\r and back\\slash ż"},
        {"list", {{{"family", "sonnet"}}, {{"family", "opus"}}}},
        {"status", {{"code", 0}}}};
    EXPECT_EQ(format_text(snapshot),
              "schema_version=1.0\n"
              "stale=False\n"
              "source.account=null\n"
              "source.data_paths[0]=/a\n"
              "source.data_paths[1]=/b\n"
              "limits.five_hour.used_percentage=42.1\n"
              "limits.five_hour.token_limit=19000\n"
              "local.is_active=True\n"
              "local.cost_usd=0.0\n"
              "pace.label=on track\n"
              "note=line\\nbreak\\r and back\\\\slash ż\n"
              "list[0].family=sonnet\n"
              "list[1].family=opus\n"
              "status.code=0");
}

TEST(FormatJson, PrettyDocumentWithoutTrailingNewline) {
    const Json record = {{"a", Json::array()}, {"b", {{"c", 1.0}}}, {"d", "ż"}};
    // The expected text uses a two-space indent, keeps the float 1.0 as "1.0", writes the
    // non-ASCII character unescaped, and ends without a newline.
    EXPECT_EQ(format_json(record),
              "{\n  \"a\": [],\n  \"b\": {\n    \"c\": 1.0\n  },\n  \"d\": \"ż\"\n}");
}

TEST(FormatJson, RefusesNonFiniteNumbers) {
    // The NaN is rejected even when it is nested inside an inner object.
    const Json record = {{"x", {{"y", std::numeric_limits<double>::quiet_NaN()}}}};
    EXPECT_THROW(format_json(record), utils::JsonWriteError);
    const Json infinite = {{"x", std::numeric_limits<double>::infinity()}};
    EXPECT_THROW(format_json(infinite), utils::JsonWriteError);
}

TEST(FormatTerminalTitle, Templates) {
    struct Case {
        const char* name;
        SnapshotSpec snapshot_spec;
        const char* title_template;
        std::string expected;
    };
    SnapshotSpec limit_only = idle_spec();
    SnapshotSpec nothing_known = idle_spec();
    nothing_known.token_limit.reset();
    SnapshotSpec no_plan;
    no_plan.plan = "";
    SnapshotSpec whole_pct;
    whole_pct.five_pct = 42.0;
    SnapshotSpec nan_pct;
    nan_pct.five_pct = NOT_A_NUMBER;
    SnapshotSpec cost_spec;
    cost_spec.cost = 1.234;
    // The rules these cases show. A missing value prints "--" under any spec. An integer takes
    // float and ",", grouping specs. ".0%" multiplies by 100, so 8000 becomes "800000%". A whole
    // percentage still prints "42.0". "{{" and "}}" are literal braces. An empty plan prints
    // "unknown". A known zero cost prints "0.00".
    const Case cases[] = {
        {"default", {}, "{pct}% {plan}", "42.1% pro"},
        {"default without percentage", idle_spec(), "{pct}% {plan}", "--% pro"},
        {"whole percentage keeps its fraction", whole_pct, "{pct}%", "42.0%"},
        {"cost and reset", cost_spec, "{cost:.2f}$ reset {reset}", "1.23$ reset 15:00"},
        {"cost and reset missing", nothing_known, "{cost:.2f}$ reset {reset}", "0.00$ reset --:--"},
        {"nothing known", nothing_known, "{used}/{limit}", "--/--"},
        {"limit only", limit_only, "{used}/{limit}", "--/19000"},
        {"integer with a float format", {}, "{used:.1f} of {limit:,}", "8000.0 of 19,000"},
        {"percent presentation", {}, "{pct:.0f}% {used:.0%}", "42% 800000%"},
        {"missing under any format", idle_spec(), "[{pct:>10.3f}] [{used:08d}]", "[--] [--]"},
        {"literal braces", {}, "{{{plan}}}", "{pro}"},
        {"empty plan", no_plan, "{plan}", "unknown"},
        {"non-finite percentage", nan_pct, "{pct:.1f}", "--"},
        {"text format", {}, "{plan:>5}|", "  pro|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_terminal_title(make_snapshot(c.snapshot_spec), c.title_template),
                  c.expected)
            << c.name;
    }
}

// --time-format reaches the reset clock of the compact line and of the title.
TEST(ResetClock, FollowsTheClockFormat) {
    struct Case {
        std::optional<Instant> resets_at;
        std::string twenty_four;
        std::string twelve;
    };
    const Case cases[] = {
        {clock_time(15, 0), "15:00", "3:00 PM"},
        {clock_time(0, 5), "00:05", "12:05 AM"},
        {clock_time(12, 30, 7200), "12:30", "12:30 PM"},  // on the reset time's own clock
        {clock_time(23, 45, -5 * 3600), "23:45", "11:45 PM"},
        {std::nullopt, "--:--", "--:--"},
    };
    const ClockFormat twelve = clock_format_of("12h");
    for (const auto& c : cases) {
        SnapshotSpec fields;
        fields.resets_at = c.resets_at;
        const UsageSnapshot snapshot = make_snapshot(fields);
        EXPECT_NE(format_compact(snapshot, clock_format_of("24h"))
                      .find("| reset " + c.twenty_four + " |"),
                  std::string::npos)
            << c.twenty_four;
        EXPECT_NE(format_compact(snapshot, twelve).find("| reset " + c.twelve + " |"),
                  std::string::npos)
            << format_compact(snapshot, twelve);
        EXPECT_EQ(format_terminal_title(snapshot, "{reset}", twelve), c.twelve);
        EXPECT_EQ(format_terminal_title(snapshot, "{reset}"), c.twenty_four);
    }
}

TEST(FormatTerminalTitle, NonFiniteCostIsMissingNotZero) {
    // This contrasts with format_compact, which prints "$0.00" for the same NaN cost.
    SnapshotSpec snapshot_spec = idle_spec();
    snapshot_spec.cost = NOT_A_NUMBER;
    EXPECT_EQ(format_terminal_title(make_snapshot(snapshot_spec), "{cost:.2f}$ reset {reset}"),
              "--$ reset --:--");
}

TEST(FormatTerminalTitle, RefusesTemplatesTheOptionCheckRefuses) {
    const UsageSnapshot snapshot = make_snapshot({});
    // Each throws TemplateError: an unknown placeholder, a float spec on the text field plan, and
    // an unclosed brace.
    EXPECT_THROW(format_terminal_title(snapshot, "{pct} {foo}"), utils::TemplateError);
    EXPECT_THROW(format_terminal_title(snapshot, "{plan:.2f}"), utils::TemplateError);
    EXPECT_THROW(format_terminal_title(snapshot, "{pct"), utils::TemplateError);
}

}  // namespace
}  // namespace tallyhawk::output
