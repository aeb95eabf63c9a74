/*
 * Tests the SQLite-backed warehouse store against the JSON-document store and checks its file
 * handling. The main test replays the same upsert steps on a warehouse opened on a .json path and
 * on one opened on a .sqlite path. Both contents are rendered to compact JSON by dump, and the two
 * strings must be equal. Other tests cover partial loads through RecordParts, opening a usage.db
 * path as a SqliteWarehouseStore, file and directory permissions, WAL mode and the schema version,
 * that repeating the same upserts leaves the file untouched, and that forked writers and a reader
 * lose no records.
 */
#include "tallyhawk/data/sqlite_warehouse_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tallyhawk/data/sqlite_database.h"
#include "tallyhawk/data/warehouse.h"

namespace tallyhawk::data {
namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::TempDir;
using utils::Json;

// Token counts, model, project and account are fixed here; only the timestamp, request id and cost
// vary. Two calls with the same time and request id therefore describe the same usage, and the
// first case relies on that to build a duplicate.
core::UsageEntry entry(std::string_view iso, std::string request_id, double cost = 0.1) {
    core::UsageEntry e;
    // The inputs below give this parser trailing offsets such as +00:00 and -05:00, fractional
    // seconds such as .250000, and timestamps with no offset at all.
    e.timestamp = parse_store_timestamp(iso);
    e.input_tokens = 100;
    e.output_tokens = 50;
    e.cache_creation_tokens = 10;
    e.cache_read_tokens = 5;
    e.cost_usd = cost;
    e.model = "claude-sonnet-4-5";
    e.message_id = "msg";
    e.request_id = std::move(request_id);
    e.project = "/work/app";
    e.source.account = "/home/u/.claude/projects";
    return e;
}

// Only timestamp and content vary, and reset_time is always null. Sending the same pair twice is
// how the merge case builds a duplicate event.
Json limit_event(std::string timestamp, std::string content) {
    return Json{{"type", "general_limit"},
                {"timestamp", std::move(timestamp)},
                {"content", std::move(content)},
                {"reset_time", nullptr}};
}

// Everything a store holds, in its stored order, as the JSON document's elements.
std::string dump(const WarehouseContents& contents) {
    Json all = Json::array();
    for (const auto& record : contents.records) {
        all.push_back(to_json(record));
    }
    for (const auto& event : contents.limit_events) {
        all.push_back(to_json(event));
    }
    return utils::write_json(all, utils::JsonStyle::compact);
}

// Every upsert gets this fixed instant, so retention cut-offs are deterministic: 30 days before
// 2025-03-31 is 2025-03-01.
const utils::Instant NOW = parse_store_timestamp("2025-03-31T12:00:00");

// The database must hold, after any sequence of upserts, what the JSON document holds.
TEST(SqliteWarehouseStoreTest, HoldsWhatTheJsonDocumentHoldsAfterTheSameUpserts) {
    using Steps = std::function<void(UsageWarehouse&)>;
    struct Case {
        const char* name;
        int retention_days;
        Steps steps;
    };
    const std::vector<Case> cases = {
        {"same entry twice is one record, the later copy wins", 365,
         [](UsageWarehouse& w) {
             // The second call repeats "a" with cost 0.7 instead of 0.1, so the stored record must
             // carry 0.7.
             w.upsert_entries({entry("2025-03-30T10:00:00+00:00", "a", 0.1)}, NOW);
             w.upsert_entries({entry("2025-03-30T10:00:00+00:00", "a", 0.7),
                               entry("2025-03-30T09:00:00+00:00", "b")},
                              NOW);
         }},
        {"retention deletes days before the cut-off, keeps the cut-off day", 30,
         [](UsageWarehouse& w) {
             // With NOW at 2025-03-31 and 30 days of retention, "old" (the last second of
             // 2025-02-28) is dropped, while "edge" (a quarter second into 2025-03-01) and "new"
             // are kept.
             w.upsert_entries({entry("2025-02-28T23:59:59+00:00", "old"),
                               entry("2025-03-01T00:00:00.250000+00:00", "edge"),
                               entry("2025-03-20T08:00:00-05:00", "new")},
                              NOW);
         }},
        {"records sort by day, project, model, time", 365,
         [](UsageWarehouse& w) {
             // An empty project, no account and a different source kind make the stored columns
             // and the sort handle absent and empty values. The order asserted is whatever the
             // JSON store produces.
             core::UsageEntry other = entry("2025-03-30T08:00:00+00:00", "c");
             other.project = "";
             other.source.account.reset();
             other.source.kind = "vertex";
             w.upsert_entries({entry("2025-03-30T10:00:00+00:00", "a"), other,
                               entry("2025-03-29T10:00:00+00:00", "b")},
                              NOW);
         }},
        {"limit events merge by key and sort by time; records stay", 365,
         [](UsageWarehouse& w) {
             w.upsert_entries({entry("2025-03-30T10:00:00+00:00", "a")}, NOW);
             // "y" at 12:00+02:00 on 2025-03-29 is 10:00 UTC that day, a day before "x", so it
             // must sort first.
             w.upsert_limit_events({limit_event("2025-03-30T12:00:00", "x"),
                                    limit_event("2025-03-29T12:00:00+02:00", "y")});
             // Re-sending "x" with the same timestamp must merge into the existing event, not add
             // a second one.
             w.upsert_limit_events({limit_event("2025-03-30T12:00:00", "x")});
         }},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh directory, so no case sees records left by another. The file name
        // alone picks the JSON or SQLite store.
        TempDir dir;
        UsageWarehouse json(dir.path() / "usage.json", c.retention_days);
        UsageWarehouse database(dir.path() / "usage.sqlite", c.retention_days);
        c.steps(json);
        c.steps(database);
        const WarehouseContents expected = json.contents();
        // Without this guard, a case whose steps stored nothing would pass trivially, since two
        // empty dumps are equal.
        EXPECT_FALSE(expected.records.empty()) << c.name;
        EXPECT_EQ(dump(database.contents()), dump(expected)) << c.name;
    }
}

// A load without keys or ids keeps the order a whole load has, also among records that only
// their keys tell apart.
TEST(SqliteWarehouseStoreTest, LoadOfSomePartsKeepsTheOrderAndLeavesOnlyThoseOut) {
    TempDir dir;
    UsageWarehouse warehouse(dir.path() / "usage.sqlite");
    std::vector<core::UsageEntry> entries;
    // Enough of them that a sort would not keep ties in the order it found them by chance.
    for (int i = 0; i < 100; ++i) {
        // Each pair shares the request id stem, and the early copy is one microsecond before its
        // partner. The resulting 200 records differ only in time and request id.
        entries.push_back(entry("2025-03-30T10:00:00+00:00", std::to_string(i)));
        entries.push_back(entry("2025-03-30T09:59:59.999999+00:00", std::to_string(i) + "-early"));
    }
    // 23:00 at -02:00 is 01:00 UTC on 2025-03-30, so its UTC day differs from the day written in
    // the string.
    entries.push_back(entry("2025-03-29T23:00:00-02:00", "next day"));
    warehouse.upsert_entries(entries, NOW);
    const WarehouseContents whole = warehouse.contents();
    ASSERT_EQ(whole.records.size(), entries.size());
    // The full load (keys and ids both set) is whole itself, so only the three reduced
    // combinations are compared.
    for (const RecordParts parts :
         {RecordParts{.keys = false, .ids = true}, RecordParts{.keys = false, .ids = false},
          RecordParts{.keys = true, .ids = false}}) {
        // The expected result is the whole load with the left-out fields blanked. Any difference
        // in the dump therefore means a change in order or in the other fields.
        WarehouseContents expected = whole;
        for (WarehouseRecord& record : expected.records) {
            if (!parts.keys) {
                record.key.reset();
            }
            if (!parts.ids) {
                record.message_id.clear();
                record.request_id.clear();
            }
        }
        EXPECT_EQ(dump(warehouse.contents(parts)), dump(expected))
            << "keys " << parts.keys << ", ids " << parts.ids;
    }
}

TEST(SqliteWarehouseStoreTest, SelectedByFileNameAndCreatedPrivateInWalMode) {
    TempDir dir;
    // The "new" directory does not exist yet, so the first write must create it.
    const fs::path file = dir.path() / "new" / "usage.db";
    UsageWarehouse warehouse(file);
    EXPECT_NE(dynamic_cast<SqliteWarehouseStore*>(&warehouse.store()), nullptr);
    EXPECT_TRUE(warehouse.contents().records.empty());
    // Loading a missing file yields empty contents and must not create the directory either.
    EXPECT_FALSE(fs::exists(file.parent_path())) << "loading creates nothing";

    warehouse.upsert_entries({entry("2025-03-30T10:00:00+00:00", "a")}, NOW);
    // After the first write, the file is owner read/write only (0600) and its new directory is
    // 0700.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The database is opened directly, bypassing the warehouse, to read its settings as stored.
    SqliteDatabase database(file, WAREHOUSE_BUSY_TIMEOUT_MS);
    const auto pragma = [&](const char* sql) {
        SqliteStatement statement = database.prepare(sql);
        EXPECT_TRUE(statement.step()) << sql;
        return std::string(statement.text(0));
    };
    EXPECT_EQ(pragma("PRAGMA user_version"), std::to_string(WAREHOUSE_DATABASE_VERSION));
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    // The scalar subquery takes the key of the first stored record. A count of 1 confirms that the
    // record has a key column and that the account was stored verbatim.
    EXPECT_EQ(pragma("SELECT count(*) FROM records WHERE key = "
                     "(SELECT key FROM records) AND source_account = '/home/u/.claude/projects'"),
              "1");
}

TEST(SqliteWarehouseStoreTest, UpsertOfRecordsStoredAsGivenWritesNothing) {
    TempDir dir;
    const fs::path file = dir.path() / "usage.sqlite";
    UsageWarehouse warehouse(file);
    const std::vector<core::UsageEntry> entries = {entry("2025-03-30T10:00:00+00:00", "a"),
                                                   entry("2025-03-30T11:00:00+00:00", "b")};
    warehouse.upsert_entries(entries, NOW);
    warehouse.upsert_limit_events({limit_event("2025-03-30T12:00:00", "x")});
    // Both the modification time and the bytes are captured, so a rewrite of identical content is
    // caught as well.
    const auto written = fs::last_write_time(file);
    const std::string before = tallyhawk::testing::read_text(file);
    warehouse.upsert_entries(entries, NOW);
    warehouse.upsert_limit_events({limit_event("2025-03-30T12:00:00", "x")});
    EXPECT_EQ(fs::last_write_time(file), written);
    EXPECT_EQ(tallyhawk::testing::read_text(file), before);
    // Changing the cost of "b" from 0.1 to 0.5 must change the file. This shows the earlier
    // equality was not caused by writes being dropped.
    warehouse.upsert_entries({entry("2025-03-30T11:00:00+00:00", "b", 0.5)}, NOW);
    EXPECT_NE(tallyhawk::testing::read_text(file), before);
}

// Exit code 0 when every call succeeded; a reader also checks that it never sees fewer
// records than before (each upsert is one transaction).
int child_run(const fs::path& file, const std::string& name, int count) {
    try {
        UsageWarehouse warehouse(file);
        std::size_t seen = 0;
        for (int i = 0; i < count; ++i) {
            const std::string id = name + "-" + std::to_string(i);
            // The reader never writes; it only checks that the record count never falls from one
            // load to the next.
            if (name == "reader") {
                const std::size_t now_seen = warehouse.contents().records.size();
                if (now_seen < seen) {
                    // Exit code 2 means the reader saw a partly applied or rolled-back state.
                    return 2;
                }
                seen = now_seen;
                continue;
            }
            // Writer ids are prefixed with the child's name, so records from the two writers never
            // merge even though they share a timestamp.
            warehouse.upsert_entries({entry("2025-03-30T04:30:00", id)}, NOW);
            warehouse.upsert_limit_events({limit_event("2025-03-30T05:00:00", id)});
        }
        return 0;
    } catch (...) {
        // Any exception, including one caused by lock contention, becomes exit code 1.
        return 1;
    }
}

TEST(SqliteWarehouseStoreTest, ConcurrentUpsertsLoseNoRecordAndReadersNeverFail) {
    constexpr int COUNT = 40;
    TempDir dir;
    const fs::path file = dir.path() / "usage.sqlite";
    std::vector<pid_t> children;
    // Each of the three children opens its own warehouse on the same file, which starts out
    // missing.
    for (const std::string name : {"first", "second", "reader"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::_exit(child_run(file, name, COUNT));
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        // Every child is waited for before the file is read, so all writes are complete.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const WarehouseContents contents = UsageWarehouse(file).contents();
    // Two writers times 40 iterations gives 80 records and 80 limit events; the reader adds none.
    EXPECT_EQ(contents.records.size(), 2u * COUNT);
    EXPECT_EQ(contents.limit_events.size(), 2u * COUNT);
}

}  // namespace
}  // namespace tallyhawk::data
