#include "tallyhawk/data/aggregator.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tallyhawk::data {
namespace {

using tallyhawk::testing::TempDir;
using utils::Json;

core::UsageEntry entry(std::string_view iso, std::string model = "claude-3-5-sonnet-20241022",
                       std::int64_t input = 10) {
    core::UsageEntry e;
    e.timestamp = *utils::TimezoneHandler("UTC").parse_timestamp(iso);
    e.input_tokens = input;
    e.output_tokens = 5;
    e.cost_usd = 0.25;
    e.model = std::move(model);
    return e;
}

std::vector<std::string> keys(const std::vector<Json>& records, const char* name) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r[name].get<std::string>());
    }
    return out;
}

TEST(UsageAggregator, DayKeysFollowTheResetHourInTheConfiguredZone) {
    struct Case {
        const char* timestamp;
        const char* zone;
        std::optional<int> reset_hour;
        const char* day;
    };
    const Case cases[] = {
        {"2025-03-09T23:30:00Z", "Asia/Tokyo", std::nullopt, "2025-03-09"},
        {"2025-03-10T00:10:00Z", "America/New_York", std::nullopt, "2025-03-10"},
        {"2025-03-10T00:10:00Z", "America/New_York", 0, "2025-03-09"},
        {"2025-03-10T02:30:00Z", "Europe/Warsaw", 4, "2025-03-09"},        // 03:30 local
        {"2025-03-10T03:00:00Z", "Europe/Warsaw", 4, "2025-03-10"},        // 04:00 local
        {"2025-03-10T03:00:00+05:00", "UTC", std::nullopt, "2025-03-10"},  // its own offset
    };
    for (const auto& c : cases) {
        const UsageAggregator aggregator(std::nullopt, "daily", c.zone, c.reset_hour);
        EXPECT_EQ(aggregator.day_key(entry(c.timestamp).timestamp), c.day)
            << c.timestamp << " " << c.zone;
    }
}

TEST(UsageAggregator, DailyRecordsSumModelsAndLeaveNoGaps) {
    const UsageAggregator aggregator;
    const auto records = aggregator.aggregate_daily({
        entry("2025-03-01T10:00:00Z"),
        entry("2025-03-01T11:00:00Z", "claude-3-opus-20240229"),
        entry("2025-03-01T12:00:00Z"),
        entry("2025-03-03T12:00:00Z", ""),
    });
    EXPECT_EQ(keys(records, "date"), (std::vector<std::string>{"2025-03-01", "2025-03-03"}));
    EXPECT_EQ(
        utils::write_json(records[0], utils::JsonStyle::compact),
        R"({"date": "2025-03-01", "input_tokens": 30, "output_tokens": 15, "cache_creation_tokens": 0, )"
        R"("cache_read_tokens": 0, "total_cost": 0.75, "models_used": ["claude-3-5-sonnet", "claude-3-opus"], )"
        R"("model_breakdowns": {"claude-3-5-sonnet": {"input_tokens": 20, "output_tokens": 10, )"
        R"("cache_creation_tokens": 0, "cache_read_tokens": 0, "cost": 0.5, "count": 2}, "claude-3-opus": )"
        R"({"input_tokens": 10, "output_tokens": 5, "cache_creation_tokens": 0, "cache_read_tokens": 0, )"
        R"("cost": 0.25, "count": 1}}, "entries_count": 3})");
    EXPECT_EQ(records[1]["models_used"], Json::array({"unknown"}));
}

TEST(UsageAggregator, MonthsAndBoundsAndBlocks) {
    const UsageAggregator aggregator(std::nullopt, "monthly", "Europe/Warsaw", 4);
    const std::vector<core::UsageEntry> entries = {entry("2025-01-31T23:30:00Z"),
                                                   entry("2025-02-01T00:30:00Z"),
                                                   entry("2025-04-01T00:00:00Z")};
    EXPECT_EQ(keys(aggregator.aggregate_monthly(entries), "month"),
              (std::vector<std::string>{"2025-01", "2025-02", "2025-04"}));
    EXPECT_EQ(
        aggregator.aggregate_monthly(entries, entries[1].timestamp, entries[1].timestamp).size(),
        1u);

    core::SessionBlock usage, gap;
    usage.entries = {entries[0]};
    gap.is_gap = true;
    gap.entries = {entries[2]};
    EXPECT_EQ(aggregator.aggregate_from_blocks({usage, gap}, "daily").size(), 1u);
    try {
        aggregator.aggregate_from_blocks({usage}, "weekly");
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid view type: weekly. Must be 'daily' or 'monthly'");
    }
}

TEST(UsageAggregator, ReadsTheLogsAndRejectsUnknownModes) {
    TempDir dir;
    dir.write(
        "proj/s.jsonl",
        R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","requestId":"r1","message":{"id":"m1",)"
        R"("model":"claude-3-5-sonnet-20241022","usage":{"input_tokens":100,"output_tokens":50}}})"
        "\n");
    const std::vector<std::string> paths{dir.path().string()};
    const auto records = UsageAggregator(paths, "daily").aggregate();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["input_tokens"], 100);
    EXPECT_THROW(UsageAggregator(paths, "weekly").aggregate(), std::invalid_argument);
    EXPECT_TRUE(UsageAggregator(std::vector<std::string>{(dir.path() / "none").string()})
                    .aggregate()
                    .empty());
}

TEST(WeekKey, IsoWeeksAcrossYearEndsAndSundayStarts) {
    struct Case {
        const char* day;
        WeekStart start;
        const char* week;
    };
    const Case cases[] = {
        {"2026-12-14", WeekStart::monday, "2026-W51"},  // Monday
        {"2026-12-20", WeekStart::monday, "2026-W51"},  // Sunday ends the ISO week
        {"2026-12-20", WeekStart::sunday, "2026-W52"},  // ... or starts the next one
        {"2026-12-19", WeekStart::sunday, "2026-W51"},  // Saturday
        {"2024-12-30", WeekStart::monday, "2025-W01"},  // Monday of the next year's week 1
        {"2021-01-03", WeekStart::monday, "2020-W53"},  // Sunday still in the last year's week
        {"2021-01-03", WeekStart::sunday, "2021-W01"},
        {"2026-01-01", WeekStart::monday, "2026-W01"},  // a Thursday
        {"2027-01-01", WeekStart::monday, "2026-W53"},  // a Friday
    };
    for (const auto& c : cases) {
        EXPECT_EQ(week_key(c.day, c.start), c.week) << c.day;
    }
}

core::UsageEntry in_project(core::UsageEntry e, std::string project) {
    e.project = std::move(project);
    return e;
}

std::vector<std::string> row_keys(const std::vector<UsageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        out.push_back(row.period.period_key);
    }
    return out;
}

TEST(UsageAggregator, RowsOfEveryViewWithFilters) {
    const std::vector<core::UsageEntry> entries = {
        in_project(entry("2026-11-30T10:00:00Z"), "/work/alpha"),
        in_project(entry("2026-12-01T10:00:00Z", "claude-opus-4-6"), "/work/alpha"),
        in_project(entry("2026-12-06T23:00:00Z"), "/home/me/beta"),
        in_project(entry("2026-12-07T01:00:00Z"), "/home/me/beta"),
        in_project(entry("2027-01-02T08:00:00Z"), "/work/alpha/"),
    };
    using Keys = std::vector<std::string>;
    struct Case {
        const char* label;
        std::string view;
        UsageFilters filters;
        WeekStart start;
        Keys keys;
    };
    const auto range = [](std::optional<std::string> since, std::optional<std::string> until) {
        UsageFilters filters;
        filters.since = std::move(since);
        filters.until = std::move(until);
        return filters;
    };
    const auto project = [](std::string name, bool descending = false) {
        UsageFilters filters;
        filters.project = std::move(name);
        filters.descending = descending;
        return filters;
    };
    UsageFilters descending;
    descending.descending = true;
    const Case cases[] = {
        {"all days",
         "daily",
         {},
         WeekStart::monday,
         Keys{"2026-11-30", "2026-12-01", "2026-12-06", "2026-12-07", "2027-01-02"}},
        {"inclusive range", "daily", range("2026-12-01", "2026-12-06"), WeekStart::monday,
         Keys{"2026-12-01", "2026-12-06"}},
        {"since alone", "monthly", range("2026-12-07", std::nullopt), WeekStart::monday,
         Keys{"2026-12", "2027-01"}},
        {"before the first record", "daily", range(std::nullopt, "2026-01-01"), WeekStart::monday,
         Keys{}},
        {"after the last record", "weekly", range("2027-02-01", std::nullopt), WeekStart::monday,
         Keys{}},
        {"iso weeks", "weekly", {}, WeekStart::monday, Keys{"2026-W49", "2026-W50", "2026-W53"}},
        {"sunday weeks", "weekly", {}, WeekStart::sunday, Keys{"2026-W49", "2026-W50", "2026-W53"}},
        {"last component", "daily", project("beta"), WeekStart::monday,
         Keys{"2026-12-06", "2026-12-07"}},
        {"full path, trailing slash", "daily", project("alpha"), WeekStart::monday,
         Keys{"2026-11-30", "2026-12-01", "2027-01-02"}},
        {"whole path", "projects", project("/home/me/beta"), WeekStart::monday,
         Keys{"/home/me/beta"}},
        {"no such project", "daily", project("gamma"), WeekStart::monday, Keys{}},
        {"part of a name is no match", "daily", project("bet"), WeekStart::monday, Keys{}},
        {"projects",
         "projects",
         {},
         WeekStart::monday,
         Keys{"/home/me/beta", "/work/alpha", "/work/alpha/"}},
        {"descending", "monthly", descending, WeekStart::monday,
         Keys{"2027-01", "2026-12", "2026-11"}},
    };
    const UsageAggregator aggregator;
    for (const auto& c : cases) {
        RowQuery query;
        query.view = c.view;
        query.filters = c.filters;
        query.week_start = c.start;
        EXPECT_EQ(row_keys(aggregator.rows(entries, query)), c.keys) << c.label;
    }
    RowQuery weekly;
    weekly.view = "weekly";
    // Sunday the 6th ends ISO week 49, or starts week 50 of Sunday-based weeks.
    EXPECT_EQ(aggregator.rows(entries, weekly)[0].period.stats.count, 3);
    weekly.week_start = WeekStart::sunday;
    EXPECT_EQ(aggregator.rows(entries, weekly)[0].period.stats.count, 2);
    RowQuery bad;
    bad.view = "hourly";
    EXPECT_THROW(aggregator.rows(entries, bad), std::invalid_argument);
}

TEST(UsageAggregator, BlockRowsCarryGapsAndTheActiveBlock) {
    const std::vector<core::UsageEntry> entries = {
        entry("2026-12-01T10:15:00Z"), entry("2026-12-01T11:00:00Z"),
        entry("2026-12-01T20:30:00Z", "claude-haiku-4-5")};
    RowQuery query;
    query.view = "blocks";
    query.now = entries[2].timestamp + std::chrono::minutes{30};
    const auto rows = UsageAggregator().rows(entries, query);
    ASSERT_EQ(rows.size(), 3u);
    // A gap runs from the last request before it to the next block.
    EXPECT_EQ(row_keys(rows),
              (std::vector<std::string>{"2026-12-01T10:00:00+00:00", "2026-12-01T11:00:00+00:00",
                                        "2026-12-01T20:00:00+00:00"}));
    EXPECT_EQ(rows[0].period.stats.count, 2);
    EXPECT_FALSE(rows[0].block->is_active);
    EXPECT_TRUE(rows[1].block->is_gap);
    EXPECT_EQ(rows[1].period.stats.count, 0);
    EXPECT_TRUE(rows[2].block->is_active);
    EXPECT_TRUE(rows[2].block->burn_rate.has_value());
    EXPECT_TRUE(rows[2].block->projection.has_value());
    EXPECT_FALSE(rows[0].block->burn_rate.has_value());

    query.filters.since = "2026-12-02";
    EXPECT_TRUE(UsageAggregator().rows(entries, query).empty());
}

TEST(CalculateTotals, SumsRecordsAndTreatsMissingValuesAsZero) {
    EXPECT_EQ(
        utils::write_json(calculate_totals({}), utils::JsonStyle::compact),
        R"({"input_tokens": 0, "output_tokens": 0, "cache_creation_tokens": 0, "cache_read_tokens": 0, )"
        R"("total_tokens": 0, "total_cost": 0.0, "entries_count": 0})");
    const Json totals =
        calculate_totals({Json{{"input_tokens", 5}, {"total_cost", 1.5}, {"entries_count", 2}},
                          Json{{"cache_read_tokens", 7}, {"total_cost", 0.5}}});
    EXPECT_EQ(totals["total_tokens"], 12);
    EXPECT_EQ(totals["total_cost"].get<double>(), 2.0);
    EXPECT_EQ(totals["entries_count"], 2);
}

}  // namespace
}  // namespace tallyhawk::data
