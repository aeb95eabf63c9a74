#pragma once

#include <cstdint>
#include <string>

namespace tallyhawk::testing {

// Claude Code log lines for tests, stamped at whole epoch seconds (written "...Z").

// An assistant reply with token usage; `id` makes the message and request ids unique.
std::string assistant_log_line(std::int64_t epoch, std::int64_t input_tokens,
                               std::int64_t output_tokens, const std::string& id,
                               const std::string& model = "claude-sonnet-4-20250514");

// A system line reporting a reached usage limit.
std::string limit_log_line(std::int64_t epoch,
                           const std::string& content = "Claude usage limit reached.");

// The assistant line Claude Code writes when a usage limit is reached: model "<synthetic>",
// zero usage, no request id; `resets_at` (epoch seconds) is added when given.
std::string synthetic_limit_log_line(std::int64_t epoch, const std::string& text,
                                     std::int64_t resets_at = 0);

// The current time in whole seconds since the epoch.
std::int64_t epoch_now();

}  // namespace tallyhawk::testing
