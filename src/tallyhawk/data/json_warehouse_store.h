#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/data/warehouse_store.h"

namespace tallyhawk::data {

// The warehouse as one JSON document {"schema_version", "records", "limit_events"}, written in
// the system's pretty JSON form and replaced atomically; "<file>.lock" beside it is the lock
// that upserts hold. A document that does not load fails with a WarehouseError naming the
// file, and is then never written.
class JsonWarehouseStore : public WarehouseStore {
  public:
    explicit JsonWarehouseStore(std::filesystem::path path);

    const std::filesystem::path& path() const override { return m_path; }
    WarehouseContents load() const override;
    void upsert_records(const std::vector<WarehouseRecord>& records,
                        const std::optional<std::string>& cutoff_day) override;
    void upsert_limit_events(const std::vector<WarehouseLimitRecord>& events) override;

  private:
    std::filesystem::path m_path;
};

}  // namespace tallyhawk::data
