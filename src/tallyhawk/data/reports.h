#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::data {

inline constexpr std::string_view REPORT_SCHEMA_VERSION = "1.0";
inline constexpr std::string_view WAREHOUSE_REPORT_VIEWS[] = {"burn-rate", "entries", "sessions"};

bool is_warehouse_report_view(std::string_view view);

// Loads the warehouse and builds the versioned report of `view`. Throws WarehouseError for
// an unknown view or a record whose timestamp cannot be read, and whatever loading throws.
utils::Json build_warehouse_report(const UsageWarehouse& warehouse, std::string_view view,
                                   std::optional<utils::Instant> now = std::nullopt,
                                   std::string_view plan = "custom");

// The report's rows as CSV (CRLF line ends, quoting only where needed).
std::string format_report_csv(const utils::Json& report);

}  // namespace tallyhawk::data
