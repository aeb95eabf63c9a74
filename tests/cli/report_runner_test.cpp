/*
 * Tests the command-line path that turns a stored usage warehouse into a JSON or CSV report, and
 * the path that imports one warehouse into another. Each test runs cli::main through `run`, which
 * captures the exit code, standard output and standard error, all inside a TempHome so default
 * paths land under a temporary home directory. The helpers history, limit_events and fill write
 * the same synthetic data into a UsageWarehouse, which the tests open from both JSON and SQLite
 * file names. Failure cases all expect exit code 30, a message that names the warehouse file, and
 * a file whose bytes are unchanged.
 */
#include "tallyhawk/cli/report_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tallyhawk/cli/main.h"
#include "tallyhawk/data/reports.h"
#include "tallyhawk/data/sqlite_database.h"
#include "tallyhawk/data/sqlite_warehouse_store.h"
#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/output/formatters.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::cli {
namespace {

using tallyhawk::testing::read_text;
using tallyhawk::testing::TempHome;

// One stored record. Its project holds a comma, so CSV must quote that field, and its null account
// must come out as an empty source_account column.
constexpr const char* WAREHOUSE = R"({
  "schema_version": "1.0",
  "records": [
    {"record_version": 1, "timestamp": "2025-06-20T09:00:00+00:00", "day": "2025-06-20", "project": "/work/a, b",
     "model": "claude-sonnet-4-5", "message_id": "m1", "request_id": "r1",
     "source": {"kind": "claude_code_jsonl", "account": null}, "input_tokens": 100, "output_tokens": 50,
     "cache_creation_tokens": 0, "cache_read_tokens": 0, "total_tokens": 150, "cost_usd": 0.25, "key": "k1"}
  ],
  "limit_events": []
})";

// Everything one CLI invocation produced: exit code plus the captured text of both streams.
struct EngineRun {
    int code;
    std::string out;
    std::string err;
};

// Resets logging before and after the call, so each invocation starts from fresh logging state and
// leaves none behind for the next test.
EngineRun run(std::vector<std::string> args) {
    utils::reset_logging_for_tests();
    std::ostringstream out, err;
    const int code = cli::main(args, out, err);
    utils::reset_logging_for_tests();
    return {code, out.str(), err.str()};
}

// Plain text output is refused with code 30 before any report is built, even with --once; leaving
// out --output entirely is refused too.
TEST(ReportRunner, RunsBeforeOnceAndNeedsJsonOrCsv) {
    TempHome home;
    const EngineRun r = run({"--view", "entries", "--once", "--output", "text"});
    EXPECT_EQ(r.code, 30);
    EXPECT_EQ(r.err, "Warehouse report views require --output json or --output csv.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(run({"--view", "sessions"}).code, 30);
}

// With no warehouse file at all the report is still built, with an empty sessions array and a
// recommendation of "pro" even though max5 was asked for.
TEST(ReportRunner, MissingWarehouseGivesAnEmptyReport) {
    TempHome home;
    const EngineRun r = run({"--view", "sessions", "--output", "json", "--plan", "max5"});
    ASSERT_EQ(r.code, 0) << r.err;
    const utils::Json report = utils::parse_json(r.out);
    EXPECT_EQ(report["view"], "sessions");
    EXPECT_EQ(report["plan"], "max5");
    EXPECT_EQ(report["sessions"], utils::Json::array());
    EXPECT_EQ(report["plan_recommendation"]["recommended_plan"], "pro");
    // The default warehouse path resolves under the temporary home.
    EXPECT_EQ(report["source"]["path"], (home.path() / ".tallyhawk/warehouse/usage.json").string());
    // The JSON text must end with a newline.
    EXPECT_EQ(r.out.back(), '\n');
}

// Pins the entries CSV exactly: fixed column order, CRLF line endings, the comma-bearing project
// quoted, and "~/" in --warehouse-file expanded to the home directory.
TEST(ReportRunner, CsvOfAStoredWarehouse) {
    TempHome home;
    home.write("wh.json", WAREHOUSE);
    const EngineRun r =
        run({"--view", "entries", "--output", "csv", "--warehouse-file", "~/wh.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "timestamp,day,project,model,source_kind,source_account,input_tokens,output_tokens,"
        "cache_creation_tokens,cache_read_tokens,total_tokens,cost_usd,message_id,request_id\r\n"
        "2025-06-20T09:00:00+00:00,2025-06-20,\"/work/a, "
        "b\",claude-sonnet-4-5,claude_code_jsonl,,100,50,0,0,"
        "150,0.25,m1,r1\r\n");
}

// An unknown schema_version fails with code 30, and the error carries the file's path.
TEST(ReportRunner, BrokenWarehouseFailsAndStaysUntouched) {
    TempHome home;
    const auto file = home.write(".tallyhawk/warehouse/usage.json",
                                 R"({"schema_version": "2.0", "records": []})");
    const EngineRun r = run({"--view", "burn-rate", "--output", "json"});
    EXPECT_EQ(r.code, 30);
    EXPECT_EQ(r.err,
              "Failed to build warehouse report: Unsupported warehouse schema_version: 2.0 "
              "(warehouse file " +
                  file.string() + ")\n");
    EXPECT_EQ(r.out, "");
    // Comparing the raw text shows the failed run wrote nothing back to the file.
    EXPECT_EQ(read_text(file), R"({"schema_version": "2.0", "records": []})");
}

namespace fs = std::filesystem;

// Fixed "now" for every synthetic timestamp and upsert, so reports do not depend on the wall
// clock.
const utils::Instant NOW = data::parse_store_timestamp("2025-06-30T12:00:00");

// Four weeks of requests in sessions, over two projects (one with a comma and non-ASCII
// letters) and two accounts, with sub-second times and costs that do not add up exactly.
std::vector<core::UsageEntry> history(int first, int last) {
    // Entry i depends only on i, so overlapping ranges produce identical records with the same
    // message_id; the import test relies on this.
    std::vector<core::UsageEntry> entries;
    for (int i = first; i < last; ++i) {
        core::UsageEntry e;
        // Groups of six: i = 5 falls at hour 5, i = 6 at hour 7, which leaves hour 6 empty between
        // groups.
        const int hour = (i / 6) * 7 + (i % 6);  // six requests an hour apart, then a gap
        // Times start 28 days before NOW; every third entry gets an extra 250 ms to exercise
        // sub-second timestamps.
        e.timestamp = utils::Instant::from_utc(
            NOW.utc() - std::chrono::hours(24 * 28) + std::chrono::hours(hour) +
                std::chrono::microseconds(i % 3 == 0 ? 250'000 : 0),
            0);
        e.input_tokens = 100 + i;
        e.output_tokens = 7 * i;
        e.cache_creation_tokens = i % 4 == 0 ? 1'000 : 0;
        e.cache_read_tokens = 300 * (i % 5);
        // Adding 0.000003 gives costs that are inexact in binary floating point, so the stores
        // must round-trip doubles without drift.
        e.cost_usd = 0.1 * (i % 7) + 0.000'003;
        e.model = i % 5 == 0 ? "claude-opus-4-1" : "claude-sonnet-4-5";
        e.message_id = "msg_" + std::to_string(i);
        // Every ninth entry has an empty request_id.
        e.request_id = i % 9 == 0 ? "" : "req_" + std::to_string(i);
        e.project = i % 2 == 0 ? "/work/app" : "/work/cafés, two";
        // Only entries with i % 3 != 0 set an account; the rest keep the default source.
        if (i % 3 != 0) {
            e.source.account = "/home/u/.claude/projects";
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// Two events, one timestamp with an explicit offset and one without. The second also carries a
// reset_time and a source with an account.
std::vector<utils::Json> limit_events() {
    return {
        utils::Json{{"type", "general_limit"},
                    {"timestamp", "2025-06-02T13:30:00+00:00"},
                    {"content", "5-hour limit reached"},
                    {"project", "unknown"}},
        utils::Json{{"type", "opus_limit"},
                    {"timestamp", "2025-06-05T01:00:00"},
                    {"reset_time", "2025-06-05T04:00:00"},
                    {"content", "Opus limit"},
                    {"source", {{"kind", "unknown"}, {"account", "/home/u/.claude/projects"}}}}};
}

// Writes entries [first, last) and both limit events into whichever warehouse file is named.
void fill(const fs::path& file, int first, int last) {
    data::UsageWarehouse warehouse(file);
    warehouse.upsert_entries(history(first, last), NOW);
    warehouse.upsert_limit_events(limit_events());
}

// Builds each view from a JSON file and from a SQLite file holding the same data, and requires
// byte-identical CSV and JSON apart from the file path.
TEST(ReportRunner, EveryReportIsTheSameFromEitherStore) {
    TempHome home;
    const fs::path json = home.path() / "usage.json";
    const fs::path database = home.path() / "usage.sqlite";
    fill(json, 0, 120);
    fill(database, 0, 120);
    const data::UsageWarehouse from_json(json);
    const data::UsageWarehouse from_database(database);
    for (const char* view : {"entries", "sessions", "burn-rate"}) {
        const auto report = [&](const data::UsageWarehouse& warehouse) {
            return data::build_warehouse_report(warehouse, view, NOW, "max5");
        };
        const utils::Json expected = report(from_json);
        const utils::Json actual = report(from_database);
        EXPECT_EQ(data::format_report_csv(actual), data::format_report_csv(expected)) << view;
        // The one difference: each report names its own file.
        std::string text = output::format_json(actual);
        // Swaps the database path for the JSON path, so any remaining difference in the text is a
        // real one.
        const std::string named = "\"path\": \"" + database.string() + "\"";
        ASSERT_NE(text.find(named), std::string::npos) << view;
        text.replace(text.find(named), named.size(), "\"path\": \"" + json.string() + "\"");
        EXPECT_EQ(text, output::format_json(expected)) << view;
        // The report must be large, so that equality is not met trivially by two near-empty
        // reports.
        EXPECT_GT(data::format_report_csv(expected).size(), 2'000u) << view;
    }
}

// Damaged, foreign and locked databases: the report names the file and ends with 30, and no
// upsert changes a byte of it.
TEST(ReportRunner, UnusableDatabasesFailNamingTheFileAndStayUntouched) {
    using Damage = std::function<std::shared_ptr<void>(const fs::path&)>;
    // Returned by damages that need nothing kept open.
    const auto nothing_held = std::shared_ptr<void>();
    struct Case {
        const char* name;
        Damage damage;  // returns what must stay alive while the report runs
        const char* says;
    };
    // The expected texts come from the errors these damages produce, matched as substrings of the
    // message.
    const std::vector<Case> cases = {
        {"not a database",
         [&](const fs::path& file) {
             // Overwrites the database with JSON text.
             std::ofstream(file, std::ios::trunc) << WAREHOUSE;
             return nothing_held;
         },
         "file is not a database"},
        {"truncated",
         [&](const fs::path& file) {
             // Halving the file cuts away part of its data.
             fs::resize_file(file, fs::file_size(file) / 2);
             return nothing_held;
         },
         "database disk image is malformed"},
        {"truncated inside its header",
         [&](const fs::path& file) {
             // Cutting to 60 bytes ends the file inside SQLite's 100-byte file header.
             fs::resize_file(file, 60);
             return nothing_held;
         },
         "database disk image is malformed"},
        {"another schema version",
         [&](const fs::path& file) {
             // Changing user_version makes the file a valid database with a different schema
             // version, as the expected message shows.
             data::SqliteDatabase(file, 0).execute("PRAGMA user_version = 2");
             return nothing_held;
         },
         "Unsupported warehouse database schema version: 2"},
        {"another program's database",
         [&](const fs::path& file) {
             // A fresh database holding only a foreign table keeps user_version 0.
             std::ofstream(file, std::ios::trunc).close();
             data::SqliteDatabase(file, 0).execute("CREATE TABLE notes (text TEXT)");
             return nothing_held;
         },
         "Unsupported warehouse database schema version: 0"},
        {"locked by another program",
         [&](const fs::path& file) {
             // The exclusive lock is taken on a separate connection. Returning that connection
             // keeps it open, and so keeps the lock held, while the report and the upserts run.
             auto holder = std::make_shared<data::SqliteDatabase>(file, 0);
             holder->execute(
                 "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                 "DELETE FROM records WHERE key = ''; ");
             return std::shared_ptr<void>(holder);
         },
         "database is locked"},
    };
    for (const Case& c : cases) {
        TempHome home;
        // The file sits at the default location but is still passed explicitly with
        // --warehouse-file.
        const fs::path file = home.path() / ".tallyhawk" / "warehouse" / "usage.db";
        fill(file, 0, 400);
        const auto held = c.damage(file);
        // Snapshot taken after the damage, so the final check shows that neither the report nor
        // the upserts changed anything.
        const std::string before = read_text(file);
        const EngineRun r =
            run({"--view", "entries", "--output", "csv", "--warehouse-file", file.string()});
        EXPECT_EQ(r.code, 30) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // rfind(..., 0) == 0 is a prefix test.
        EXPECT_EQ(r.err.rfind("Failed to build warehouse report: ", 0), 0u) << c.name << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("(warehouse file " + file.string() + ")\n"), std::string::npos)
            << c.name << ": " << r.err;
        // Writing to the damaged file must also throw and leave it intact, not only reading it.
        data::UsageWarehouse warehouse(file);
        EXPECT_ANY_THROW(warehouse.upsert_entries(history(400, 410), NOW)) << c.name;
        EXPECT_ANY_THROW(warehouse.upsert_limit_events(limit_events())) << c.name;
        EXPECT_EQ(read_text(file), before) << c.name;
    }
}

// Compares warehouse contents through the entries CSV, which lists every record with no file path
// in it.
std::string entries_csv(const fs::path& file) {
    return data::format_report_csv(
        data::build_warehouse_report(data::UsageWarehouse(file), "entries", NOW, "max5"));
}

// Either way between the stores, into a warehouse that already holds some of the records.
TEST(ReportRunner, ImportCopiesAWarehouseKeepingOneRecordPerKey) {
    // Imports in both directions: JSON into SQLite and SQLite into JSON.
    for (const auto& [target_name, source_name] :
         {std::pair{"usage.sqlite", "old.json"}, std::pair{"usage.json", "old.db"}}) {
        TempHome home;
        const fs::path target = home.path() / target_name;
        const fs::path source = home.path() / source_name;
        const fs::path everything = home.path() / "everything.json";
        // The source holds 0..59 and the target 40..99, so 40..59 overlap. The expected union,
        // 0..99, is built separately in everything.json.
        fill(source, 0, 60);
        fill(target, 40, 100);
        fill(everything, 0, 100);
        // Passes a long retention period along with the import, so the month-old synthetic records
        // are not expected to be dropped.
        const EngineRun r = run({"--warehouse-file", target.string(), "--warehouse-import",
                                 source.string(), "--warehouse-retention-days", "3650"});
        ASSERT_EQ(r.code, 0) << target_name << r.err;
        // The count is 60 because it covers every source record read, including the 20 the target
        // already had.
        EXPECT_EQ(r.out, "Imported 60 records and 2 limit events from " + source.string() +
                             " into " + target.string() + "\n");
        EXPECT_EQ(entries_csv(target), entries_csv(everything)) << target_name;
        // Both files hold the same two limit events, and they are not duplicated.
        EXPECT_EQ(data::UsageWarehouse(target).contents().limit_events.size(), 2u) << target_name;
    }
}

// A missing source and a half-truncated SQLite source both fail with code 30, and the target's
// bytes stay as they were.
TEST(ReportRunner, ImportOfAnUnusableFileFailsAndLeavesTheWarehouseAlone) {
    TempHome home;
    const fs::path target = home.path() / "usage.sqlite";
    const fs::path damaged = home.path() / "old.sqlite";
    fill(target, 0, 10);
    fill(damaged, 0, 300);
    fs::resize_file(damaged, fs::file_size(damaged) / 2);
    const std::string before = read_text(target);
    const struct {
        fs::path source;
        std::string err;
    } cases[] = {
        {home.path() / "none.json",
         "Failed to import warehouse: Warehouse file to import not found: " +
             (home.path() / "none.json").string() + "\n"},
        {damaged,
         "Failed to import warehouse: Cannot use the warehouse database: database disk "
         "image is malformed (warehouse file " +
             damaged.string() + ")\n"},
    };
    // The same target serves both cases, so it must survive the first failure unchanged before the
    // second one runs.
    for (const auto& c : cases) {
        const EngineRun r =
            run({"--warehouse-file", target.string(), "--warehouse-import", c.source.string()});
        EXPECT_EQ(r.code, 30) << c.source;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_text(target), before);
    }
}

}  // namespace
}  // namespace tallyhawk::cli
