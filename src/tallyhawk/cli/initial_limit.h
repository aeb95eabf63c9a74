#pragma once

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tallyhawk/core/settings.h"
#include "tallyhawk/monitoring/data_manager.h"

namespace tallyhawk::cli {

// The token limit that live mode and the daily and monthly tables start with:
// - any plan but "custom": the plan's fixed limit, nothing printed;
// - "custom" with --custom-limit-tokens: that limit, announced on `out`;
// - "custom" without it: the P90 estimate over the last 192 hours of `data_paths`, announced
//   on `out`, or DEFAULT_TOKEN_LIMIT with a warning line when the analysis fails or finds no
//   blocks.
// Always positive; never throws. `analyze` replaces data::analyze_usage (tests).
std::int64_t get_initial_token_limit(const core::RunArgs& args,
                                     const std::vector<std::string>& data_paths,
                                     std::ostream& out = std::cout,
                                     const monitoring::AnalyzeFunction& analyze = {});

}  // namespace tallyhawk::cli
