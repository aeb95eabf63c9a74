#pragma once

#include <iosfwd>

#include "tallyhawk/core/settings.h"

namespace tallyhawk::cli {

// The history views (daily, weekly, monthly, blocks, projects): the terminal table, or with
// --output json or csv the machine-readable document on `out`. Diagnostics and progress lines
// go to `err`. Pipes, NO_COLOR and --no-color get plain text without any escape sequence;
// only a terminal waits for Ctrl+C after the table. Returns 0.
int run_table_report(core::RunArgs& args, std::ostream& out, std::ostream& err);

}  // namespace tallyhawk::cli
