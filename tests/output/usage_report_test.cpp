/*
 * Checks the CSV and JSON renderings of usage rows built from hand-made entries. The entry helper
 * fixes every token field except input, so each entry adds 2 output, 3 cache-creation and 4
 * cache-read tokens, and the sums in the expected text can be traced by hand. The CSV test covers
 * quoting and the column set of each view. The JSON test covers the filters, a block's span and
 * the per-model breakdown.
 */
#include "tallyhawk/output/usage_report.h"

#include <gtest/gtest.h>

#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::output {
namespace {

core::UsageEntry entry(std::string model, std::int64_t input, double cost) {
    core::UsageEntry e;
    // Dereferences the parsed optional, so the literal must stay parseable; every entry shares
    // this instant.
    e.timestamp = *utils::TimezoneHandler("UTC").parse_timestamp("2026-12-01T10:00:00Z");
    e.model = std::move(model);
    e.input_tokens = input;
    e.output_tokens = 2;
    e.cache_creation_tokens = 3;
    e.cache_read_tokens = 4;
    e.cost_usd = cost;
    return e;
}

// Each entry is folded into the period through add; an empty list leaves every total at zero.
data::UsageRow row(std::string key, std::vector<core::UsageEntry> entries) {
    data::UsageRow out;
    out.period.period_key = std::move(key);
    for (const auto& e : entries) {
        out.period.add(e);
    }
    return out;
}

TEST(UsageReport, CsvKeepsItsColumnsAndQuotesPerRfc4180) {
    const std::vector<data::UsageRow> rows = {
        row("/work/a,b", {entry("claude-sonnet-4-5", 1, 0.5), entry("claude-opus-4-6", 10, 1.0)}),
        row("/work/\"q\"", {}),
    };
    // First row: input 1+10=11, output 4, cache creation 6, cache read 8, total 29, cost 1.5, two
    // entries, and the models sorted and joined by ';'. The key holding a comma is quoted, and
    // embedded quotes are doubled.
    EXPECT_EQ(usage_report_csv(rows, "projects"),
              "period,input_tokens,output_tokens,cache_creation_tokens,cache_read_tokens,"
              "total_tokens,total_cost,entries_count,models\r\n"
              "\"/work/a,b\",11,4,6,8,29,1.5,2,claude-opus-4-6;claude-sonnet-4-5\r\n"
              "\"/work/\"\"q\"\"\",0,0,0,0,0,0.0,0,\r\n");
    // With no rows only the header is written, and the blocks view adds start, end, is_active and
    // is_gap columns.
    EXPECT_EQ(usage_report_csv({}, "blocks"),
              "period,start,end,is_active,is_gap,input_tokens,output_tokens,"
              "cache_creation_tokens,cache_read_tokens,total_tokens,total_cost,entries_count,"
              "models\r\n");
}

TEST(UsageReport, JsonRowsCarryModelsAndBlocksTheirSpan) {
    data::UsageRow block = row("2026-12-01T10:00:00+00:00", {entry("claude-haiku-4-5", 5, 0.25)});
    data::BlockSpan span;
    span.start = *utils::TimezoneHandler("UTC").parse_timestamp("2026-12-01T10:00:00Z");
    // The five-hour span appears as the block's end time, and is_gap keeps its default of false.
    span.end = span.start + std::chrono::hours{5};
    span.is_active = true;
    block.block = span;
    data::UsageFilters filters;
    filters.until = "2026-12-31";
    filters.descending = true;
    // Totals are 5+2+3+4=14 tokens; since and project are unset and print as null, and descending
    // becomes order "desc".
    const utils::Json report = usage_report_json({block}, "blocks", "Europe/Warsaw", filters);
    EXPECT_EQ(
        utils::write_json(report, utils::JsonStyle::compact),
        R"({"schema_version": "1.0", "view": "blocks", "timezone": "Europe/Warsaw", )"
        R"("filters": {"since": null, "until": "2026-12-31", "project": null, "order": "desc"}, )"
        R"("rows": [{"period": "2026-12-01T10:00:00+00:00", "start": "2026-12-01T10:00:00+00:00", )"
        R"("end": "2026-12-01T15:00:00+00:00", "is_active": true, "is_gap": false, )"
        R"("input_tokens": 5, "output_tokens": 2, "cache_creation_tokens": 3, "cache_read_tokens": 4, )"
        R"("total_tokens": 14, "total_cost": 0.25, "entries_count": 1, "models": [{"model": )"
        R"("claude-haiku-4-5", "input_tokens": 5, "output_tokens": 2, "cache_creation_tokens": 3, )"
        R"("cache_read_tokens": 4, "total_tokens": 14, "total_cost": 0.25, "entries_count": 1}]}], )"
        R"("totals": {"input_tokens": 5, "output_tokens": 2, "cache_creation_tokens": 3, )"
        R"("cache_read_tokens": 4, "total_tokens": 14, "total_cost": 0.25, "entries_count": 1}})");
}

}  // namespace
}  // namespace tallyhawk::output
