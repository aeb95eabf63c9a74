#pragma once

#include <iosfwd>

#include "tallyhawk/core/settings.h"

namespace tallyhawk::cli {

// Prints a warehouse report (views entries, sessions, burn-rate) and returns its exit code.
int run_warehouse_report(core::RunArgs& args, std::ostream& out, std::ostream& err);

}  // namespace tallyhawk::cli
