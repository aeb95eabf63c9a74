/*
 * Picks the token limit a run starts with. A plan other than "custom" maps straight to its fixed
 * limit; "custom" takes the user's positive limit, else a P90 estimate over recent usage blocks,
 * else DEFAULT_TOKEN_LIMIT. The estimate runs the analysis through `analyze` when one is given and
 * through data::analyze_usage otherwise, and each outcome prints one themed line on `out`.
 */
#include "tallyhawk/cli/initial_limit.h"

#include <exception>
#include <optional>
#include <ostream>

#include "tallyhawk/core/plans.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::cli {

namespace {

const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.cli.initial_limit");
    return instance;
}

data::AnalyzeOptions recent_usage_options(const core::RunArgs& args,
                                          const std::vector<std::string>& data_paths) {
    data::AnalyzeOptions options;
    // 192 hours is eight days of logs; the cache and the warehouse are both switched off, so the
    // estimate reads the logs directly and writes nothing back.
    options.hours_back = 192;
    options.quick_start = false;
    options.use_cache = false;
    options.data_path = data_paths;
    // An empty model filter means every model.
    options.filter_models = args.filter_models.empty() ? "all" : args.filter_models;
    options.write_warehouse = false;
    options.timezone = args.timezone;
    return options;
}

// The P90 estimate over the recent blocks, absent when the analysis found none.
// Throws what the analysis or the estimate throws.
std::optional<std::int64_t> p90_from_recent_usage(const core::RunArgs& args,
                                                  const std::vector<std::string>& data_paths,
                                                  const monitoring::AnalyzeFunction& analyze) {
    const data::AnalyzeOptions options = recent_usage_options(args, data_paths);
    const std::optional<data::AnalysisResult> result =
        analyze ? analyze(options) : data::analyze_usage(options);
    // No result and a result without blocks both yield nullopt, which sends the caller to the
    // default limit.
    if (!result || result->blocks.empty()) {
        return std::nullopt;
    }
    return core::get_token_limit("custom", result->blocks);
}

void announce_limit(std::string_view label, std::int64_t limit, std::ostream& out) {
    terminal::print_themed(std::string(label) + utils::format_int_grouped(limit) + " tokens",
                           "info", out);
}

}  // namespace

std::int64_t get_initial_token_limit(const core::RunArgs& args,
                                     const std::vector<std::string>& data_paths, std::ostream& out,
                                     const monitoring::AnalyzeFunction& analyze) {
    // An empty plan is treated as "pro", so it never reaches the custom branches below.
    const std::string plan = args.plan.empty() ? "pro" : args.plan;
    if (plan != "custom") {
        return core::get_token_limit(plan);
    }
    // A zero or negative custom limit is ignored and falls through to the estimate.
    if (args.custom_limit_tokens && *args.custom_limit_tokens > 0) {
        announce_limit("Using custom token limit: ", *args.custom_limit_tokens, out);
        return *args.custom_limit_tokens;
    }
    terminal::print_themed("Analyzing usage data to determine cost limits...", "info", out);
    try {
        // An estimate of zero or less is discarded like a missing one, so the returned limit stays
        // positive.
        if (const auto limit = p90_from_recent_usage(args, data_paths, analyze);
            limit && *limit > 0) {
            announce_limit("P90 session limit calculated: ", *limit, out);
            return *limit;
        }
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to analyze usage data: ") + error.what());
    }
    terminal::print_themed("Using default limit as fallback", "warning", out);
    return core::DEFAULT_TOKEN_LIMIT;
}

}  // namespace tallyhawk::cli
