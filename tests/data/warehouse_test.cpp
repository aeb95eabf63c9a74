/*
 * Tests the usage warehouse, a JSON file of usage records and limit events. The tests drive the
 * high-level warehouse (load, upsert, daily rollup), the lower store, and the helpers that turn
 * entries and events into stored records. Most tests write a document directly with the atomic
 * writer, run an upsert or query, then check the parsed result or the exact file text. Each test
 * gets a fresh temporary directory, with the store one level down in a "wh" folder that does not
 * exist yet. The lock file sits beside the store and is shared by every process that upserts.
 */
#include "tallyhawk/data/warehouse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "support/temp_home.h"
#include "tallyhawk/data/json_warehouse_store.h"
#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/file_lock.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace tallyhawk::data {
namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;
using utils::Instant;
using utils::Json;

Instant at(std::string_view iso) {
    return parse_store_timestamp(iso);
}

// Every entry has the same figures: 100 + 50 + 10 + 5 = 165 tokens and 0.1 USD. Entries differ
// only by timestamp and the two ids, which feed the record key. So changing either id gives a new
// record, and three entries on one day sum to 495 tokens.
core::UsageEntry entry(std::string_view iso, std::string request_id = "req",
                       std::string message_id = "msg") {
    core::UsageEntry e;
    e.timestamp = at(iso);
    e.input_tokens = 100;
    e.output_tokens = 50;
    e.cache_creation_tokens = 10;
    e.cache_read_tokens = 5;
    e.cost_usd = 0.1;
    e.model = "claude-sonnet-4-5";
    e.message_id = std::move(message_id);
    e.request_id = std::move(request_id);
    e.project = "/work/app";
    e.source.account = "/home/u/.claude/projects";
    return e;
}

Json limit_event(std::string timestamp, std::string content = "limit reached") {
    return Json{{"type", "general_limit"},
                {"timestamp", std::move(timestamp)},
                {"content", std::move(content)},
                {"reset_time", nullptr},
                {"raw_data", {{"cwd", "/work/app "}}}};
}

// A new TempDir per test keeps stores and lock files from leaking between tests.
class WarehouseTest : public ::testing::Test {
  protected:
    TempDir dir;
    // The "wh" parent does not exist at first, which lets the first test prove that a load creates
    // no directory.
    fs::path file = dir.path() / "wh" / "usage.json";
};

// A missing file is not an error: load returns the empty document of the current schema and writes
// nothing.
TEST_F(WarehouseTest, MissingFileLoadsEmptyAndCreatesNothing) {
    UsageWarehouse warehouse(file);
    const Json document = warehouse.load();
    EXPECT_EQ(utils::write_json(document, utils::JsonStyle::compact),
              R"({"schema_version": "1.0", "records": [], "limit_events": []})");
    EXPECT_TRUE(warehouse.query_daily().empty());
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

// The second constructor argument is the retention in days, and zero is refused at construction,
// before any file access.
TEST_F(WarehouseTest, RefusesRetentionBelowOneDay) {
    EXPECT_THROW(UsageWarehouse(file, 0), std::invalid_argument);
}

// Worked example: 23:30 at -05:00 is 04:30 the next day in UTC, so both timestamp and day move to
// 2025-01-16. An empty model is stored as "unknown". The key is the SHA-256 of the pipe-joined
// source kind, account, UTC timestamp, project, model, message id and request id.
TEST_F(WarehouseTest, RecordConversionNormalisesTimeAndHashesTheKey) {
    core::UsageEntry e = entry("2025-01-15T23:30:00-05:00");
    e.model = "";
    const Json record = entry_to_record(e);
    EXPECT_EQ(record["timestamp"], "2025-01-16T04:30:00+00:00");
    EXPECT_EQ(record["day"], "2025-01-16");
    EXPECT_EQ(record["model"], "unknown");
    EXPECT_EQ(record["total_tokens"], 165);
    EXPECT_EQ(record["key"],
              sha256_hex("claude_code_jsonl|/home/u/.claude/projects|2025-01-16T04:30:00+00:00|"
                         "/work/app|unknown|msg|req"));
    // This pins the hash helper to the standard SHA-256 test vector for "abc".
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Identical entries collapse whether they arrive in one batch or in later upserts. A second
// request id or a second message id each makes a distinct key, giving 3 records.
TEST_F(WarehouseTest, UpsertDeduplicatesByKeyAndKeepsDistinctIds) {
    UsageWarehouse warehouse(file);
    const Instant now = at("2025-01-20T00:00:00");
    warehouse.upsert_entries({entry("2025-01-16T04:30:00"), entry("2025-01-16T04:30:00")}, now);
    warehouse.upsert_entries({entry("2025-01-16T04:30:00")}, now);
    EXPECT_EQ(warehouse.load()["records"].size(), 1u);
    warehouse.upsert_entries(
        {entry("2025-01-16T04:30:00", "req2"), entry("2025-01-16T04:30:00", "req", "msg2")}, now);
    EXPECT_EQ(warehouse.load()["records"].size(), 3u);
}

// A file edited by hand may hold a key twice, and an upsert may bring a key twice: of each
// key only the last copy is kept, the upsert's after the file's.
TEST_F(WarehouseTest, TheLastCopyOfEachKeyWins) {
    // The copies share a timestamp and differ only in request id and cost, so the cost left in the
    // file shows which copy survived.
    const auto costing = [](const char* id, double cost) {
        core::UsageEntry e = entry("2025-01-16T04:30:00", id);
        e.cost_usd = cost;
        return e;
    };
    Json stored = Json::array();
    // k1 is stored twice (0.1, then 0.2), so the file's later copy must win. The upsert brings k3
    // twice, and 0.5 must win; it also replaces the stored k2 and k4.
    for (const auto& [id, cost] : {std::pair{"k1", 0.1}, {"k2", 0.1}, {"k1", 0.2}, {"k4", 0.1}}) {
        stored.push_back(entry_to_record(costing(id, cost)));
    }
    utils::write_file_atomically(file, utils::write_json({{"schema_version", "1.0"},
                                                          {"records", stored},
                                                          {"limit_events", Json::array()}}));
    UsageWarehouse warehouse(file);
    warehouse.upsert_entries(
        {costing("k2", 0.3), costing("k3", 0.4), costing("k3", 0.5), costing("k4", 0.6)},
        at("2025-01-20T00:00:00"));

    const Json document = warehouse.load();
    std::map<std::string, double> costs;
    for (const Json& record : document["records"]) {
        // emplace returns false on a repeated request id, which flags any key stored more than
        // once.
        EXPECT_TRUE(costs.emplace(record["request_id"], record["cost_usd"]).second)
            << record["request_id"] << " is stored twice";
    }
    const std::map<std::string, double> expected = {
        {"k1", 0.2}, {"k2", 0.3}, {"k3", 0.5}, {"k4", 0.6}};
    EXPECT_EQ(costs, expected);
}

TEST_F(WarehouseTest, RetentionKeepsTheCutOffDayAndDropsTheDayBefore) {
    // Now is 2025-03-31T12:00, and 30 days back gives the cut-off day 2025-03-01, which is kept
    // whole. 2025-02-28T23:59:59 falls on the day before and is dropped: the cut-off is by day,
    // not by instant.
    UsageWarehouse warehouse(file, 30);
    warehouse.upsert_entries({entry("2025-03-01T00:00:00"), entry("2025-02-28T23:59:59")},
                             at("2025-03-31T12:00:00"));
    const Json records = warehouse.load()["records"];
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["day"], "2025-03-01");
}

// A repeated upsert of the same entries is skipped without reading the file; these are the
// changes that must still reach it.
TEST_F(WarehouseTest, RepeatedUpsertsStillSeeEditsExpiryAndChangedRecords) {
    // Upserts here use a 30-day retention so that moving "now" later can expire a record.
    UsageWarehouse warehouse(file, 30);
    const Instant now = at("2025-01-20T00:00:00");
    const std::vector<core::UsageEntry> both = {entry("2025-01-16T04:30:00", "a"),
                                                entry("2025-01-17T04:30:00", "b")};
    warehouse.upsert_entries(both, now);
    warehouse.upsert_entries(both, now);
    ASSERT_EQ(warehouse.load()["records"].size(), 2u);

    // Someone else dropped a record from the file: the next upsert puts it back.
    Json edited = warehouse.load();
    // Index 1 is record b, so the file now lacks an entry the warehouse has already written once.
    edited["records"].erase(1);
    utils::write_file_atomically(file, utils::write_json(edited, utils::JsonStyle::pretty));
    warehouse.upsert_entries(both, now);
    EXPECT_EQ(warehouse.load()["records"].size(), 2u);

    // A record stored earlier whose figures changed since.
    std::vector<core::UsageEntry> changed = both;
    // Same key as before with a new cost, so the stored record must be replaced rather than kept.
    changed[0].cost_usd = 0.25;
    warehouse.upsert_entries(changed, now);
    EXPECT_EQ(warehouse.load()["records"][0]["cost_usd"], 0.25);

    // Days pass: the oldest record falls out of the 30 days although nothing new came in.
    warehouse.upsert_entries({changed[1]}, at("2025-02-16T00:00:00"));
    // From 2025-02-16, 30 days back is 2025-01-17. Record a (Jan 16) expires although only b was
    // upserted, and b stays.
    const Json records = warehouse.load()["records"];
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["day"], "2025-01-17");

    // The same event twice must leave one stored event, and an event upsert must not touch the
    // records.
    warehouse.upsert_limit_events({limit_event("2025-01-17T05:00:00")});
    warehouse.upsert_limit_events({limit_event("2025-01-17T05:00:00")});
    EXPECT_EQ(warehouse.load()["limit_events"].size(), 1u);
    EXPECT_EQ(warehouse.load()["records"].size(), 1u);
}

// The file starts with an unknown "extra" field and no limit_events. The rewrite drops the field,
// adds an empty list at the end, indents by two spaces, and sorts records by time although the
// later one was passed first.
TEST_F(WarehouseTest, WritesPrettyTextSortedAndAddsMissingLimitEvents) {
    utils::write_file_atomically(file, R"({"schema_version": "1.0", "records": [], "extra": 1})");
    UsageWarehouse warehouse(file);
    core::UsageEntry later = entry("2025-01-17T01:00:00");
    later.project = "a";
    warehouse.upsert_entries({later, entry("2025-01-16T04:30:00")}, at("2025-01-20T00:00:00"));
    const std::string text = read_text(file);
    // rfind with position 0 is a starts-with test on the written text.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": \"1.0\",\n  \"records\": [\n    {\n      "
                         "\"record_version\": 1,",
                         0),
              0u);
    EXPECT_NE(text.find("\n  \"limit_events\": []\n}"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    const Json records = utils::parse_json(text)["records"];
    EXPECT_EQ(records[0]["day"], "2025-01-16");
    EXPECT_EQ(records[1]["day"], "2025-01-17");
}

// Each bad text must make both kinds of upsert throw the warehouse error and leave the file byte
// for byte as written.
TEST_F(WarehouseTest, DocumentsThatDoNotLoadAreNeverOverwritten) {
    struct Case {
        std::string text;
        const char* message;
    };
    // Nesting beyond the limit every stored file has once overflowed the stack of every run.
    const std::string nested = R"({"schema_version":"1.0","records":)" + std::string(100'000, '[') +
                               std::string(100'000, ']') + "}";
    // The nested case holds 100,000 brackets; the parser refuses it at 64 levels. A missing
    // schema_version is reported as "None".
    const Case cases[] = {
        {nested, "Warehouse file is not valid JSON: JSON nested deeper than 64 levels"},
        {R"({"schema_version": "2.0", "records": []})",
         "Unsupported warehouse schema_version: 2.0"},
        {R"({"records": []})", "Unsupported warehouse schema_version: None"},
        {R"({"schema_version": "1.0", "records": {}})", "Warehouse records must be a list"},
        {R"({"schema_version": "1.0", "records": [], "limit_events": 3})",
         "Warehouse limit_events must be a list"},
        {R"({"schema_version": "1.0", "records": [)", "Warehouse file is not valid JSON"},
        // Found by fuzzing: the parser's number overflow escaped as a foreign error.
        {R"({"schema_version": "1.0", "records": [9223E372036854775807]})",
         "Warehouse file is not valid JSON"},
        {R"([1, 2])", "Warehouse document must be a JSON object"},
    };
    for (const auto& c : cases) {
        utils::write_file_atomically(file, c.text);
        UsageWarehouse warehouse(file);
        try {
            warehouse.upsert_entries({entry("2025-01-16T04:30:00")});
            ADD_FAILURE() << c.text.substr(0, 80);
        } catch (const WarehouseError& error) {
            // Prefix match, because messages can carry more detail after the fixed part.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
        EXPECT_THROW(warehouse.upsert_limit_events({limit_event("2025-01-16T04:30:00+00:00")}),
                     WarehouseError);
        EXPECT_EQ(read_text(file), c.text);
    }
}

#if !defined(_WIN32)
// A FIFO in place of the store blocked every run with --warehouse for ever.
TEST_F(WarehouseTest, StoreReplacedByAFifoFailsWithoutBlocking) {
    fs::create_directories(file.parent_path());
    // Opening a FIFO for reading waits for a writer. Load and upsert must instead throw a system
    // error, and the FIFO must still be there afterwards.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    UsageWarehouse warehouse(file);
    EXPECT_THROW(warehouse.load(), std::system_error);
    EXPECT_THROW(warehouse.upsert_entries({entry("2025-01-16T04:30:00")}), std::system_error);
    EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
}
#endif

// A stored limit event without a timestamp once made the upsert read past the end of the
// record (and the run end without data). Malformed stored elements are left out of the
// merge; everything usable stays.
TEST_F(WarehouseTest, UpsertsLeaveOutMalformedStoredElements) {
    Json good_record = entry_to_record(entry("2025-01-16T04:00:00", "kept"));
    Json huge = entry_to_record(entry("2025-01-16T05:00:00", "huge"));
    // 1e19 is beyond the 64-bit range, so this record is malformed, as are the bare 5 and the
    // object whose key is a number. The event whose key is "" has no timestamp.
    huge["input_tokens"] = 1e19;
    Json document = {
        {"schema_version", "1.0"},
        {"records", {good_record, huge, 5, {{"key", 7}}}},
        {"limit_events",
         {{{"key", ""}}, limit_event_to_record(limit_event("2025-01-16T03:00:00+00:00", "old"))}}};
    utils::write_file_atomically(file, utils::write_json(document));
    UsageWarehouse warehouse(file);
    // Only the usable elements survive: kept and new records, then the old 03:00 event before the
    // new 05:00 one.
    ASSERT_NO_THROW(warehouse.upsert_limit_events({limit_event("2025-01-16T05:00:00+00:00")}));
    ASSERT_NO_THROW(
        warehouse.upsert_entries({entry("2025-01-16T06:00:00", "new")}, at("2025-01-20T00:00:00")));
    const Json stored = warehouse.load();
    std::vector<std::string> requests;
    for (const Json& record : stored["records"]) {
        requests.push_back(record["request_id"].get<std::string>());
    }
    EXPECT_EQ(requests, (std::vector<std::string>{"kept", "new"}));
    ASSERT_EQ(stored["limit_events"].size(), 2u);
    EXPECT_EQ(stored["limit_events"][0]["content"], "old");
    EXPECT_EQ(stored["limit_events"][1]["content"], "limit reached");
}

// Every reader takes a stored number the same way: in the 64-bit range it is cut toward zero,
// outside it (or not a number) the record is malformed.
TEST_F(WarehouseTest, StoredNumbersOutsideTheRangeMakeTheRecordMalformed) {
    // The cases show the reading rule. Null reads as 0 and true as 1, and fractions are cut toward
    // zero. -2^63 as a double is exactly the minimum, while 2^63 (as a double or as an unsigned
    // integer) is one past the maximum. A numeric string is not accepted.
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;  // nullopt: malformed
    };
    const Case cases[] = {
        {nullptr, 0},
        {true, 1},
        {1.9, 1},
        {-1.9, -1},
        {9223372036854775807LL, 9223372036854775807LL},
        {Json(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {9223372036854775808.0, std::nullopt},
        {1e19, std::nullopt},
        {-1e19, std::nullopt},
        {Json(std::uint64_t{9223372036854775808ULL}), std::nullopt},
        {"12", std::nullopt},
    };
    for (const Case& c : cases) {
        const Json record = {{"input_tokens", c.value}};
        const std::string shown = c.value.dump();
        if (c.expected) {
            EXPECT_EQ(stored_integer(record, "input_tokens"), *c.expected) << shown;
            continue;
        }
        // Each malformed value must also make the daily query over a stored record throw. Upserts,
        // by contrast, leave such records out.
        EXPECT_THROW(stored_integer(record, "input_tokens"), WarehouseError) << shown;
        Json stored = entry_to_record(entry("2025-01-16T05:00:00"));
        stored["input_tokens"] = c.value;
        utils::write_file_atomically(
            file, utils::write_json({{"schema_version", "1.0"}, {"records", {stored}}}));
        EXPECT_THROW(UsageWarehouse(file).query_daily(), WarehouseError) << shown;
    }
}

TEST_F(WarehouseTest, DailySumsHoldAtTheLimitInsteadOfWrapping) {
    Json first = entry_to_record(entry("2025-01-16T04:00:00", "a"));
    Json second = entry_to_record(entry("2025-01-16T05:00:00", "b"));
    // Two int64 maximums on the same day would wrap if added plainly; the rollup must hold at the
    // maximum.
    first["total_tokens"] = second["total_tokens"] = std::numeric_limits<std::int64_t>::max();
    utils::write_file_atomically(
        file, utils::write_json({{"schema_version", "1.0"}, {"records", {first, second}}}));
    const auto rows = UsageWarehouse(file).query_daily();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["total_tokens"], std::numeric_limits<std::int64_t>::max());
}

// A directory at the store path must make the upsert throw and must not be removed or replaced.
TEST_F(WarehouseTest, WarehousePathThatIsADirectoryFailsCleanly) {
    fs::create_directories(file);
    UsageWarehouse warehouse(file);
    EXPECT_ANY_THROW(warehouse.upsert_entries({entry("2025-01-16T04:30:00")}));
    EXPECT_TRUE(fs::is_directory(file));
}

// Each process upserts its own entries and limit events one at a time; with the update
// unguarded, a process that loaded before the other's rename writes back without the other's
// new records.
int upsert_many(const fs::path& file, const std::string& name, int count) {
    // Runs in a forked child, so failure is reported as an exit status: exceptions cannot reach
    // the parent. Each id is upserted alone as an entry and as an event, so each process takes the
    // lock 2 × count times.
    try {
        UsageWarehouse warehouse(file);
        for (int i = 0; i < count; ++i) {
            const std::string id = name + "-" + std::to_string(i);
            warehouse.upsert_entries({entry("2025-01-16T04:30:00", id)}, at("2025-01-20T00:00:00"));
            warehouse.upsert_limit_events({limit_event("2025-01-16T05:00:00", id)});
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

TEST_F(WarehouseTest, ConcurrentUpsertsFromTwoProcessesLoseNoRecord) {
    constexpr int COUNT = 50;
    std::vector<pid_t> children;
    for (const std::string name : {"first", "second"}) {
        // Each child writes to the same store; the parent only waits and checks.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child without running atexit handlers or flushing stdio buffers inherited
        // from the test process.
        if (pid == 0) {
            ::_exit(upsert_many(file, name, COUNT));
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Json document = UsageWarehouse(file).load();
    std::set<std::string> requests, contents;
    for (const Json& record : document["records"]) {
        requests.insert(record["request_id"].get<std::string>());
    }
    for (const Json& event : document["limit_events"]) {
        contents.insert(event["content"].get<std::string>());
    }
    // 50 ids from each process must all be present: any lost update leaves fewer than 100.
    EXPECT_EQ(requests.size(), 2u * COUNT);
    EXPECT_EQ(contents.size(), 2u * COUNT);
    // The store and its lock are the user's alone: they name projects and messages.
    for (const fs::path& path : {file, file.parent_path() / "usage.json.lock"}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // Masking with 07777 drops the file-type bits and leaves the permission, setuid, setgid
        // and sticky bits, which must be exactly 0600.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
}

// The document is read in pieces and batches and written piece by piece; what comes out is
// exactly what the JSON writer makes of the stored values, for records in the written form
// and for every other shape, wherever the pieces end.
// Another process (or an earlier run) wrote the file, so nothing this process remembers
// applies: the file is rewritten only when its text changes.
TEST_F(WarehouseTest, UpsertsRewriteTheFileOnlyWhenItsTextChanges) {
    // The text after the first upsert of a and b is the baseline that every case restores.
    UsageWarehouse warehouse(file, 30);
    const Instant now = at("2025-01-20T00:00:00");
    const core::UsageEntry a = entry("2025-01-16T04:30:00", "a");
    const core::UsageEntry b = entry("2025-01-17T04:30:00", "b");
    core::UsageEntry a_changed = a;
    a_changed.cost_usd = 0.25;
    const core::UsageEntry fresh = entry("2025-01-18T04:30:00", "c");
    warehouse.upsert_entries({a, b}, now);
    const std::string stored = read_text(file);

    struct Case {
        const char* what;
        std::vector<core::UsageEntry> entries;
        Instant now;
        bool rewritten;
    };
    const Case cases[] = {
        {"the same entries", {a, b}, now, false},
        {"some of them", {b}, now, false},
        {"a changed figure", {a_changed, b}, now, true},
        {"a new entry", {fresh}, now, true},
        {"one expired, one new", {fresh}, at("2025-02-16T00:00:00"), true},
    };
    // Each case backdates the file by 48 hours, so any rewrite shows as a new modification time as
    // well as new text.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& c : cases) {
        // Restoring the baseline text first means every case starts from the same file, whatever
        // the case before it wrote.
        utils::write_file_atomically(file, stored);
        fs::last_write_time(file, long_ago);
        warehouse.upsert_entries(c.entries, c.now);
        // Upserting only b does not drop a: an upsert merges into the stored records and never
        // replaces the whole list.
        EXPECT_EQ(fs::last_write_time(file) != long_ago, c.rewritten) << c.what;
        EXPECT_EQ(read_text(file) != stored, c.rewritten) << c.what;
    }
}

TEST_F(WarehouseTest, StreamedReadAndWriteKeepEveryStoredElementByteForByte) {
    Json records = Json::array();
    // The project string mixes UTF-8, quotes, a backslash and 200 filler characters. The timestamp
    // has fractional seconds, so escaping and time formatting are both exercised in bulk.
    for (int i = 0; i < 9'000; ++i) {  // about 6 MB: several read buffers and parse batches
        core::UsageEntry e = entry("2025-01-16T04:30:00.250000", "r" + std::to_string(i));
        e.project = "/work/\xc3\xa4pp \"quoted\" \\ " + std::string(200, 'x');
        e.cost_usd = i * 0.001;
        records.push_back(entry_to_record(e));
    }
    // Re-adding day after erasing it gives this record a field order other than the one the record
    // helper writes.
    Json reordered = entry_to_record(entry("2025-01-16T05:00:00", "reordered"));
    reordered.erase("day");
    reordered["day"] = "2025-01-16";
    Json whole_cost = entry_to_record(entry("2025-01-16T05:00:00", "whole"));
    whole_cost["cost_usd"] = 0;
    Json control = entry_to_record(entry("2025-01-16T05:00:00", "control\x01\n"));
    Json extra = entry_to_record(entry("2025-01-16T05:00:00", "extra"));
    extra["note"] = {{"nested", {1, 2.5, nullptr, true}}};
    core::UsageEntry unusual = entry("2025-01-16T05:00:00", "no account, tiny cost");
    unusual.source.account.reset();
    unusual.cost_usd = 1.5e-07;
    const Json no_account = entry_to_record(unusual);
    unusual.request_id = "large cost";
    unusual.cost_usd = 123456.25;
    const Json large_cost = entry_to_record(unusual);
    // The shapes include integer cost, control characters in an id, an extra nested field, and
    // non-object elements. They also cover a missing account and costs that print in exponent or
    // plain notation.
    const Json odd[] = {reordered, whole_cost,    control,        extra,      5,
                        "text",    Json::array(), Json::object(), no_account, large_cost};
    for (std::size_t i = 0; i < std::size(odd); ++i) {
        // Inserting at i × 997 spreads the ten odd elements from the start to about 9,000, across
        // several buffers and batches.
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(i * 997), odd[i]);
    }
    Json document = {{"schema_version", "1.0"},
                     {"records", records},
                     {"limit_events",
                      {limit_event_to_record(limit_event("2025-01-16T03:00:00")),
                       {{"key", "odd"}, {"timestamp", 1}}}}};
    utils::write_file_atomically(file, utils::write_json(document));

    UsageWarehouse warehouse(file);
    EXPECT_EQ(warehouse.load(), document);
    const Json event = limit_event("2025-01-16T06:00:00");
    warehouse.upsert_limit_events({event});
    // Records stay as stored; the unusable event is dropped and the new one sorted in.
    document["limit_events"] = {document["limit_events"][0], limit_event_to_record(event)};
    // The expected text is the writer's own output for the edited document, so any difference in a
    // record shows up byte for byte.
    EXPECT_EQ(read_text(file), utils::write_json(document));

    // A number too large for a 64-bit integer is read as a floating-point number.
    document["records"].push_back(
        Json::parse(R"({"key": "big", "input_tokens": 123456789012345678901234567890})"));
    // A 30-digit integer is stored; load and a rewrite must both keep it as the floating-point
    // value the parser gave it.
    utils::write_file_atomically(file, utils::write_json(document));
    EXPECT_EQ(warehouse.load(), document);
    warehouse.upsert_limit_events({event});
    EXPECT_EQ(read_text(file), utils::write_json(document));
}

// Damaged, foreign or busy documents: reads and upserts fail with a message that names the
// file, and the file stays exactly as it was.
TEST_F(WarehouseTest, BadDocumentsFailNamingTheFileAndStayAsTheyWere) {
    const std::string good =
        utils::write_json({{"schema_version", "1.0"},
                           {"records", {entry_to_record(entry("2025-01-16T04:30:00"))}},
                           {"limit_events", Json::array()}});
    struct Case {
        const char* label;
        std::string text;
        const char* message;  // nullopt-like: nullptr when reading succeeds
        bool locked = false;
    };
    // An empty file fails as invalid JSON, unlike a missing one, which loads empty. Text after a
    // complete document is also refused.
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() / 2), "Warehouse file is not valid JSON"},
        {"truncated after the records", good.substr(0, good.size() - 3),
         "Warehouse file is not valid JSON"},
        {"not JSON", "PK\x03\x04 a zip archive", "Warehouse file is not valid JSON"},
        {"empty", "", "Warehouse file is not valid JSON"},
        {"other schema", R"({"schema_version": "2.0", "records": []})",
         "Unsupported warehouse schema_version: 2.0"},
        {"trailing text", good + " {}", "Warehouse file is not valid JSON"},
        {"locked", good, nullptr, true},
    };
    for (const Case& c : cases) {
        utils::write_file_atomically(file, c.text);
        // The lock is taken on the lock file beside the store, the same one the upserts take.
        // Holding it here makes any upsert find it busy.
        std::optional<utils::FileLock> holder;
        if (c.locked) {
            holder.emplace(file.parent_path() / "usage.json.lock");
        }
        // The locked case can only end in an error if the store gives up waiting for the lock,
        // rather than blocking the test.
        JsonWarehouseStore store(file, std::chrono::milliseconds(200));
        // Passes only if the call throws the warehouse error, its message begins with the expected
        // text, and the message contains the store's path.
        const auto fails_naming_the_file = [&](const auto& call, const char* message) {
            try {
                call();
                ADD_FAILURE() << c.label;
            } catch (const WarehouseError& error) {
                const std::string text = error.what();
                EXPECT_EQ(text.rfind(message, 0), 0u) << c.label << ": " << text;
                EXPECT_NE(text.find(file.string()), std::string::npos) << c.label << ": " << text;
            }
        };
        if (c.message != nullptr) {
            fails_naming_the_file([&] { store.load(); }, c.message);
        } else {
            // Readers need no lock: they see the last whole document.
            EXPECT_EQ(store.load().records.size(), 1u) << c.label;
        }
        // For every other case, upserts fail with the same message as the read, since they read
        // the document first.
        const char* upsert_message =
            c.locked ? "Warehouse file is locked by another process" : c.message;
        fails_naming_the_file(
            [&] { store.upsert_records({record_of_entry(entry("2025-01-17T04:30:00"))}, {}); },
            upsert_message);
        fails_naming_the_file(
            [&] { store.upsert_limit_events({record_of_limit_event(limit_event("2025-01-17"))}); },
            upsert_message);
        EXPECT_EQ(read_text(file), c.text) << c.label;
    }
}

TEST_F(WarehouseTest, LimitEventsTakeTheProjectFromTheRawLineAndMergeByKey) {
    UsageWarehouse warehouse(file);
    // 05:00 at +01:00 is stored as 04:00 UTC. A project of only spaces falls back to the trimmed
    // cwd from raw_data, and an empty reset_time is stored as null.
    Json event = limit_event("2025-01-16T05:00:00+01:00");
    event["project"] = "  ";
    event["reset_time"] = "";
    // The event passed twice merges into one by key. The "other" event at 03:00 sorts first.
    warehouse.upsert_limit_events(
        {event, event, limit_event("2025-01-16T03:00:00+00:00", "other")});
    const Json events = warehouse.load()["limit_events"];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["content"], "other");
    EXPECT_EQ(events[1]["timestamp"], "2025-01-16T04:00:00+00:00");
    EXPECT_EQ(events[1]["project"], "/work/app");
    EXPECT_TRUE(events[1]["reset_time"].is_null());
    EXPECT_EQ(events[1]["source"], (Json{{"kind", "unknown"}, {"account", nullptr}}));
    // A timestamp ending in Z is refused here, while numeric offsets are accepted.
    EXPECT_THROW(limit_event_to_record(limit_event("2025-01-16T04:00:00Z")), WarehouseError);
}

TEST_F(WarehouseTest, DailyRollupSumsGroupsAndRoundsCost) {
    UsageWarehouse warehouse(file);
    // Without an account this entry forms its own daily row, and that row, with the null account,
    // sorts first.
    core::UsageEntry other = entry("2025-01-16T06:00:00", "r4");
    other.source.account.reset();
    warehouse.upsert_entries(
        {entry("2025-01-16T04:00:00", "r1"), entry("2025-01-16T05:00:00", "r2"),
         entry("2025-01-16T05:30:00", "r3"), other},
        at("2025-01-20T00:00:00"));
    const auto rows = warehouse.query_daily();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0]["source_account"].is_null());
    EXPECT_EQ(rows[1]["entries_count"], 3);
    EXPECT_EQ(rows[1]["total_tokens"], 495);
    // Three costs of 0.1 add up in floating point to slightly more than 0.3. The rollup rounds the
    // total, so it compares equal to 0.3.
    EXPECT_EQ(rows[1]["total_cost"].get<double>(), 0.3);
    DailyFilters by_account;
    by_account.source_account = "/home/u/.claude/projects";
    // Filtering on the account keeps only the row of the three entries that have one.
    EXPECT_EQ(warehouse.query_daily(by_account).size(), 1u);
    DailyFilters by_model;
    // No stored record has this model, so the filtered rollup is empty.
    by_model.model = "gpt";
    EXPECT_TRUE(warehouse.query_daily(by_model).empty());
}

}  // namespace
}  // namespace tallyhawk::data
