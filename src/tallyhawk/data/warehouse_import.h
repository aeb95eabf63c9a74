#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/utils/instant.h"

namespace tallyhawk::data {

struct ImportCounts {
    std::size_t records = 0;
    std::size_t limit_events = 0;
};

// Copies every usable record and limit event of the warehouse file `source` (a JSON
// document, or a database by its name) into `target`, one upsert each: a record already in
// `target` under the same key is replaced, so each key is kept once, and the target's
// retention applies as at every upsert (measured at `now`, default the current time).
// Throws std::invalid_argument when `source` does not exist, and what the stores throw when
// either cannot be used; a source that does not load leaves the target untouched.
ImportCounts import_warehouse(const std::filesystem::path& source, UsageWarehouse& target,
                              std::optional<utils::Instant> now = std::nullopt);

}  // namespace tallyhawk::data
