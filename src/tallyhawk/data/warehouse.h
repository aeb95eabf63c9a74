#pragma once

#include <filesystem>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::data {

// The opt-in store of usage entries and limit events kept beyond Claude Code's own clean-up.
class UsageWarehouse {
  public:
    UsageWarehouse(std::filesystem::path path, int retention_days);

    void upsert_entries(const std::vector<core::UsageEntry>& entries);
    void upsert_limit_events(const std::vector<utils::Json>& events);

  private:
    std::filesystem::path m_path;
    int m_retention_days;
};

// <home>/.tallyhawk/warehouse/usage.json
std::filesystem::path default_warehouse_path(const std::filesystem::path& home = utils::home_dir());

}  // namespace tallyhawk::data
