#include "tallyhawk/data/sqlite_warehouse_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tallyhawk/data/sqlite_database.h"
#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/file_lock.h"

namespace tallyhawk::data {

namespace fs = std::filesystem;
using utils::SharedText;

namespace {

// Column order follows the keys of the JSON document's elements; `source` is split in two.
constexpr const char* CREATE_SCHEMA = R"sql(
CREATE TABLE records (
    record_version INTEGER NOT NULL,
    timestamp TEXT,
    day TEXT,
    project TEXT,
    model TEXT,
    message_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    source_account TEXT,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    cache_creation_tokens INTEGER NOT NULL,
    cache_read_tokens INTEGER NOT NULL,
    total_tokens INTEGER NOT NULL,
    cost_usd REAL NOT NULL,
    key TEXT NOT NULL PRIMARY KEY
) WITHOUT ROWID;
CREATE INDEX records_day ON records (day);
CREATE TABLE limit_events (
    record_version INTEGER NOT NULL,
    type TEXT,
    timestamp TEXT NOT NULL,
    reset_time TEXT,
    project TEXT,
    content TEXT,
    source_kind TEXT NOT NULL,
    source_account TEXT,
    key TEXT NOT NULL PRIMARY KEY
) WITHOUT ROWID;
CREATE INDEX limit_events_order ON limit_events (timestamp);
PRAGMA user_version = 1;
)sql";
static_assert(WAREHOUSE_DATABASE_VERSION == 1, "CREATE_SCHEMA sets the version");

// Records come in key order, the table's own, and are sorted afterwards: reading them through
// an index in the stored order would look each one up apart, several times slower.
constexpr const char* SELECT_RECORDS =
    "SELECT timestamp, day, project, model, message_id, request_id, source_kind, "
    "source_account, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, "
    "total_tokens, cost_usd, key FROM records";
constexpr const char* SELECT_RECORDS_WITHOUT_IDS =
    "SELECT timestamp, day, project, model, NULL, NULL, source_kind, "
    "source_account, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, "
    "total_tokens, cost_usd, key FROM records";
constexpr int KEY_COLUMN = 14;
constexpr const char* SELECT_LIMIT_EVENTS =
    "SELECT type, timestamp, reset_time, project, content, source_kind, source_account, key "
    "FROM limit_events ORDER BY timestamp, key";

// A record already stored as given is left alone: every refresh of a dashboard upserts the
// same entries again, and rewriting them would write their pages every time.
constexpr const char* PUT_RECORD =
    "INSERT INTO records (record_version, timestamp, day, project, model, message_id, "
    "request_id, source_kind, source_account, input_tokens, output_tokens, "
    "cache_creation_tokens, cache_read_tokens, total_tokens, cost_usd, key) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
    "ON CONFLICT (key) DO UPDATE SET (record_version, timestamp, day, project, model, "
    "message_id, request_id, source_kind, source_account, input_tokens, output_tokens, "
    "cache_creation_tokens, cache_read_tokens, total_tokens, cost_usd) = (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
    "WHERE (record_version, timestamp, day, project, model, message_id, request_id, "
    "source_kind, source_account, input_tokens, output_tokens, cache_creation_tokens, "
    "cache_read_tokens, total_tokens, cost_usd) IS NOT (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15)";
constexpr const char* PUT_LIMIT_EVENT =
    "INSERT INTO limit_events (record_version, type, timestamp, reset_time, project, content, "
    "source_kind, source_account, key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (key) DO UPDATE SET (record_version, type, timestamp, reset_time, project, "
    "content, source_kind, source_account) = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "WHERE (record_version, type, timestamp, reset_time, project, content, source_kind, "
    "source_account) IS NOT (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// A missing day counts as the empty text, which is before every cut-off.
constexpr const char* PRUNE_RECORDS = "DELETE FROM records WHERE day IS NULL OR day < ?1";

[[noreturn]] void refuse(const fs::path& path, const std::string& message) {
    throw WarehouseError(message + " (warehouse file " + path.string() + ")");
}

// SQLite's failures named after the file: a lock or the disk is worth another try, anything
// else is a database that cannot be used as it is.
[[noreturn]] void rethrow(const fs::path& path, const SqliteError& error) {
    constexpr int TRANSIENT[] = {3 /* PERM */,  5 /* BUSY */,      6 /* LOCKED */,
                                 7 /* NOMEM */, 8 /* READONLY */,  10 /* IOERR */,
                                 13 /* FULL */, 14 /* CANTOPEN */, 15 /* PROTOCOL */};
    const std::string message = std::string("Cannot use the warehouse database: ") + error.what() +
                                " (warehouse file " + path.string() + ")";
    for (const int code : TRANSIENT) {
        if (error.code() == code) {
            throw std::runtime_error(message);
        }
    }
    throw WarehouseError(message);
}

template <typename Action>
auto guarded(const fs::path& path, Action&& action) {
    try {
        return action();
    } catch (const SqliteError& error) {
        rethrow(path, error);
    }
}

fs::path lock_path(const fs::path& path) {
    fs::path lock = path;
    lock += ".lock";
    return lock;
}

enum class Schema { empty, current };

// What the file holds; refuses anything but a new database and this store's schema.
Schema read_schema(SqliteDatabase& database, const fs::path& path) {
    SqliteStatement version = database.prepare("PRAGMA user_version");
    version.step();
    const std::int64_t stored_version = version.integer(0);
    std::set<std::string, std::less<>> tables;
    SqliteStatement names = database.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (names.step()) {
        tables.emplace(names.text(0));
    }
    if (stored_version == 0 && tables.empty()) {
        return Schema::empty;
    }
    if (stored_version != WAREHOUSE_DATABASE_VERSION) {
        refuse(path,
               "Unsupported warehouse database schema version: " + std::to_string(stored_version));
    }
    if (!tables.contains("records") || !tables.contains("limit_events")) {
        refuse(path, "Warehouse database lacks its records or limit_events table");
    }
    return Schema::current;
}

// One transaction: committed when `action` returns, rolled back when it throws.
template <typename Action>
void in_transaction(SqliteDatabase& database, Action&& action) {
    database.execute("BEGIN IMMEDIATE");
    try {
        action();
        database.execute("COMMIT");
    } catch (...) {
        try {
            database.execute("ROLLBACK");
        } catch (const SqliteError&) {
            // SQLite has rolled back already when a statement failed that way.
        }
        throw;
    }
}

// The database ready for an upsert inside one transaction, created (private, in WAL mode)
// when it does not exist yet. The caller holds the lock file.
template <typename Action>
void upsert(const fs::path& path, Action&& action) {
    if (!fs::exists(path)) {
        utils::create_private_directories(path.parent_path());
        utils::append_to_file(path, "");
    }
    guarded(path, [&] {
        SqliteDatabase database(path, WAREHOUSE_BUSY_TIMEOUT_MS);
        const Schema schema = read_schema(database, path);
        // NORMAL: a commit is not flushed to disk on its own, only with the next checkpoint. A
        // crash of the machine may lose the last upsert, never the database; the logs still
        // hold what it added, and the next upsert stores it again.
        database.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
        in_transaction(database, [&] {
            if (schema == Schema::empty) {
                database.execute(CREATE_SCHEMA);
            }
            action(database);
        });
    });
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::optional<std::string_view> view_of(const std::optional<SharedText>& text) {
    return text ? std::optional<std::string_view>(text->str()) : std::nullopt;
}

// Texts that repeat across records (day, project, model, source) share one buffer.
class TextPool {
  public:
    SharedText get(std::string_view text) {
        const auto it = m_texts.find(text);
        if (it != m_texts.end()) {
            return it->second;
        }
        SharedText shared{std::string(text)};
        m_texts.emplace(std::string(text), shared);
        return shared;
    }

    // A column's text is often the one of the row before (the source nearly always): that
    // is compared before the text is looked up.
    SharedText get(const SqliteStatement& row, int column) {
        const std::string_view text = row.text(column);
        SharedText& last = m_last.at(static_cast<std::size_t>(column));
        if (last.str() != text) {
            last = get(text);
        }
        return last;
    }

    std::optional<SharedText> get_or_null(const SqliteStatement& row, int column) {
        return row.is_null(column) ? std::nullopt : std::optional(get(row, column));
    }

  private:
    std::array<SharedText, 16> m_last;  // by column; the empty text to begin with
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, SharedText, Hash, std::equal_to<>> m_texts;
};

std::optional<std::string> text_or_null(const SqliteStatement& row, int column) {
    return row.is_null(column) ? std::nullopt : std::optional(std::string(row.text(column)));
}

WarehouseSource source_of(const SqliteStatement& row, int column, TextPool& pool) {
    WarehouseSource source;
    if (!row.is_null(column)) {
        source.kind = pool.get(row, column);
    }
    source.account = pool.get_or_null(row, column + 1);
    return source;
}

// Fills a record in its place in the list: half a million of them are read at once.
void read_record(const SqliteStatement& row, TextPool& pool, WarehouseRecord& record) {
    record.timestamp = text_or_null(row, 0);
    record.day = pool.get_or_null(row, 1);
    record.project = pool.get_or_null(row, 2);
    record.model = pool.get_or_null(row, 3);
    record.message_id = row.text(4);
    record.request_id = row.text(5);
    record.source = source_of(row, 6, pool);
    record.input_tokens = row.integer(8);
    record.output_tokens = row.integer(9);
    record.cache_creation_tokens = row.integer(10);
    record.cache_read_tokens = row.integer(11);
    record.total_tokens = row.integer(12);
    record.cost_usd = row.real(13);
}

// Keys read only to put the records in order: one buffer for all of them rather than a text
// of its own in every record.
class KeyBuffer {
  public:
    void add(std::string_view key) {
        m_bytes.append(key);
        m_ends.push_back(m_bytes.size());
    }

    std::vector<std::string_view> views() const {
        std::vector<std::string_view> views;
        views.reserve(m_ends.size());
        std::size_t begin = 0;
        for (const std::size_t end : m_ends) {
            views.emplace_back(m_bytes.data() + begin, end - begin);
            begin = end;
        }
        return views;
    }

  private:
    std::string m_bytes;
    std::vector<std::size_t> m_ends;
};

WarehouseLimitRecord limit_record_of_row(const SqliteStatement& row, TextPool& pool) {
    WarehouseLimitRecord event;
    event.type = text_or_null(row, 0);
    event.timestamp = text_or_null(row, 1);
    event.reset_time = text_or_null(row, 2);
    event.project = pool.get_or_null(row, 3);
    event.content = text_or_null(row, 4);
    event.source = source_of(row, 5, pool);
    event.key = text_or_null(row, 7);
    return event;
}

void put(SqliteStatement& insert, const WarehouseRecord& record, const fs::path& path) {
    const double cost = record_cost(record);
    if (!std::isfinite(cost)) {
        refuse(path, "Warehouse record cost_usd is not a finite number");
    }
    insert.bind(1, std::int64_t{WAREHOUSE_RECORD_VERSION});
    insert.bind(2, view_of(record.timestamp));
    insert.bind(3, view_of(record.day));
    insert.bind(4, view_of(record.project));
    insert.bind(5, view_of(record.model));
    insert.bind(6, std::string_view(record.message_id));
    insert.bind(7, std::string_view(record.request_id));
    insert.bind(8, std::string_view(record.source.kind.str()));
    insert.bind(9, view_of(record.source.account));
    insert.bind(10, record_integer(record, RecordNumber::input_tokens));
    insert.bind(11, record_integer(record, RecordNumber::output_tokens));
    insert.bind(12, record_integer(record, RecordNumber::cache_creation_tokens));
    insert.bind(13, record_integer(record, RecordNumber::cache_read_tokens));
    insert.bind(14, record_integer(record, RecordNumber::total_tokens));
    insert.bind(15, cost);
    insert.bind(16, std::string_view(*record.key));
    insert.step();
    insert.reset();
}

void put(SqliteStatement& insert, const WarehouseLimitRecord& event) {
    insert.bind(1, std::int64_t{WAREHOUSE_RECORD_VERSION});
    insert.bind(2, view_of(event.type));
    insert.bind(3, std::string_view(*event.timestamp));
    insert.bind(4, view_of(event.reset_time));
    insert.bind(5, view_of(event.project));
    insert.bind(6, view_of(event.content));
    insert.bind(7, std::string_view(event.source.kind.str()));
    insert.bind(8, view_of(event.source.account));
    insert.bind(9, std::string_view(*event.key));
    insert.step();
    insert.reset();
}

}  // namespace

SqliteWarehouseStore::SqliteWarehouseStore(fs::path path) : m_path(std::move(path)) {}

WarehouseContents SqliteWarehouseStore::load(const RecordParts& parts) const {
    WarehouseContents contents;
    if (!fs::exists(m_path)) {
        return contents;
    }
    KeyBuffer keys;
    guarded(m_path, [&] {
        SqliteDatabase database(m_path, WAREHOUSE_BUSY_TIMEOUT_MS);
        if (read_schema(database, m_path) == Schema::empty) {
            return;
        }
        // One read transaction, so records and limit events come from the same state.
        database.execute("BEGIN");
        TextPool pool;
        SqliteStatement records =
            database.prepare(parts.ids ? SELECT_RECORDS : SELECT_RECORDS_WITHOUT_IDS);
        while (records.step()) {
            read_record(records, pool, contents.records.emplace_back());
            if (parts.keys) {
                contents.records.back().key = text_or_null(records, KEY_COLUMN);
            } else {
                keys.add(records.text(KEY_COLUMN));
            }
        }
        SqliteStatement events = database.prepare(SELECT_LIMIT_EVENTS);
        while (events.step()) {
            contents.limit_events.push_back(limit_record_of_row(events, pool));
        }
        database.execute("COMMIT");
    });
    // The order the JSON document keeps them in, as an upsert leaves them.
    sort_in_record_order(contents.records, keys.views());
    return contents;
}

void SqliteWarehouseStore::upsert_records(const std::vector<WarehouseRecord>& records,
                                          const std::optional<std::string>& cutoff_day) {
    const utils::FileLock lock(lock_path(m_path));
    upsert(m_path, [&](SqliteDatabase& database) {
        SqliteStatement insert = database.prepare(PUT_RECORD);
        for (const WarehouseRecord& record : records) {
            if (is_usable(record)) {
                put(insert, record, m_path);
            }
        }
        if (cutoff_day) {
            SqliteStatement prune = database.prepare(PRUNE_RECORDS);
            prune.bind(1, std::string_view(*cutoff_day));
            prune.step();
        }
    });
}

void SqliteWarehouseStore::upsert_limit_events(const std::vector<WarehouseLimitRecord>& events) {
    const utils::FileLock lock(lock_path(m_path));
    upsert(m_path, [&](SqliteDatabase& database) {
        SqliteStatement insert = database.prepare(PUT_LIMIT_EVENT);
        for (const WarehouseLimitRecord& event : events) {
            if (is_usable(event)) {
                put(insert, event);
            }
        }
    });
}

}  // namespace tallyhawk::data
