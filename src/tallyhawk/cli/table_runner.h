#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/core/settings.h"
#include "tallyhawk/data/usage_index.h"
#include "tallyhawk/terminal/console.h"
#include "tallyhawk/utils/progress.h"

namespace tallyhawk::cli {

// The history views (daily, weekly, monthly, blocks, projects): the terminal table, or with
// --output json or csv the machine-readable document on `out`. Diagnostics and progress lines
// go to `err`. Pipes, NO_COLOR and --no-color get plain text without any escape sequence;
// only a terminal waits for Ctrl+C after the table. Returns 0.
int run_table_report(core::RunArgs& args, std::ostream& out, std::ostream& err);

struct TableRunHooks {
    // The starting token limit (it may print its own progress lines); unset: not computed.
    std::function<std::int64_t()> initial_token_limit;
    // Blocks until the user interrupts. Unset when standard output is no terminal: the
    // view then returns right after printing instead of waiting for Ctrl+C.
    std::function<void()> wait_for_interrupt;
    // Told how the read of the history goes; unset: nobody asks.
    utils::ProgressFunction read_progress;
    // The table's width: set, the console's width; unset, its natural width (a pipe).
    bool fit_to_console = true;
    // The usage index the read uses (see data::ReadOptions); nullptr: none.
    std::shared_ptr<data::UsageIndex> usage_index = nullptr;
};

// Aggregates the history and prints the view once; failures become the logged error and
// an "Error displaying <view> view: ..." line. Never throws.
void run_table_view(const core::RunArgs& args, const std::vector<std::string>& data_paths,
                    std::string_view view, const terminal::Console& console,
                    const TableRunHooks& hooks = {}) noexcept;

}  // namespace tallyhawk::cli
