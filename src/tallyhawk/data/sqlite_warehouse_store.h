#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/data/warehouse_store.h"

namespace tallyhawk::data {

// The schema this store writes, kept in the database's `PRAGMA user_version`.
inline constexpr int WAREHOUSE_DATABASE_VERSION = 1;

// How long a statement waits for another process's lock on the database before it fails
// with "database is locked".
inline constexpr int WAREHOUSE_BUSY_TIMEOUT_MS = 1000;

// The warehouse as a SQLite database: a table `records` and a table `limit_events` with the
// fields of the JSON document's elements (the source as `source_kind` and `source_account`),
// each keyed by `key`. The database runs in WAL mode, so reports read while an upsert
// writes; each upsert is one transaction, retention one DELETE. Upserts hold the same lock
// file as the JSON store ("<file>.lock") and SQLite's own locks besides, waiting
// WAREHOUSE_BUSY_TIMEOUT_MS for a lock that another program holds. The file is created with
// mode 0600 (its directory 0700). A file that is not a database, is damaged, or holds another
// schema fails with an error naming it and is then never written.
class SqliteWarehouseStore : public WarehouseStore {
  public:
    explicit SqliteWarehouseStore(std::filesystem::path path);

    const std::filesystem::path& path() const override { return m_path; }
    using WarehouseStore::load;
    WarehouseContents load(const RecordParts& parts) const override;
    void upsert_records(const std::vector<WarehouseRecord>& records,
                        const std::optional<std::string>& cutoff_day) override;
    void upsert_limit_events(const std::vector<WarehouseLimitRecord>& events) override;

  private:
    std::filesystem::path m_path;
};

}  // namespace tallyhawk::data
