#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/data/analyzer.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/progress.h"

namespace tallyhawk::data {

class UsageIndex;
struct AnalysisMemo;

struct AnalyzeOptions {
    std::optional<int> hours_back = 96;  // nullopt or 0: read everything
    bool use_cache = true;               // only echoed in the metadata
    bool quick_start = false;
    std::optional<std::vector<std::string>> data_path;  // nullopt: ~/.claude/projects
    std::string filter_models = "all";
    bool write_warehouse = false;
    std::optional<std::string> warehouse_file;
    int warehouse_retention_days = 365;
    std::optional<utils::Instant> now;  // nullopt: the current time
    // The user's zone, for limit messages whose reset clock text names no zone
    // ("resets 3pm"); nullopt: the system's zone.
    std::optional<std::string> timezone;
    std::optional<std::filesystem::path> home;          // replaces "~"; nullopt: the user's home
    utils::ProgressFunction progress;                   // how the read goes (see ReadOptions)
    std::shared_ptr<UsageIndex> usage_index = nullptr;  // see ReadOptions; nullptr: none
    std::shared_ptr<AnalysisMemo> memo = nullptr;       // kept between analyses (see there)
    // False leaves the blocks without their entries (their sums and counts stay): for a
    // dashboard, which never lists them and would hold each twice beside the read memo.
    bool block_entries = true;
};

// How one analysis ran.
struct AnalysisMetadata {
    utils::Instant generated_at;        // in UTC
    std::optional<int> hours_analyzed;  // nullopt: the whole history
    std::size_t entries_processed = 0;
    std::size_t blocks_created = 0;
    std::size_t limits_detected = 0;
    double load_time_seconds = 0.0;
    double transform_time_seconds = 0.0;
    bool cache_used = true;
    bool quick_start = false;
};

// The five-hour blocks of the usage read, with the entries of each (the only copy of
// them), their burn rates, projections and limit messages.
struct AnalysisResult {
    std::vector<core::SessionBlock> blocks;
    AnalysisMetadata metadata;
    std::size_t entries_count = 0;
    std::int64_t total_tokens = 0;  // all four token kinds over every block
    double total_cost = 0.0;

    // The first active block, or null.
    const core::SessionBlock* active_block() const;
};

// What a dashboard's analyses keep from one to the next: the memo of their window read, and
// what the last analysis made of that window. An analysis whose window holds exactly what
// the last one held only brings the parts of the blocks that depend on the time up to date
// (which are active, their burn rates and projections); one whose window only lost entries
// at its start, as the clock moves on, also rebuilds the first block (from `first_entries`).
// Not used with a warehouse write.
struct AnalysisMemo {
    std::shared_ptr<ReadMemo> read = std::make_shared<ReadMemo>();
    std::optional<std::uint64_t> window;  // the window `last` was made of (see LoadResult)
    std::string settings;                 // the options, besides the window, it was made with
    AnalysisResult last;
    std::vector<core::UsageEntry> first_entries;  // of the first block of `last`
    std::vector<LimitEvent> events;               // the limit events of its window
    bool rebuilt = false;  // whether the last analysis built all its blocks afresh
};

// The JSON form: {"blocks": [...], "metadata", "entries_count", "total_tokens",
// "total_cost"}, each block with its camel-case keys and its entries.
utils::Json to_json(const AnalysisResult& result);

// Reads the logs and analyses them. Problems inside the logs are absorbed by the reader and
// the analyzer; warehouse failures reach the caller.
AnalysisResult analyze_usage(const AnalyzeOptions& options = {});

}  // namespace tallyhawk::data
