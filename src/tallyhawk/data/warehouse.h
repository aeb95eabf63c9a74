#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/data/warehouse_store.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::data {

// <home>/.tallyhawk/warehouse/usage.json
std::filesystem::path default_warehouse_path(const std::filesystem::path& home = utils::home_dir());

struct DailyFilters {
    std::optional<std::string> project;
    std::optional<std::string> model;
    std::optional<std::string> source_account;
};

// The opt-in store of usage entries and limit events kept beyond Claude Code's own
// clean-up. The file name chooses the store (see open_warehouse_store); every call reads the
// store afresh.
class UsageWarehouse {
  public:
    // Throws std::invalid_argument("retention_days must be >= 1"). A leading "~" is expanded.
    explicit UsageWarehouse(const std::filesystem::path& path, int retention_days = 365);

    const std::filesystem::path& path() const { return m_path; }
    int retention_days() const { return m_retention_days; }
    WarehouseStore& store() const { return *m_store; }

    // The document {"schema_version", "records", "limit_events"}; an empty one when the
    // file does not exist. Never writes.
    utils::Json load() const;
    // The stored records and limit events, typed; what the reports read.
    WarehouseContents contents(const RecordParts& parts = {}) const;
    void upsert_entries(const std::vector<core::UsageEntry>& entries,
                        std::optional<utils::Instant> now = std::nullopt);
    void upsert_limit_events(const std::vector<utils::Json>& events);
    std::vector<utils::Json> query_daily(const DailyFilters& filters = {}) const;

  private:
    std::filesystem::path m_path;
    int m_retention_days;
    std::unique_ptr<WarehouseStore> m_store;
};

// The first day (YYYY-MM-DD, UTC) that a retention of `retention_days` keeps at `now`.
std::string retention_cutoff_day(const utils::Instant& now, int retention_days);

// The stored forms, with their SHA-256 keys.
utils::Json entry_to_record(const core::UsageEntry& entry);
utils::Json limit_event_to_record(const utils::Json& event);

// Reads the ISO 8601 extended form this store writes (no trailing "Z"); a time without an
// offset counts as UTC. Throws WarehouseError for anything else.
utils::Instant parse_store_timestamp(std::string_view text);

std::string sha256_hex(std::string_view text);

// A number field of a stored record as every reader of the store takes it: 0 when missing or
// null, a boolean as 0 or 1, a number cut toward zero. Throws WarehouseError (the record is
// malformed) for any other value and for a number outside the 64-bit range.
std::int64_t stored_integer(const utils::Json& record, const char* key);
// As stored_integer, without the cut; only the type is checked.
double stored_real(const utils::Json& record, const char* key);
// The text under `key`, or `fallback` when it is missing or not a text.
std::string stored_text(const utils::Json& record, const char* key, const std::string& fallback);

}  // namespace tallyhawk::data
