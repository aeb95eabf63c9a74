#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::data {

// Sums of one period, or of one model within a period.
struct AggregatedStats {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    double cost = 0.0;
    std::int64_t count = 0;

    void add(const core::UsageEntry& entry);
    utils::Json to_json() const;
};

struct AggregatedPeriod {
    std::string period_key;
    AggregatedStats stats;
    std::set<std::string> models_used;
    std::vector<std::pair<std::string, AggregatedStats>> model_breakdowns;  // first-seen order

    void add(const core::UsageEntry& entry);
    // The record form; `key_name` is "date" or "month".
    utils::Json to_json(std::string_view key_name) const;
};

// Sums the whole usage history per calendar day or month, with a breakdown per model.
class UsageAggregator {
  public:
    UsageAggregator(DataPaths data_path = std::nullopt, std::string aggregation_mode = "daily",
                    std::string zone_name = "UTC", std::optional<int> reset_hour = std::nullopt,
                    std::string filter_models = "all");

    // Told how the read in aggregate() goes.
    void set_progress(utils::ProgressFunction progress) { m_progress = std::move(progress); }

    // Reads every entry of the data directories; period records sorted by period key.
    // Throws std::invalid_argument for a mode other than "daily" or "monthly".
    std::vector<utils::Json> aggregate() const;

    std::vector<utils::Json> aggregate_daily(
        const std::vector<core::UsageEntry>& entries,
        std::optional<utils::Instant> start_date = std::nullopt,
        std::optional<utils::Instant> end_date = std::nullopt) const;
    std::vector<utils::Json> aggregate_monthly(
        const std::vector<core::UsageEntry>& entries,
        std::optional<utils::Instant> start_date = std::nullopt,
        std::optional<utils::Instant> end_date = std::nullopt) const;
    // Entries of the blocks that are not gaps; throws std::invalid_argument for another view.
    std::vector<utils::Json> aggregate_from_blocks(const std::vector<core::SessionBlock>& blocks,
                                                   std::string_view view_type) const;

    // The day an entry counts for: its own calendar date, or with a reset hour the date in the
    // configured zone after moving the day's start to that hour.
    std::string day_key(const utils::Instant& timestamp) const;

  private:
    template <typename KeyOf>
    std::vector<utils::Json> aggregate_by(const std::vector<core::UsageEntry>& entries,
                                          std::optional<utils::Instant> start_date,
                                          std::optional<utils::Instant> end_date, KeyOf key_of,
                                          std::string_view key_name) const;

    DataPaths m_data_path;
    std::string m_mode;
    std::string m_timezone;
    std::optional<int> m_reset_hour;
    std::string m_filter_models;
    utils::TimezoneHandler m_handler;
    utils::ProgressFunction m_progress;
};

// YYYY-MM of the instant in the offset it carries.
std::string month_key(const utils::Instant& timestamp);

// Sums over period records: the four token counts, total_tokens, total_cost, entries_count.
utils::Json calculate_totals(const std::vector<utils::Json>& records);

}  // namespace tallyhawk::data
