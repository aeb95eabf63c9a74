#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tallyhawk::data {

// A failure that SQLite reports, with its words ("database is locked", "file is not a
// database", ...) and its primary result code.
class SqliteError : public std::runtime_error {
  public:
    SqliteError(const std::string& message, int code) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }

  private:
    int m_code;
};

class SqliteStatement;

// One connection to a SQLite database file. libsqlite3 is opened on first use: only the
// opt-in database warehouse needs it. Every statement that carries values is prepared and
// bound, never spliced into SQL text.
class SqliteDatabase {
  public:
    // Opens the existing file `path` (a file without a byte in it is an empty database) and
    // waits up to `busy_timeout_ms` for another connection's lock before a statement fails
    // with "database is locked". Throws SqliteError; std::runtime_error when libsqlite3
    // cannot be loaded.
    SqliteDatabase(const std::filesystem::path& path, int busy_timeout_ms);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs SQL text without values (schema, pragmas, transaction control).
    void execute(const char* sql);
    SqliteStatement prepare(const char* sql);

  private:
    friend class SqliteStatement;
    [[noreturn]] void fail(int code) const;

    sqlite3* m_db = nullptr;
};

// A prepared statement: bind by 1-based index, then step through the rows.
class SqliteStatement {
  public:
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&&) = delete;

    void bind(int index, std::string_view text);
    void bind(int index, const std::optional<std::string_view>& text);  // nullopt: NULL
    void bind(int index, std::int64_t value);
    void bind(int index, double value);

    // True while a row is there to read; false when the statement is done.
    bool step();
    // Ready to run again with new values.
    void reset();

    bool is_null(int column) const;
    std::string_view text(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;

  private:
    friend class SqliteDatabase;
    SqliteStatement(SqliteDatabase& database, sqlite3_stmt* statement)
        : m_database(&database), m_statement(statement) {}
    void check(int code) const;

    SqliteDatabase* m_database;
    sqlite3_stmt* m_statement;
};

}  // namespace tallyhawk::data
