#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/shared_text.h"

namespace tallyhawk::core {

using utils::Instant;
using utils::Json;
using utils::SharedText;

// How an entry's cost is found. Only CACHED prefers a cost carried by the log line.
enum class CostMode { AUTO, CACHED, CALCULATED };
std::string_view to_string(CostMode mode);  // "auto", "cached", "calculate"
// The mode whose value is `value` ("auto", "cached", "calculate"), or nullopt.
std::optional<CostMode> parse_cost_mode(std::string_view value);

// A value in a log line or request description that cannot be used (a key that is missing,
// a value out of range, a value of the wrong type). The reader turns it into "no entry".
class DataError : public std::runtime_error {
  public:
    enum class Kind { missing_key, bad_value, wrong_type };
    DataError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }
    // "missing key", "bad value" or "wrong type".
    std::string_view kind_name() const;

  private:
    Kind m_kind;
};

inline constexpr std::string_view SOURCE_KIND_CLAUDE_JSONL = "claude_code_jsonl";

// The largest token count a log line may carry; a larger or a negative count makes the
// line's usage malformed. Real counts are below a million, and with counts this small no
// sum of them over any history can leave the 64-bit range.
inline constexpr std::int64_t MAX_TOKEN_COUNT = std::int64_t{1} << 40;

// The default kind and project of a record, shared by every record that keeps them.
const SharedText& claude_jsonl_kind();
const SharedText& unknown_project();

// Provenance of an entry, block, raw log line or limit event. The texts are shared: every
// entry read from one data directory carries the same source.
struct UsageSource {
    SharedText kind = claude_jsonl_kind();
    std::optional<SharedText> account;  // data directory text; nullopt is JSON null

    Json to_json() const;  // {"kind": ..., "account": ...}
    // Reads {"kind", "account"}; a missing or non-string value gives the default for that key.
    static UsageSource from_json(const Json& value);
    friend bool operator==(const UsageSource&, const UsageSource&) = default;
};

inline UsageSource default_source() {
    return UsageSource{};
}

struct UsageEntry {
    Instant timestamp;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    double cost_usd = 0.0;
    SharedText model;  // shared along runs of one model, as are project and source
    std::string message_id;
    std::string request_id;
    SharedText project = unknown_project();
    UsageSource source;
};

struct TokenCounts {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
    std::int64_t cache_read_tokens = 0;

    std::int64_t total_tokens() const {
        return utils::saturating_sum(
            {input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens});
    }
};

inline TokenCounts token_counts(const UsageEntry& entry) {
    return {entry.input_tokens, entry.output_tokens, entry.cache_creation_tokens,
            entry.cache_read_tokens};
}

struct BurnRate {
    double tokens_per_minute = 0.0;
    double cost_per_hour = 0.0;
};

struct UsageProjection {
    std::int64_t projected_total_tokens = 0;
    double projected_total_cost = 0.0;
    double remaining_minutes = 0.0;
};

// One model's sums inside a block; written with these snake-case keys everywhere.
struct ModelUsageStats {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    double cost_usd = 0.0;
    std::int64_t entries_count = 0;

    Json to_json() const;
};

// Model key -> stats, in first-seen order (the order JSON output keeps).
using ModelStatsList = std::vector<std::pair<std::string, ModelUsageStats>>;

// The kinds of usage-limit message found in the logs.
enum class LimitType { opus_limit, system_limit, general_limit };
std::string_view to_string(LimitType type);  // "opus_limit", "system_limit", "general_limit"

// A usage-limit message as a block keeps it.
struct LimitMessage {
    LimitType type = LimitType::general_limit;
    Instant timestamp;
    std::string content;
    std::optional<Instant> reset_time;
    // The log line's own "source" value, kept as it was written (any text, the empty one
    // included, or another value but null, false, zero or an empty list or object); nullopt
    // when the line has none.
    std::optional<Json> source;

    // {"type", "timestamp", "content", "reset_time"[, "source"]}; instants as ISO text.
    Json to_json() const;
    friend bool operator==(const LimitMessage&, const LimitMessage&) = default;
};

struct SessionBlock {
    std::string id;
    Instant start_time;
    Instant end_time;
    std::vector<UsageEntry> entries;
    TokenCounts token_counts;
    bool is_active = false;
    bool is_gap = false;
    std::optional<BurnRate> burn_rate;
    std::optional<Instant> actual_end_time;
    ModelStatsList per_model_stats;
    std::vector<std::string> models;
    std::int64_t sent_messages_count = 0;
    double cost_usd = 0.0;
    std::vector<LimitMessage> limit_messages;
    std::optional<UsageProjection> projection_data;
    std::optional<BurnRate> burn_rate_snapshot;
    UsageSource source;
    std::optional<Instant> usage_limit_reset_time;

    std::int64_t total_tokens() const { return token_counts.total_tokens(); }
    // Input plus output tokens: what a plan's token limit counts (cache tokens do not).
    std::int64_t input_output_tokens() const {
        return utils::saturating_add(token_counts.input_tokens, token_counts.output_tokens);
    }
    double total_cost() const { return cost_usd; }
    // Minutes from start to the last entry (or the end), never less than 1.0.
    double duration_minutes() const;
};

// Model-name rules shared by pricing, statistics, the aggregator and the display.
std::string normalize_model_name(std::string_view model);
bool is_anthropic_model(std::string_view model);
std::string get_model_display_name(std::string_view model);
bool is_claude_model(std::string_view model);
std::string get_model_generation(std::string_view model);

}  // namespace tallyhawk::core
