#include "tallyhawk/output/formatters.h"

#include <gtest/gtest.h>

#include <limits>

namespace tallyhawk::output {
namespace {

using utils::Json;

// A snapshot reduced to the members the formatters read.
struct SnapshotSpec {
    Json five_pct = 42.1;
    Json tokens_used = 8000;
    Json token_limit = 19000;
    Json resets_at = "2025-01-15T15:00:00+00:00";
    Json seven_pct = nullptr;
    std::string seven_confidence = "unknown";
    Json burn = 1234.5;
    Json cost = 1.234;
    std::string pace = "on track";
    Json plan = "pro";
};

Json make_snapshot(const SnapshotSpec& s) {
    return Json{
        {"plan", s.plan},
        {"limits",
         {{"five_hour",
           {{"used_percentage", s.five_pct},
            {"tokens_used", s.tokens_used},
            {"token_limit", s.token_limit},
            {"resets_at", s.resets_at},
            {"confidence", "local_estimate"}}},
          {"seven_day", {{"used_percentage", s.seven_pct}, {"confidence", s.seven_confidence}}}}},
        {"local", {{"burn_rate_tokens_per_minute", s.burn}, {"cost_usd", s.cost}}},
        {"pace", {{"label", s.pace}}}};
}

SnapshotSpec official_spec() {
    SnapshotSpec s;
    s.five_pct = 42.0;
    s.tokens_used = nullptr;
    s.token_limit = nullptr;
    s.seven_pct = 12.0;
    s.seven_confidence = "official";
    s.burn = 150.0;
    s.cost = 1.23;
    s.pace = "slow down";
    return s;
}

SnapshotSpec idle_spec() {
    SnapshotSpec s;
    s.five_pct = nullptr;
    s.tokens_used = nullptr;
    s.resets_at = nullptr;
    s.burn = nullptr;
    s.cost = 0.0;
    s.pace = "unknown";
    return s;
}

TEST(FormatCompact, Lines) {
    struct Case {
        const char* name;
        SnapshotSpec snapshot_spec;
        std::string expected;
    };
    SnapshotSpec no_limit;
    no_limit.five_pct = nullptr;
    no_limit.token_limit = nullptr;
    SnapshotSpec zero_limit;
    zero_limit.token_limit = 0;
    SnapshotSpec cut_burn;
    cut_burn.burn = 150.9;
    SnapshotSpec experimental_week = official_spec();
    experimental_week.seven_confidence = "experimental";
    SnapshotSpec padded_pace;
    padded_pace.pace = "  Speed Up ";
    SnapshotSpec null_cost = idle_spec();
    null_cost.cost = nullptr;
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
        {"pace label normalised", padded_pace,
         "claude 42.1% (8.0K/19.0K) | 1.2K tokens/min incl. cache | reset 15:00 | pace=speed-up | "
         "$1.23"},
        {"null cost", null_cost, "claude --% | -- tokens/min incl. cache | reset --:-- | $0.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_compact(make_snapshot(c.snapshot_spec)), c.expected) << c.name;
    }
}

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
        EXPECT_NE(line.find(" | " + std::string(c.expected) + " | "), std::string::npos)
            << c.burn << " -> " << line;
    }
}

TEST(FormatCompact, MissingMembersFallBackToPlaceholders) {
    EXPECT_EQ(format_compact(Json::object()),
              "claude --% | -- tokens/min incl. cache | reset --:-- | $0.00");
    EXPECT_EQ(format_compact(Json{{"limits", "broken"}, {"local", 3}}),
              "claude --% | -- tokens/min incl. cache | reset --:-- | $0.00");
}

TEST(FormatCompact, ForecastInTheLineAndTheTitle) {
    struct Case {
        const char* name;
        Json forecast;
        Json status_label;
        std::string part;   // the compact line's part after the reset; "" for none
        std::string title;  // "{eta}"
        std::string title_12h;
    };
    const Case cases[] = {
        {"a forecast",
         {{"predicted_tokens_exhausted_at", "2025-01-15T16:40:00+00:00"},
          {"display", "Today 16:40 (estimated)"}},
         "ok",
         "out Today 16:40",
         "Today 16:40",
         "Today 4:40 PM"},
        {"a later day",
         {{"predicted_tokens_exhausted_at", "2025-01-18T09:15:00+00:00"},
          {"display", "2025-01-18 09:15 (estimated)"}},
         "near_limit",
         "out 2025-01-18 09:15",
         "2025-01-18 09:15",
         "2025-01-18 9:15 AM"},
        {"limit reached",
         {{"predicted_tokens_exhausted_at", nullptr}, {"display", "limit hit"}},
         "limit_hit",
         "limit reached",
         "limit reached",
         "limit reached"},
        // The status alone decides too: a stale forecast time is never shown beside it.
        {"limit status with a time",
         {{"predicted_tokens_exhausted_at", "2025-01-15T16:40:00+00:00"},
          {"display", "Today 16:40 (estimated)"}},
         "limit_hit",
         "limit reached",
         "limit reached",
         "limit reached"},
        {"no forecast",
         {{"predicted_tokens_exhausted_at", nullptr}, {"display", nullptr}},
         "ok",
         "",
         "--",
         "--"},
    };
    for (const auto& c : cases) {
        Json snapshot = make_snapshot({});
        snapshot["forecast"] = c.forecast;
        snapshot["status"] = Json{{"label", c.status_label}};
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
    EXPECT_EQ(format_json(record),
              "{\n  \"a\": [],\n  \"b\": {\n    \"c\": 1.0\n  },\n  \"d\": \"ż\"\n}");
}

TEST(FormatJson, RefusesNonFiniteNumbers) {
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
    nothing_known.token_limit = nullptr;
    SnapshotSpec no_plan;
    no_plan.plan = "";
    SnapshotSpec short_reset;
    short_reset.resets_at = "2025-01-15T15";
    SnapshotSpec whole_pct;
    whole_pct.five_pct = 42.0;
    SnapshotSpec nan_pct;
    nan_pct.five_pct = std::numeric_limits<double>::quiet_NaN();
    SnapshotSpec cost_spec;
    cost_spec.cost = 1.234;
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
        {"short reset text", short_reset, "{reset}", "--:--"},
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
        Json resets_at;
        std::string twenty_four;
        std::string twelve;
    };
    const Case cases[] = {
        {"2025-01-15T15:00:00+00:00", "15:00", "3:00 PM"},
        {"2025-01-15T00:05:00+00:00", "00:05", "12:05 AM"},
        {"2025-01-15T12:30:00+02:00", "12:30", "12:30 PM"},
        {nullptr, "--:--", "--:--"},
    };
    const ClockFormat twelve = clock_format_of("12h");
    for (const auto& c : cases) {
        SnapshotSpec fields;
        fields.resets_at = c.resets_at;
        const Json snapshot = make_snapshot(fields);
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

TEST(FormatTerminalTitle, MissingCostIsMissingNotZero) {
    SnapshotSpec snapshot_spec = idle_spec();
    snapshot_spec.cost = nullptr;
    EXPECT_EQ(format_terminal_title(make_snapshot(snapshot_spec), "{cost:.2f}$ reset {reset}"),
              "--$ reset --:--");
}

TEST(FormatTerminalTitle, RefusesTemplatesTheOptionCheckRefuses) {
    const Json snapshot = make_snapshot({});
    EXPECT_THROW(format_terminal_title(snapshot, "{pct} {foo}"), utils::TemplateError);
    EXPECT_THROW(format_terminal_title(snapshot, "{plan:.2f}"), utils::TemplateError);
    EXPECT_THROW(format_terminal_title(snapshot, "{pct"), utils::TemplateError);
}

}  // namespace
}  // namespace tallyhawk::output
