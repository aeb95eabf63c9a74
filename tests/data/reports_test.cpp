/*
 * Checks the usage reports built from a stored warehouse file. Each test writes a document with
 * schema_version, records and limit_events to a fresh temporary file, then opens it with
 * UsageWarehouse and builds a report for one view. The assertions cover how records group into
 * sessions, limit marks, token percentiles and the plan advice, day and project filters, range
 * errors, CSV text, and whether streamed output matches the formatted whole report. Every case
 * goes through the file on disk, so the warehouse reader is tested along with the report code.
 */
#include "tallyhawk/data/reports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/utils/atomic_file.h"

namespace tallyhawk::data {
namespace {

using tallyhawk::testing::TempDir;
using utils::Json;

// Builds one stored record. The day is always "2025-06-20", the cost 0.5, the key "k" and the
// source kind claude_code_jsonl, so tests only vary the time, the tokens, the project, the account
// and the model.
Json record(std::string timestamp, std::int64_t tokens, std::string project = "p",
            std::string account = "acc", std::string model = "claude-sonnet-4-5") {
    return Json{{"timestamp", std::move(timestamp)},
                {"day", "2025-06-20"},
                {"project", std::move(project)},
                {"model", std::move(model)},
                {"source", {{"kind", "claude_code_jsonl"}, {"account", std::move(account)}}},
                {"total_tokens", tokens},
                {"cost_usd", 0.5},
                {"key", "k"}};
}

// Gives each test its own temporary directory. dir is declared before file, so dir.path() exists
// when file is initialised.
class ReportsTest : public ::testing::Test {
  protected:
    // Overwrites usage.json with the given records and events, then reports at the current time
    // with "max5" as the current plan and no filters.
    Json build(const Json& records, const Json& events, std::string_view view) {
        Json document = {{"schema_version", "1.0"}, {"records", records}, {"limit_events", events}};
        utils::write_file_atomically(file, utils::write_json(document));
        return build_warehouse_report(UsageWarehouse(file), view, utils::now_utc(), "max5");
    }
    TempDir dir;
    std::filesystem::path file = dir.path() / "usage.json";
};

TEST_F(ReportsTest, SessionsSplitOnFiveHourGapsPerProjectAndAccount) {
    // Three p/acc records, plus one each for project q and account other. The 09:00 and 10:30
    // records form one session. The 16:00 record comes 5.5 hours after 10:30 and starts another,
    // and q and other each get their own, so there are four sessions.
    const Json records = Json::array(
        {record("2025-06-20T09:00:00+00:00", 10), record("2025-06-20T10:30:00+00:00", 20),
         record("2025-06-20T16:00:00+00:00", 30), record("2025-06-20T09:00:00+00:00", 40, "q"),
         record("2025-06-20T09:00:00+00:00", 50, "p", "other")});
    const Json report = build(records, Json::array(), "sessions");
    const Json& sessions = report["sessions"];
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(sessions[0]["start_time"], "2025-06-20T09:00:00+00:00");
    // end_time is the start plus five hours (09:00 to 14:00). actual_end_time is the last record's
    // time (10:30), and the tokens are 10 + 20 = 30.
    EXPECT_EQ(sessions[0]["end_time"], "2025-06-20T14:00:00+00:00");
    EXPECT_EQ(sessions[0]["actual_end_time"], "2025-06-20T10:30:00+00:00");
    EXPECT_EQ(sessions[0]["total_tokens"], 30);
    EXPECT_EQ(sessions[3]["start_time"], "2025-06-20T16:00:00+00:00");
    EXPECT_EQ(report["summary"]["session_count"], 4);
}

// Stored out of time order, with times that agree in all but their last digits.
TEST_F(ReportsTest, SessionsTakeTheirRecordsInTimeOrderToTheLastDigit) {
    // Sorted, the times run 09:00:00.000001 (2), .000002 (1), .000003 (8), 13:59:59.999999 (32),
    // 14:00:00.000001 (4), 19:00:00.000001 (64), 19:00:00.000002 (16).
    const Json records = Json::array({record("2025-06-20T09:00:00.000002+00:00", 1),
                                      record("2025-06-20T09:00:00.000001+00:00", 2),
                                      record("2025-06-20T14:00:00.000001+00:00", 4),
                                      record("2025-06-20T09:00:00.000003+00:00", 8),
                                      record("2025-06-20T19:00:00.000002+00:00", 16),
                                      record("2025-06-20T13:59:59.999999+00:00", 32),
                                      record("2025-06-20T19:00:00.000001+00:00", 64)});
    const Json sessions = build(records, Json::array(), "sessions")["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["start_time"], "2025-06-20T09:00:00.000001+00:00");
    // The record at exactly the start plus five hours still belongs to the first session, so its
    // total is 47.
    EXPECT_EQ(sessions[0]["actual_end_time"], "2025-06-20T14:00:00.000001+00:00");
    EXPECT_EQ(sessions[0]["total_tokens"], 2 + 1 + 8 + 32 + 4);
    // 19:00:00.000001 is exactly five hours after 14:00:00.000001, and that gap starts a new
    // session.
    EXPECT_EQ(sessions[1]["start_time"], "2025-06-20T19:00:00.000001+00:00");
    EXPECT_EQ(sessions[1]["actual_end_time"], "2025-06-20T19:00:00.000002+00:00");
}

TEST_F(ReportsTest, ContinuousWorkStaysOneSessionMeasuredOverItsWholeLength) {
    Json records = Json::array();
    // Thirteen hourly records from 08:00 to 20:00 at 60 tokens each, 780 tokens in all. No gap
    // reaches five hours, so they stay in a single session.
    for (int hour = 8; hour <= 20; ++hour) {
        char ts[40];
        std::snprintf(ts, sizeof ts, "2025-06-20T%02d:00:00+00:00", hour);
        records.push_back(record(ts, 60));
    }
    const Json row = build(records, Json::array(), "burn-rate")["burn_rate"][0];
    // end_time still stops at start plus five hours (13:00), but the duration runs to the last
    // record: 08:00 to 20:00 is 720 minutes.
    EXPECT_EQ(row["end_time"], "2025-06-20T13:00:00+00:00");
    EXPECT_EQ(row["actual_end_time"], "2025-06-20T20:00:00+00:00");
    EXPECT_EQ(row["duration_minutes"].get<double>(), 720.0);
    // 780 / 720 = 1.08333…, shown rounded to four decimals.
    EXPECT_EQ(row["tokens_per_minute"].get<double>(), 1.0833);
}

TEST_F(ReportsTest, LimitEventsMarkSessionsOfTheirSourceAndProject) {
    const Json records = Json::array({record("2025-06-20T09:00:00+00:00", 10, "p"),
                                      record("2025-06-20T09:00:00+00:00", 10, "q", "other")});
    // The first event lies inside the p/acc block (09:00–14:00) and names project "unknown". The
    // second event is not an object and the third has an unreadable timestamp; neither makes the
    // report fail.
    const Json events =
        Json::array({{{"timestamp", "2025-06-20T13:59:00+00:00"},
                      {"project", "unknown"},
                      {"source", {{"kind", "claude_code_jsonl"}, {"account", "acc"}}}},
                     "not an object",
                     {{"timestamp", "garbage"}, {"source", {{"kind", "claude_code_jsonl"}}}}});
    const Json sessions = build(records, events, "sessions")["sessions"];
    // The test expects the p/acc session first. It is marked even though its event names project
    // "unknown", while the session on account other is not marked.
    EXPECT_TRUE(sessions[0]["ended_by_limit"]);
    EXPECT_FALSE(sessions[1]["ended_by_limit"]);
}

TEST_F(ReportsTest, PercentilesUseNearestRankAndDriveThePlanRecommendation) {
    struct Case {
        std::vector<std::int64_t> totals;
        std::int64_t p90;
        const char* plan;
    };
    // Nearest rank for ten totals: rank ceil(0.9 × 10) = 9, so the p90 is 900. The single-total
    // cases show that 19000 still gets "pro", 19001 gets "max5" and 220001 gets "custom". With no
    // sessions the p90 is 0 and the advice is "pro".
    const Case cases[] = {
        {{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 900, "pro"},
        {{19000}, 19000, "pro"},
        {{19001}, 19001, "max5"},
        {{220001}, 220001, "custom"},
        {{}, 0, "pro"},
    };
    for (const auto& c : cases) {
        Json records = Json::array();
        for (std::size_t i = 0; i < c.totals.size(); ++i) {
            // Each record gets its own project and a day from 20 to 29, so each one forms its own
            // session.
            records.push_back(record("2025-06-2" + std::to_string(i % 10) + "T00:00:00+00:00",
                                     c.totals[i], "p" + std::to_string(i)));
        }
        const Json report = build(records, Json::array(), "sessions");
        EXPECT_EQ(report["summary"]["token_percentiles"]["p90"], c.p90);
        EXPECT_EQ(report["plan_recommendation"]["recommended_plan"], c.plan);
        // current_plan repeats the "max5" that build passes in.
        EXPECT_EQ(report["plan_recommendation"]["current_plan"], "max5");
    }
}

TEST_F(ReportsTest, UnreadableRecordTimeFailsTheReport) {
    EXPECT_THROW(build(Json::array({record("yesterday", 1)}), Json::array(), "sessions"),
                 WarehouseError);
    // With no records at all, the daily view is expected to throw as well.
    EXPECT_THROW(build(Json::array(), Json::array(), "daily"), WarehouseError);
}

// The store's readers agree on what is malformed: a number outside the 64-bit range fails
// every view (it once overflowed the conversion to an integer), while sums of readable
// numbers hold at the limit, and a limit event without a timestamp is skipped.
TEST_F(ReportsTest, StoredNumbersOutsideTheRangeFailEveryViewAndSumsDoNotWrap) {
    Json huge = record("2025-06-20T09:00:00+00:00", 10);
    // 1e19 is above the int64 maximum of about 9.22e18.
    huge["total_tokens"] = 1e19;
    for (const std::string_view view : WAREHOUSE_REPORT_VIEWS) {
        try {
            build(Json::array({huge}), Json::array(), view);
            // Reached only if build did not throw; the view name shows which one let the value
            // through.
            ADD_FAILURE() << view;
        } catch (const WarehouseError& error) {
            EXPECT_STREQ(error.what(), "Warehouse record field total_tokens is out of range");
        }
    }
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    const Json records = Json::array(
        {record("2025-06-20T09:00:00+00:00", MAX), record("2025-06-20T10:00:00+00:00", MAX)});
    // This event has no timestamp, so it is skipped and marks nothing.
    const Json no_time = Json::array({Json{{"key", ""}}});
    const Json sessions = build(records, no_time, "sessions");
    EXPECT_EQ(sessions["sessions"][0]["total_tokens"], MAX);
    EXPECT_FALSE(sessions["sessions"][0]["ended_by_limit"].get<bool>());
    EXPECT_EQ(sessions["plan_recommendation"]["p90_session_tokens"], MAX);
    EXPECT_EQ(build(records, no_time, "entries")["summary"]["total_tokens"], MAX);
}

TEST_F(ReportsTest, CsvQuotesOnlyWhereNeededAndEndsLinesWithCrLf) {
    Json records = Json::array(
        {record("2025-06-20T09:00:00+00:00", 10), record("2025-06-20T09:30:00+00:00", 10)});
    // A null account becomes an empty field. The two models are listed in alphabetical order and
    // quoted because the joined text holds a comma.
    records[1]["model"] = "claude-opus-4-1";
    records[1]["source"]["account"] = nullptr;
    records[0]["source"]["account"] = nullptr;
    const std::string csv = format_report_csv(build(records, Json::array(), "sessions"));
    // The output has one header and one session row, with every line ending in CRLF, the last
    // included. Cost is 0.5 + 0.5 written as "1.0", and the flag is written "False".
    EXPECT_EQ(csv,
              "start_time,end_time,actual_end_time,project,source_kind,source_account,models,total_"
              "tokens,"
              "total_cost,entries_count,ended_by_limit\r\n"
              "2025-06-20T09:00:00+00:00,2025-06-20T14:00:00+00:00,2025-06-20T09:30:00+00:00,p,"
              "claude_code_jsonl,,"
              "\"claude-opus-4-1,claude-sonnet-4-5\",20,1.0,2,False\r\n");
}

TEST_F(ReportsTest, FiltersKeepRecordsByStoredDayAndProjectAndOrderTheRows) {
    Json records = Json::array();
    const std::pair<const char*, const char*> stored[] = {
        {"2025-06-19", "/work/alpha"}, {"2025-06-20", "/work/alpha"}, {"2025-06-21", "/work/beta"}};
    for (const auto& [day, project] : stored) {
        Json r = record(std::string(day) + "T09:00:00+00:00", 100, project);
        r["day"] = day;
        records.push_back(std::move(r));
    }
    // This record has no stored day, so any day range drops it, though its timestamp falls on
    // 06-20.
    Json no_day = record("2025-06-20T10:00:00+00:00", 1);
    no_day.erase("day");
    records.push_back(std::move(no_day));
    Json document = {
        {"schema_version", "1.0"}, {"records", records}, {"limit_events", Json::array()}};
    utils::write_file_atomically(file, utils::write_json(document));

    struct Case {
        const char* label;
        UsageFilters filters;
        std::vector<std::string> timestamps;
    };
    const auto filters = [](std::optional<std::string> since, std::optional<std::string> until,
                            std::optional<std::string> project, bool descending = false) {
        UsageFilters f;
        f.since = std::move(since);
        f.until = std::move(until);
        f.project = std::move(project);
        f.descending = descending;
        return f;
    };
    // With no filters, the record without a day is listed last even though its time is earlier
    // than the 06-21 record. "range" keeps both ends, 06-20 and 06-21. The project filter "alpha"
    // and the full path "/work/alpha" both keep the alpha records. A since date past every day
    // gives an empty list.
    const std::vector<Case> cases = {
        {"none",
         {},
         {"2025-06-19T09:00:00+00:00", "2025-06-20T09:00:00+00:00", "2025-06-21T09:00:00+00:00",
          "2025-06-20T10:00:00+00:00"}},
        {"range",
         filters("2025-06-20", "2025-06-21", std::nullopt),
         {"2025-06-20T09:00:00+00:00", "2025-06-21T09:00:00+00:00"}},
        {"project",
         filters(std::nullopt, std::nullopt, "alpha"),
         {"2025-06-19T09:00:00+00:00", "2025-06-20T09:00:00+00:00"}},
        {"descending",
         filters(std::nullopt, "2025-06-20", "/work/alpha", true),
         {"2025-06-20T09:00:00+00:00", "2025-06-19T09:00:00+00:00"}},
        {"nothing", filters("2030-01-01", std::nullopt, std::nullopt), {}},
    };
    for (const auto& c : cases) {
        // Reads the file written above with plan "pro" and each case's filters, without rewriting
        // the file.
        const Json report = build_warehouse_report(UsageWarehouse(file), "entries",
                                                   utils::now_utc(), "pro", c.filters);
        std::vector<std::string> timestamps;
        for (const Json& row : report["entries"]) {
            timestamps.push_back(row["timestamp"].get<std::string>());
        }
        EXPECT_EQ(timestamps, c.timestamps) << c.label;
        // The summary count follows the filtered rows, including 0 for "nothing".
        EXPECT_EQ(report["summary"]["entries_count"], c.timestamps.size()) << c.label;
    }
    const Json sessions =
        build_warehouse_report(UsageWarehouse(file), "sessions", utils::now_utc(), "pro",
                               filters(std::nullopt, std::nullopt, "beta"));
    ASSERT_EQ(sessions["sessions"].size(), 1u);
    EXPECT_EQ(sessions["sessions"][0]["project"], "/work/beta");
}

// Reports are written from typed rows; the text is exactly what the JSON writer and the CSV
// formatter make of the whole report, for every view, odd records included.
TEST_F(ReportsTest, StreamedOutputEqualsTheFormattedReport) {
    Json records = Json::array();
    for (int i = 0; i < 3'000; ++i) {  // more rows than one written piece holds
        char timestamp[40];
        // The timestamps spread over days 1–15, hours 0–19 and minutes 0–54 in steps of 6.
        std::snprintf(timestamp, sizeof timestamp, "2025-06-%02dT%02d:%02d:00+00:00", 1 + i / 200,
                      i / 10 % 20, i % 10 * 6);
        // Two of every three projects hold a comma and quotes, which need CSV quoting, and the
        // rest hold a UTF-8 é. The accounts alternate.
        records.push_back(record(timestamp, i, i % 3 ? "/work/a, \"b\"" : "/w\xc3\xa9rk",
                                 i % 2 ? "acc" : "other"));
    }
    // A record with only a timestamp and an integer cost tests defaults in the streamed output.
    Json bare = Json::object();
    bare["timestamp"] = "2025-06-20T09:00:00+00:00";
    bare["cost_usd"] = 2;
    records.push_back(bare);
    const Json document = {
        {"schema_version", "1.0"}, {"records", records}, {"limit_events", Json::array()}};
    utils::write_file_atomically(file, utils::write_json(document));
    for (const std::string_view view : WAREHOUSE_REPORT_VIEWS) {
        for (const bool descending : {false, true}) {
            UsageFilters filters;
            filters.descending = descending;
            const WarehouseReport report =
                build_report(UsageWarehouse(file), view, utils::now_utc(), "max5", filters);
            const Json whole = report_to_json(report);
            std::ostringstream json, csv;
            write_report_json(report, json);
            write_report_csv(report, csv);
            // The streamed JSON is the whole-report JSON followed by one newline.
            EXPECT_EQ(json.str(), utils::write_json(whole) + "\n") << view;
            EXPECT_EQ(csv.str(), format_report_csv(whole)) << view;
        }
    }
}

TEST_F(ReportsTest, EntriesViewListsStoredRowsWithDefaults) {
    Json bare = Json::object();
    bare["timestamp"] = "2025-06-20T09:00:00+00:00";
    // The non-object 7 is dropped, so one entry remains.
    const Json report = build(Json::array({bare, 7}), Json::array(), "entries");
    const Json row = report["entries"][0];
    EXPECT_EQ(report["entries"].size(), 1u);
    EXPECT_TRUE(row["day"].is_null());
    EXPECT_EQ(row["model"], "unknown");
    EXPECT_EQ(row["source_kind"], "unknown");
    EXPECT_EQ(row["cost_usd"].get<double>(), 0.0);
    EXPECT_EQ(row["request_id"], "");
    // The compact style keeps the key order entries_count, total_tokens, total_cost, puts a space
    // after each colon and comma, and writes the zero cost as 0.0.
    EXPECT_EQ(utils::write_json(report["summary"], utils::JsonStyle::compact),
              R"({"entries_count": 1, "total_tokens": 0, "total_cost": 0.0})");
}

}  // namespace
}  // namespace tallyhawk::data
