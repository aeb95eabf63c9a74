/*
 * Imports a warehouse file into `target`: the whole source is loaded and filtered to usable
 * records and limit events before anything is upserted, so a failing load writes nothing.
 */
#include "tallyhawk/data/warehouse_import.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tallyhawk::data {

namespace {

template <typename Record>
std::vector<Record> usable(std::vector<Record>& stored) {
    std::vector<Record> kept;
    kept.reserve(stored.size());
    // Moves elements out of `stored`, leaving the caller's vector moved-from; those failing
    // is_usable are dropped.
    std::copy_if(std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()),
                 std::back_inserter(kept), [](const Record& record) { return is_usable(record); });
    return kept;
}

}  // namespace

ImportCounts import_warehouse(const std::filesystem::path& source, UsageWarehouse& target,
                              std::optional<utils::Instant> now) {
    // Checked up front because a missing JSON document would otherwise load as empty contents and
    // import nothing silently.
    if (!std::filesystem::exists(source)) {
        throw std::invalid_argument("Warehouse file to import not found: " + source.string());
    }
    WarehouseContents contents = open_warehouse_store(source)->load();
    const std::vector<WarehouseRecord> records = usable(contents.records);
    const std::vector<WarehouseLimitRecord> events = usable(contents.limit_events);
    target.store().upsert_records(
        records, retention_cutoff_day(now.value_or(utils::now_utc()), target.retention_days()));
    // Records are upserted even when empty, but limit events are upserted only when some survived.
    if (!events.empty()) {
        target.store().upsert_limit_events(events);
    }
    return ImportCounts{records.size(), events.size()};
}

}  // namespace tallyhawk::data
