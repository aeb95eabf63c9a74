#include "tallyhawk/data/warehouse.h"

#include <stdexcept>
#include <utility>

namespace tallyhawk::data {

// Placeholder until the warehouse is built: opening one fails loudly instead of
// pretending that anything was stored.
UsageWarehouse::UsageWarehouse(std::filesystem::path path, int retention_days)
    : m_path(std::move(path)), m_retention_days(retention_days) {
    throw std::runtime_error("usage warehouse is not available in this build");
}

void UsageWarehouse::upsert_entries(const std::vector<core::UsageEntry>& /*entries*/) {
    throw std::runtime_error("usage warehouse is not available in this build");
}

void UsageWarehouse::upsert_limit_events(const std::vector<utils::Json>& /*events*/) {
    throw std::runtime_error("usage warehouse is not available in this build");
}

std::filesystem::path default_warehouse_path(const std::filesystem::path& home) {
    return utils::config_dir(home) / "warehouse" / "usage.json";
}

}  // namespace tallyhawk::data
