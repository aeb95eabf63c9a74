#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/data/warehouse_store.h"
#include "tallyhawk/utils/file_lock.h"

namespace tallyhawk::data {

// The warehouse as one JSON document {"schema_version", "records", "limit_events"}, written in
// the system's pretty JSON form and replaced atomically; "<file>.lock" beside it is the lock
// that upserts hold. A document that does not load fails with a WarehouseError naming the
// file, and is then never written.
class JsonWarehouseStore : public WarehouseStore {
  public:
    // An upsert waits at most `lock_wait` for another process's upsert, then fails: upserts
    // take a second or two at most, and a holder for longer has hung.
    explicit JsonWarehouseStore(std::filesystem::path path,
                                std::chrono::milliseconds lock_wait = std::chrono::seconds(15));

    const std::filesystem::path& path() const override { return m_path; }
    using WarehouseStore::load;
    WarehouseContents load(const RecordParts& parts) const override;
    void upsert_records(const std::vector<WarehouseRecord>& records,
                        const std::optional<std::string>& cutoff_day) override;
    void upsert_limit_events(const std::vector<WarehouseLimitRecord>& events) override;

  private:
    utils::FileLock lock_store() const;

    std::filesystem::path m_path;
    std::chrono::milliseconds m_lock_wait;
};

}  // namespace tallyhawk::data
