#pragma once

#include <iosfwd>

#include "tallyhawk/core/settings.h"

namespace tallyhawk::cli {

// Runs the one-shot snapshot and returns its exit code.
int run_once(core::RunArgs& args, std::ostream& out, std::ostream& err);

}  // namespace tallyhawk::cli
