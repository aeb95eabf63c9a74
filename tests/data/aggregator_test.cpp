/*
 * Checks UsageAggregator's period keys and the rows it builds from usage entries. Without a reset
 * hour, day keys come from the entry's own offset. With a reset hour, the day boundary moves into
 * the configured zone. Month and week keys are calendar functions of the instant or the day alone.
 * rows() takes entries and a RowQuery (view, filters, week start, now) and returns period rows
 * with summed stats, per-model breakdowns and, for blocks, block details. The helpers build
 * entries with fixed output tokens and cost, so expected sums reduce to counts.
 */
#include "tallyhawk/data/aggregator.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tallyhawk::data {
namespace {

using tallyhawk::testing::TempDir;

// Parses iso through a UTC handler and dereferences it without a check, so every literal passed
// here must parse. Output tokens (5) and cost (0.25) are fixed, so a period with n entries has 5n
// output tokens and a cost of 0.25n; only the model and the input vary.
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

TEST(UsageAggregator, DayKeysFollowTheResetHourInTheConfiguredZone) {
    struct Case {
        const char* timestamp;
        const char* zone;
        std::optional<int> reset_hour;
        const char* day;
    };
    // Without a reset hour the day is the entry's own calendar date. 23:30Z is already 08:30 on
    // the 10th in Tokyo, yet the key stays 2025-03-09. 03:00+05:00 stays on the 10th although it
    // is the 9th in UTC. With a reset hour the zone applies: 00:10Z is 20:10 on the 9th in New
    // York. In Warsaw 02:30Z is 03:30 local, before the 04:00 reset, so it still counts to the
    // 9th.
    const Case cases[] = {
        {"2025-03-09T23:30:00Z", "Asia/Tokyo", std::nullopt, "2025-03-09"},
        {"2025-03-10T00:10:00Z", "America/New_York", std::nullopt, "2025-03-10"},
        {"2025-03-10T00:10:00Z", "America/New_York", 0, "2025-03-09"},
        {"2025-03-10T02:30:00Z", "Europe/Warsaw", 4, "2025-03-09"},        // 03:30 local
        {"2025-03-10T03:00:00Z", "Europe/Warsaw", 4, "2025-03-10"},        // 04:00 local
        {"2025-03-10T03:00:00+05:00", "UTC", std::nullopt, "2025-03-10"},  // its own offset
    };
    for (const auto& c : cases) {
        // The arguments are no directories, the daily view, the zone and the reset hour; day_key
        // reads only the timestamp, so nothing is loaded.
        const UsageAggregator aggregator(std::nullopt, "daily", c.zone, c.reset_hour);
        EXPECT_EQ(aggregator.day_key(entry(c.timestamp).timestamp), c.day)
            << c.timestamp << " " << c.zone;
    }
}

TEST(UsageAggregator, DayAndMonthKeysOfTheEntrysOwnCalendar) {
    struct Case {
        const char* timestamp;
        const char* day;
        const char* month;
    };
    // The cases cover a leap day and offsets that keep their local date (-05:00 on New Year's Eve,
    // +14:00 on New Year's Day). They also cover both sides of the Unix epoch and the first and
    // last four-digit years, which keys must zero-pad as 0999.
    const Case cases[] = {
        {"2024-02-29T12:00:00Z", "2024-02-29", "2024-02"},
        {"2025-12-31T23:59:59-05:00", "2025-12-31", "2025-12"},
        {"2026-01-01T00:00:00+14:00", "2026-01-01", "2026-01"},
        {"1970-01-01T00:00:00Z", "1970-01-01", "1970-01"},
        {"1969-12-31T23:59:59Z", "1969-12-31", "1969-12"},
        {"0999-10-05T08:00:00Z", "0999-10-05", "0999-10"},
        {"9999-12-31T23:00:00Z", "9999-12-31", "9999-12"},
    };
    // A default aggregator has no reset hour, so each day key follows the timestamp's own offset.
    const UsageAggregator aggregator;
    for (const auto& c : cases) {
        // Parsing is asserted here, unlike in entry(), since the extreme years are part of what is
        // tested.
        const auto parsed = utils::TimezoneHandler("UTC").parse_timestamp(c.timestamp);
        ASSERT_TRUE(parsed) << c.timestamp;
        EXPECT_EQ(aggregator.day_key(*parsed), c.day) << c.timestamp;
        // month_key is a free function of the instant alone, so no zone or reset hour can move it.
        EXPECT_EQ(month_key(*parsed), c.month) << c.timestamp;
    }
}

TEST(UsageAggregator, DailyRowsSumModelsAndLeaveNoGaps) {
    const UsageAggregator aggregator;
    // Three entries fall on 1 March and one on 3 March. 2 March has none and gets no row. The day
    // totals are 3 × 10 input, 3 × 5 output and 3 × 0.25 cost.
    const auto rows = aggregator.rows(
        {
            entry("2025-03-01T10:00:00Z"),
            entry("2025-03-01T11:00:00Z", "claude-3-opus-20240229"),
            entry("2025-03-01T12:00:00Z"),
            entry("2025-03-03T12:00:00Z", ""),
        },
        RowQuery{});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].period.period_key, "2025-03-01");
    EXPECT_EQ(rows[1].period.period_key, "2025-03-03");
    const AggregatedStats& day = rows[0].period.stats;
    EXPECT_EQ(day.input_tokens, 30);
    EXPECT_EQ(day.output_tokens, 15);
    EXPECT_EQ(day.total_tokens(), 45);
    EXPECT_DOUBLE_EQ(day.cost, 0.75);
    EXPECT_EQ(day.count, 3);
    // Model names lose their trailing date stamp, so the two sonnet entries merge under one name.
    EXPECT_EQ(rows[0].period.models_used,
              (std::set<std::string>{"claude-3-5-sonnet", "claude-3-opus"}));
    const auto& breakdowns = rows[0].period.model_breakdowns;
    ASSERT_EQ(breakdowns.size(), 2u);
    EXPECT_EQ(breakdowns[0].first, "claude-3-5-sonnet");  // first seen first
    EXPECT_EQ(breakdowns[0].second.input_tokens, 20);
    EXPECT_EQ(breakdowns[0].second.count, 2);
    EXPECT_DOUBLE_EQ(breakdowns[0].second.cost, 0.5);
    EXPECT_EQ(breakdowns[1].first, "claude-3-opus");
    EXPECT_EQ(breakdowns[1].second.count, 1);
    // An empty model string is reported as unknown.
    EXPECT_EQ(rows[1].period.models_used, std::set<std::string>{"unknown"});
}

TEST(UsageAggregator, MonthsFollowTheEntrysOwnOffset) {
    // The reset hour moves days, never months: a month is the entry's own calendar month.
    const UsageAggregator aggregator(std::nullopt, "monthly", "Europe/Warsaw", 4);
    RowQuery monthly;
    monthly.view = "monthly";
    // 2025-01-31T23:30Z is 00:30 on 1 Feb in Warsaw, before the 04:00 reset, so both its day and
    // its month stay in January. 2025-02-01T00:30Z is 01:30 local, and its day is also 31 Jan, yet
    // its month is 2025-02. March has no entry and so no row.
    const auto rows = aggregator.rows({entry("2025-01-31T23:30:00Z"), entry("2025-02-01T00:30:00Z"),
                                       entry("2025-04-01T00:00:00Z")},
                                      monthly);
    std::vector<std::string> keys;
    for (const auto& row : rows) {
        keys.push_back(row.period.period_key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"2025-01", "2025-02", "2025-04"}));
}

TEST(UsageAggregator, ReadsTheLogsOfItsDirectories) {
    TempDir dir;
    dir.write(
        "proj/s.jsonl",
        R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","requestId":"r1","message":{"id":"m1",)"
        R"("model":"claude-3-5-sonnet-20241022","usage":{"input_tokens":100,"output_tokens":50}}})"
        "\n");
    // The aggregator gets the top directory while the log sits in a subdirectory, so load_entries
    // must look below the top level; the line's 100 input tokens reach the single daily row.
    const UsageAggregator aggregator(std::vector<std::string>{dir.path().string()});
    const auto rows = aggregator.rows(aggregator.load_entries(), RowQuery{});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].period.stats.input_tokens, 100);
    // A directory that does not exist yields no entries rather than an error.
    EXPECT_TRUE(UsageAggregator(std::vector<std::string>{(dir.path() / "none").string()})
                    .load_entries()
                    .empty());
}

TEST(WeekKey, IsoWeeksAcrossYearEndsAndSundayStarts) {
    struct Case {
        const char* day;
        WeekStart start;
        const char* week;
    };
    // With Monday starts the key is the ISO week and ISO week-year, so 30 Dec 2024 is 2025-W01 and
    // 3 Jan 2021 is 2020-W53. With Sunday starts, a Sunday begins the week named after the
    // following Monday's ISO week. So 20 Dec 2026 moves from W51 to W52, while Saturday the 19th
    // stays in W51.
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

// Takes the entry by value and returns it with the project set, so it can wrap entry() calls
// inline.
core::UsageEntry in_project(core::UsageEntry e, std::string project) {
    e.project = std::move(project);
    return e;
}

// Flattens rows to their period keys in returned order, so one comparison checks both which
// periods appear and their order.
std::vector<std::string> row_keys(const std::vector<UsageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        out.push_back(row.period.period_key);
    }
    return out;
}

TEST(UsageAggregator, RowsOfEveryViewWithFilters) {
    // The days are Monday 30 Nov, Tuesday 1 Dec, Sunday 6 Dec at 23:00, Monday 7 Dec at 01:00 and
    // Saturday 2 Jan 2027. The last project path differs from the first only by a trailing slash.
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
    // Range bounds are inclusive day keys. Both week starts give the same keys here. ISO weeks are
    // 49 (30 Nov to 6 Dec), 50 and 53, since 2 Jan 2027 is in 2026's week 53. Sunday weeks are 49
    // (29 Nov to 5 Dec), 50 (6 to 12 Dec) and 53. A project filter matches the whole path or its
    // last component, ignoring a trailing slash, but never part of a name. The projects view keeps
    // the stored paths as distinct, sorted keys.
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
    // One const aggregator serves all cases, and each case builds a fresh RowQuery, so no option
    // carries over from one case to the next.
    const UsageAggregator aggregator;
    for (const auto& c : cases) {
        RowQuery query;
        query.view = c.view;
        query.filters = c.filters;
        query.week_start = c.start;
        EXPECT_EQ(row_keys(aggregator.rows(entries, query)), c.keys) << c.label;
    }
    // The first weekly row is the earliest week; only the week start changes between the two
    // checks below.
    RowQuery weekly;
    weekly.view = "weekly";
    // Sunday the 6th ends ISO week 49, or starts week 50 of Sunday-based weeks.
    EXPECT_EQ(aggregator.rows(entries, weekly)[0].period.stats.count, 3);
    weekly.week_start = WeekStart::sunday;
    EXPECT_EQ(aggregator.rows(entries, weekly)[0].period.stats.count, 2);
    RowQuery bad;
    bad.view = "hourly";
    // A view name outside the known set throws std::invalid_argument rather than returning no
    // rows.
    EXPECT_THROW(aggregator.rows(entries, bad), std::invalid_argument);
}

TEST(UsageAggregator, BlockRowsCarryGapsAndTheActiveBlock) {
    // Requests at 10:15 and 11:00 share the block starting at 10:00. The 20:30 request starts a
    // new block at 20:00, and the time between becomes a gap row.
    const std::vector<core::UsageEntry> entries = {
        entry("2026-12-01T10:15:00Z"), entry("2026-12-01T11:00:00Z"),
        entry("2026-12-01T20:30:00Z", "claude-haiku-4-5")};
    RowQuery query;
    query.view = "blocks";
    // Now is 21:00, inside the last block, which makes that block the active one; only the active
    // block carries a burn rate and a projection.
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
    // With every entry before the since day, no block remains, and no gap row is produced on its
    // own.
    EXPECT_TRUE(UsageAggregator().rows(entries, query).empty());
}

}  // namespace
}  // namespace tallyhawk::data
