#pragma once

#include <iosfwd>

#include "tallyhawk/core/settings.h"

namespace tallyhawk::cli {

// Runs live mode (and the daily and monthly tables) until the user stops it.
int run_monitoring(core::RunArgs& args, std::ostream& out, std::ostream& err);

}  // namespace tallyhawk::cli
