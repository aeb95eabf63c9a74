/*
 * Keeps one usage index per run inside a shared State, so every analyze wrapper built by
 * with_index and the run's final save see the same index, file path and last-write time. The
 * constructor starts a background load unless caching is off. Each wrapped call hands the index to
 * the read. With an interval, the wrapper also writes the index whenever that much time has passed
 * since the last write.
 */
#include "tallyhawk/cli/usage_cache.h"

#include "tallyhawk/data/analysis.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::cli {

RunUsageIndex::RunUsageIndex(const core::RunArgs& args) : RunUsageIndex(args, utils::home_dir()) {}

RunUsageIndex::RunUsageIndex(const core::RunArgs& args, const std::filesystem::path& home)
    : m_state(std::make_shared<State>()) {
    // With no_cache the path stays empty and the index null, so wrappers pass a null index and
    // saves write nothing.
    if (args.no_cache) {
        return;
    }
    m_state->file = data::usage_index_path(home);
    // Loaded while the run finds its data directories and walks them.
    m_state->index = data::UsageIndex::load_in_background(m_state->file);
}

void RunUsageIndex::State::save() {
    if (index && index->changed()) {
        index->save(file);
    }
    std::lock_guard lock(mutex);
    last_save = std::chrono::steady_clock::now();
}

monitoring::AnalyzeFunction RunUsageIndex::with_index(
    monitoring::AnalyzeFunction analyze, std::optional<std::chrono::seconds> save_every) const {
    if (!analyze) {
        analyze = [](const data::AnalyzeOptions& options) { return data::analyze_usage(options); };
    }
    if (save_every && m_state->index) {
        // Kept for hours: its records must not depend on the file, which may change meanwhile.
        m_state->index->keep_own_copy();
    }
    return
        [state = m_state, analyze = std::move(analyze), save_every](data::AnalyzeOptions options) {
            options.usage_index = state->index;
            auto result = analyze(options);
            if (save_every && state->index) {
                // The mutex is held only while reading last_save; the write runs outside it, and
                // State::save takes the lock again to stamp the time.
                bool due = false;
                {
                    std::lock_guard lock(state->mutex);
                    due = !state->last_save ||
                          std::chrono::steady_clock::now() - *state->last_save >= *save_every;
                }
                if (due) {
                    state->save();
                }
            }
            return result;
        };
}

void RunUsageIndex::save() const {
    m_state->save();
}

}  // namespace tallyhawk::cli
