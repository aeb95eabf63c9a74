#pragma once

#include <iosfwd>

#include "tallyhawk/core/settings.h"

namespace tallyhawk::cli {

// Prints a warehouse report (views entries, sessions, burn-rate) and returns its exit code.
int run_warehouse_report(core::RunArgs& args, std::ostream& out, std::ostream& err);

// Copies the warehouse file `warehouse_import` into the configured warehouse, says how many
// records and limit events it copied, and returns its exit code (30 when either file cannot
// be used).
int run_warehouse_import(core::RunArgs& args, std::ostream& out, std::ostream& err);

}  // namespace tallyhawk::cli
