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
