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
#include "tallyhawk/data/usage_filters.h"
#include "tallyhawk/data/usage_history.h"
#include "tallyhawk/utils/instant.h"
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
    void add(const core::TokenCounts& tokens, double cost);
    void add(const AggregatedStats& other);
    // The four token counts together (saturating, like every sum here).
    std::int64_t total_tokens() const;
};

struct AggregatedPeriod {
    std::string period_key;
    AggregatedStats stats;
    std::set<std::string> models_used;
    std::vector<std::pair<std::string, AggregatedStats>> model_breakdowns;  // first-seen order

    void add(const core::UsageEntry& entry);
    // The same, with the entry's model key ("unknown" or its normalised name) given.
    void add(const core::UsageEntry& entry, const std::string& model);
};

enum class WeekStart { monday, sunday };

// What a row of the blocks view carries beyond its sums.
struct BlockSpan {
    utils::Instant start;
    utils::Instant end;
    bool is_active = false;
    bool is_gap = false;
    std::optional<core::BurnRate> burn_rate;          // the active block only
    std::optional<core::UsageProjection> projection;  // the active block only
};

// One row of a history view: a day, an ISO week, a month, a five-hour block or a project.
struct UsageRow {
    AggregatedPeriod period;
    std::optional<BlockSpan> block;
};

// Which rows to build: the view ("daily", "weekly", "monthly", "blocks", "projects"), the
// filters, the weeks' first day, and for blocks the instant that decides the active block.
struct RowQuery {
    std::string view = "daily";
    UsageFilters filters;
    WeekStart week_start = WeekStart::monday;
    std::optional<utils::Instant> now;
};

// Sums the whole usage history per row of a history view, with a breakdown per model.
class UsageAggregator {
  public:
    UsageAggregator(DataPaths data_path = std::nullopt, std::string aggregation_mode = "daily",
                    std::string zone_name = "UTC", std::optional<int> reset_hour = std::nullopt,
                    std::string filter_models = "all");

    // Told how the read in load_entries() goes.
    void set_progress(utils::ProgressFunction progress) { m_progress = std::move(progress); }
    // The usage index the reads use and bring up to date (see ReadOptions); nullptr: none.
    void set_usage_index(std::shared_ptr<UsageIndex> index) { m_usage_index = std::move(index); }

    // Every entry of the data directories, in time order, without the message and request
    // ids (no row shows them).
    std::vector<core::UsageEntry> load_entries() const;
    // The same entries in their compact form, for every view but "blocks".
    UsageHistory load_history() const;
    // The rows of `query.view` over the entries that pass its filters, by key (reversed when
    // descending). Throws std::invalid_argument for another view.
    std::vector<UsageRow> rows(const std::vector<core::UsageEntry>& entries,
                               const RowQuery& query) const;
    // The same rows from the compact history; for every view but "blocks" (which throws
    // std::invalid_argument like any other view).
    std::vector<UsageRow> rows(const UsageHistory& history, const RowQuery& query) const;

    // The day an entry counts for: its own calendar date, or with a reset hour the date in the
    // configured zone after moving the day's start to that hour.
    std::string day_key(const utils::Instant& timestamp) const;

  private:
    // The whole-history read both forms of the entries come from.
    ReadOptions history_read() const;
    std::vector<UsageRow> block_rows(const std::vector<core::UsageEntry>& entries,
                                     const RowQuery& query) const;
    std::string row_key(const core::UsageEntry& entry, const std::string& day,
                        const RowQuery& query) const;
    // The number of the day (since the epoch) that day_key names.
    std::int64_t day_number(const utils::Instant& timestamp) const;

    DataPaths m_data_path;
    std::string m_mode;
    std::string m_timezone;
    std::optional<int> m_reset_hour;
    std::string m_filter_models;
    utils::TimezoneHandler m_handler;
    utils::ProgressFunction m_progress;
    std::shared_ptr<UsageIndex> m_usage_index;
};

// YYYY-MM of the instant in the offset it carries.
std::string month_key(const utils::Instant& timestamp);

// The ISO week ("2026-W51") of a day key. With a Sunday start the week runs from Sunday to
// Saturday and carries the number of the ISO week of its Monday.
std::string week_key(std::string_view day, WeekStart start = WeekStart::monday);

}  // namespace tallyhawk::data
