#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/progress.h"

namespace tallyhawk::data {

class UsageIndex;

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
};

// Reads the logs and returns the AnalysisResult record: {"blocks": [BlockRecord...],
// "metadata", "entries_count", "total_tokens", "total_cost"}. Problems inside the logs are
// absorbed by the reader and the analyzer; warehouse failures reach the caller.
utils::Json analyze_usage(const AnalyzeOptions& options = {});

}  // namespace tallyhawk::data
