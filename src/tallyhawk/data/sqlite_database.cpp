/*
 * Binds the SQLite C API from a shared library at run time and wraps one connection and its
 * prepared statements around it. api() loads the library on first use and keeps the result in a
 * function-local static. Every call goes through it, so when a symbol is missing each use throws
 * the same std::runtime_error. SQLite failures become SqliteError, carrying the connection's
 * message and the primary result code. A statement keeps a pointer to its database for error
 * messages, so it must not outlive that database.
 */
#include "tallyhawk/data/sqlite_database.h"

#include <sqlite3.h>

#include <utility>

#include "tallyhawk/utils/shared_library.h"

namespace tallyhawk::data {

namespace {

// The few calls the warehouse makes, bound from libsqlite3 at run time.
struct SqliteApi {
    // Each pointer has the exact type of the matching sqlite3 function, so calls through it are
    // type-checked as if linked.
    decltype(&sqlite3_open_v2) open_v2;
    decltype(&sqlite3_close_v2) close_v2;
    decltype(&sqlite3_errmsg) errmsg;
    decltype(&sqlite3_busy_timeout) busy_timeout;
    decltype(&sqlite3_exec) exec;
    decltype(&sqlite3_free) free;
    decltype(&sqlite3_prepare_v2) prepare_v2;
    decltype(&sqlite3_finalize) finalize;
    decltype(&sqlite3_step) step;
    decltype(&sqlite3_reset) reset;
    decltype(&sqlite3_bind_text) bind_text;
    decltype(&sqlite3_bind_int64) bind_int64;
    decltype(&sqlite3_bind_double) bind_double;
    decltype(&sqlite3_bind_null) bind_null;
    decltype(&sqlite3_column_type) column_type;
    decltype(&sqlite3_column_text) column_text;
    decltype(&sqlite3_column_bytes) column_bytes;
    decltype(&sqlite3_column_int64) column_int64;
    decltype(&sqlite3_column_double) column_double;
};

// Names are tried in order, the versioned file name before the unversioned one.
std::optional<utils::SharedLibrary> open_sqlite() {
#if defined(_WIN32)
    return utils::SharedLibrary::open_first({"sqlite3.dll", "libsqlite3-0.dll"});
#elif defined(__APPLE__)
    return utils::SharedLibrary::open_first({"libsqlite3.0.dylib", "libsqlite3.dylib"});
#else
    return utils::SharedLibrary::open_first({"libsqlite3.so.0", "libsqlite3.so"});
#endif
}

std::optional<SqliteApi> load_sqlite() {
    const auto library = open_sqlite();
    SqliteApi api{};
    // The && chain stops at the first bind that fails, and any missing symbol yields nullopt. A
    // partly bound API is therefore never returned.
    const bool complete =
        library && library->bind("sqlite3_open_v2", api.open_v2) &&
        library->bind("sqlite3_close_v2", api.close_v2) &&
        library->bind("sqlite3_errmsg", api.errmsg) &&
        library->bind("sqlite3_busy_timeout", api.busy_timeout) &&
        library->bind("sqlite3_exec", api.exec) && library->bind("sqlite3_free", api.free) &&
        library->bind("sqlite3_prepare_v2", api.prepare_v2) &&
        library->bind("sqlite3_finalize", api.finalize) &&
        library->bind("sqlite3_step", api.step) && library->bind("sqlite3_reset", api.reset) &&
        library->bind("sqlite3_bind_text", api.bind_text) &&
        library->bind("sqlite3_bind_int64", api.bind_int64) &&
        library->bind("sqlite3_bind_double", api.bind_double) &&
        library->bind("sqlite3_bind_null", api.bind_null) &&
        library->bind("sqlite3_column_type", api.column_type) &&
        library->bind("sqlite3_column_text", api.column_text) &&
        library->bind("sqlite3_column_bytes", api.column_bytes) &&
        library->bind("sqlite3_column_int64", api.column_int64) &&
        library->bind("sqlite3_column_double", api.column_double);
    return complete ? std::optional(api) : std::nullopt;
}

[[noreturn]] void sqlite_unavailable() {
    throw std::runtime_error(
        "libsqlite3 is not available, so a .sqlite or .db warehouse cannot be opened");
}

// Called for every column of every row a report reads: the failure stays out of line.
const SqliteApi& api() {
    // Initialised once, even across threads. A failed load is remembered too, so later calls throw
    // again without retrying.
    static const std::optional<SqliteApi> loaded = load_sqlite();
    if (!loaded) [[unlikely]] {
        sqlite_unavailable();
    }
    return *loaded;
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path, int busy_timeout_ms) {
    // Never SQLITE_OPEN_CREATE: SQLite would create the file with the umask's mode, and the
    // warehouse's files are private.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    const int code = api().open_v2(path.string().c_str(), &m_db, flags, nullptr);
    if (code != SQLITE_OK) {
        // SQLite returns a handle with the error unless memory ran out, so the message is taken
        // from it before it is closed. close_v2 on a null handle does nothing.
        const std::string message = m_db != nullptr ? api().errmsg(m_db) : "out of memory";
        api().close_v2(m_db);
        m_db = nullptr;
        // The mask turns an extended code into its primary one: SQLITE_BUSY_RECOVERY, 261, becomes
        // 5, SQLITE_BUSY.
        throw SqliteError(message, code & 0xFF);
    }
    api().busy_timeout(m_db, busy_timeout_ms);
}

SqliteDatabase::~SqliteDatabase() {
    if (m_db != nullptr) {
        api().close_v2(m_db);
    }
}

// errmsg describes the connection's most recent failing call, so this must run before any other
// call on the connection.
void SqliteDatabase::fail(int code) const {
    throw SqliteError(api().errmsg(m_db), code & 0xFF);
}

void SqliteDatabase::execute(const char* sql) {
    char* message = nullptr;
    const int code = api().exec(m_db, sql, nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        // exec's own message is allocated by SQLite and must go back through sqlite3_free. Freeing
        // a null pointer is a no-op.
        std::string text = message != nullptr ? message : api().errmsg(m_db);
        api().free(message);
        throw SqliteError(text, code & 0xFF);
    }
}

SqliteStatement SqliteDatabase::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // A length of -1 reads the SQL up to its terminator. Only the first statement is compiled, and
    // any text after it is ignored.
    const int code = api().prepare_v2(m_db, sql, -1, &statement, nullptr);
    if (code != SQLITE_OK) {
        // On failure the statement is null, and finalizing null is harmless.
        api().finalize(statement);
        fail(code);
    }
    return SqliteStatement(*this, statement);
}

// Nulling the source's handle keeps both destructors from finalizing the same statement.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : m_database(other.m_database), m_statement(std::exchange(other.m_statement, nullptr)) {}

SqliteStatement::~SqliteStatement() {
    if (m_statement != nullptr) {
        api().finalize(m_statement);
    }
}

void SqliteStatement::check(int code) const {
    if (code != SQLITE_OK) {
        m_database->fail(code);
    }
}

void SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live through this
    // call.
    check(api().bind_text(m_statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT));
}

void SqliteStatement::bind(int index, const std::optional<std::string_view>& text) {
    if (text) {
        bind(index, *text);
    } else {
        check(api().bind_null(m_statement, index));
    }
}

void SqliteStatement::bind(int index, std::int64_t value) {
    check(api().bind_int64(m_statement, index, value));
}

void SqliteStatement::bind(int index, double value) {
    check(api().bind_double(m_statement, index, value));
}

// Any code other than ROW or DONE throws through fail, which never returns, so no value is needed
// after it.
bool SqliteStatement::step() {
    const int code = api().step(m_statement);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    m_database->fail(code);
}

void SqliteStatement::reset() {
    // A failed step has been reported already; reset only repeats its code.
    api().reset(m_statement);
}

// A NULL column also reads as empty text and as 0, so only its type tells it apart.
bool SqliteStatement::is_null(int column) const {
    return api().column_type(m_statement, column) == SQLITE_NULL;
}

std::string_view SqliteStatement::text(int column) const {
    // column_text comes before column_bytes so that the size counts the text's UTF-8 form. The
    // view is valid until the next step, reset or finalize.
    const auto* data = reinterpret_cast<const char*>(api().column_text(m_statement, column));
    const int size = api().column_bytes(m_statement, column);
    return data != nullptr ? std::string_view(data, static_cast<std::size_t>(size))
                           : std::string_view();
}

std::int64_t SqliteStatement::integer(int column) const {
    return api().column_int64(m_statement, column);
}

double SqliteStatement::real(int column) const {
    return api().column_double(m_statement, column);
}

}  // namespace tallyhawk::data
