#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "tallyhawk/core/settings.h"
#include "tallyhawk/data/usage_index.h"
#include "tallyhawk/monitoring/data_manager.h"

namespace tallyhawk::cli {

// The usage index of one run: read from ~/.tallyhawk/cache/usage-index when the run starts
// (not with --no-cache), shared by every read of the run, and written back when it changed.
// A missing, damaged or unwritable index file costs only speed.
class RunUsageIndex {
  public:
    explicit RunUsageIndex(const core::RunArgs& args);
    RunUsageIndex(const core::RunArgs& args, const std::filesystem::path& home);

    // nullptr with --no-cache.
    const std::shared_ptr<data::UsageIndex>& index() const { return m_state->index; }

    // `analyze` (data::analyze_usage when unset) with the index set on every call. With
    // `save_every`, the index is also written after a call when it changed and that long
    // has passed since the last write (the live dashboard, which runs for hours).
    monitoring::AnalyzeFunction with_index(
        monitoring::AnalyzeFunction analyze,
        std::optional<std::chrono::seconds> save_every = std::nullopt) const;

    // Writes the index when it changed. Never throws.
    void save() const;

  private:
    struct State {
        std::shared_ptr<data::UsageIndex> index;
        std::filesystem::path file;
        std::mutex mutex;  // guards last_save
        std::optional<std::chrono::steady_clock::time_point> last_save;

        void save();
    };
    std::shared_ptr<State> m_state;
};

}  // namespace tallyhawk::cli
