#include "tallyhawk/data/analysis.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "tallyhawk/core/calculations.h"
#include "tallyhawk/data/analyzer.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::data {

namespace {

using core::SessionBlock;
using core::UsageEntry;
using utils::Instant;
using utils::Json;

const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.data.analysis");
    return instance;
}

Instant now_or_clock(const AnalyzeOptions& options) {
    return options.now ? *options.now : utils::now_utc();
}

// ---- Log texts --------------------------------------------------------------------------

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

std::string flag_text(bool value) {
    return value ? "True" : "False";
}

std::string hours_text(const std::optional<int>& hours) {
    return hours ? std::to_string(*hours) : "None";
}

std::string paths_text(const DataPaths& paths) {
    if (!paths) {
        return "None";
    }
    std::string text = "[";
    for (std::size_t i = 0; i < paths->size(); ++i) {
        text += (i == 0 ? "'" : ", '") + (*paths)[i] + "'";
    }
    return text + "]";
}

class Stopwatch {
  public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

  private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// ---- Burn rates -------------------------------------------------------------------------

void add_burn_rates(std::vector<SessionBlock>& blocks, const std::optional<Instant>& now) {
    const core::BurnRateCalculator calculator;
    for (SessionBlock& block : blocks) {
        if (!block.is_active) {
            continue;
        }
        block.burn_rate_snapshot = calculator.calculate_burn_rate(block);
        if (!block.burn_rate_snapshot) {
            continue;
        }
        const auto projection = calculator.project_block_usage(block, now);
        if (projection) {
            block.projection_data = Json{
                {"totalTokens", projection->projected_total_tokens},
                {"totalCost", projection->projected_total_cost},
                {"remainingMinutes", static_cast<std::int64_t>(projection->remaining_minutes)}};
        }
    }
}

// ---- Limit messages ---------------------------------------------------------------------

struct PlacedEvent {
    const LimitEvent* event;
    Instant time;
    std::optional<Instant> reset_time;
};

bool given(const Json* value) {
    return value != nullptr && !value->is_null() && !value->empty() &&
           !(value->is_string() && value->get_ref<const std::string&>().empty());
}

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::vector<PlacedEvent> place_events(const std::vector<LimitEvent>& events) {
    const utils::TimezoneHandler handler("UTC");
    std::vector<PlacedEvent> placed;
    placed.reserve(events.size());
    for (const LimitEvent& event : events) {
        const auto time = handler.parse_timestamp(event.at("timestamp").get<std::string>());
        if (!time) {
            continue;  // detect_limits only emits parsed times; nothing to place otherwise
        }
        std::optional<Instant> reset;
        if (const Json& text = event.at("reset_time"); text.is_string()) {
            reset = handler.parse_timestamp(text.get<std::string>());
        }
        placed.push_back({&event, *time, reset});
    }
    return placed;
}

bool same_source(const Json& event_source, const core::UsageSource& block_source) {
    if (!event_source.is_object()) {
        return false;
    }
    const Json* kind = member(event_source, "kind");
    const Json* account = member(event_source, "account");
    const Json block_account =
        block_source.account ? Json(block_source.account->str()) : Json(nullptr);
    return kind != nullptr && *kind == block_source.kind.str() &&
           (account != nullptr ? *account : Json(nullptr)) == block_account;
}

bool falls_in(const PlacedEvent& placed, const SessionBlock& block) {
    if (placed.time < block.start_time || placed.time > block.end_time) {
        return false;
    }
    const Json* source = member(*placed.event, "source");
    return !given(source) || same_source(*source, block.source);
}

Json limit_record(const LimitEvent& event) {
    Json record = Json::object();
    record["type"] = event.at("type");
    record["timestamp"] = event.at("timestamp");
    record["content"] = event.at("content");
    record["reset_time"] = event.at("reset_time");
    if (const Json* source = member(event, "source")) {
        record["source"] = *source;
    }
    return record;
}

void attach_limits(std::vector<SessionBlock>& blocks, const std::vector<LimitEvent>& events) {
    const std::vector<PlacedEvent> placed = place_events(events);
    for (SessionBlock& block : blocks) {
        const PlacedEvent* latest_with_reset = nullptr;
        for (const PlacedEvent& candidate : placed) {
            if (!falls_in(candidate, block)) {
                continue;
            }
            block.limit_messages.push_back(limit_record(*candidate.event));
            if (candidate.reset_time &&
                (latest_with_reset == nullptr || candidate.time > latest_with_reset->time)) {
                latest_with_reset = &candidate;
            }
        }
        if (latest_with_reset != nullptr) {
            block.usage_limit_reset_time = latest_with_reset->reset_time;
        }
    }
}

// ---- Records ----------------------------------------------------------------------------

// An object with room for `keys` members. The members of an ordered object sit in a vector
// whose keys are const, so growing it copies every value already in it: a record that
// grows after its entries went in would copy all of them.
Json object_with_room(std::size_t keys) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(keys);
    return object;
}

Json iso_or_null(const std::optional<Instant>& time) {
    return time ? Json(utils::to_iso(*time)) : Json(nullptr);
}

Json entry_record(UsageEntry&& entry) {
    Json record = object_with_room(11);
    record["timestamp"] = utils::to_iso(entry.timestamp);
    record["inputTokens"] = entry.input_tokens;
    record["outputTokens"] = entry.output_tokens;
    record["cacheCreationTokens"] = entry.cache_creation_tokens;
    record["cacheReadInputTokens"] = entry.cache_read_tokens;
    record["costUSD"] = entry.cost_usd;
    record["model"] = std::move(entry.model);
    record["messageId"] = std::move(entry.message_id);
    record["requestId"] = std::move(entry.request_id);
    record["project"] = std::move(entry.project);
    record["source"] = entry.source.to_json();
    return record;
}

Json token_counts_record(const core::TokenCounts& counts) {
    return Json{{"inputTokens", counts.input_tokens},
                {"outputTokens", counts.output_tokens},
                {"cacheCreationInputTokens", counts.cache_creation_tokens},
                {"cacheReadInputTokens", counts.cache_read_tokens}};
}

Json per_model_record(const core::ModelStatsList& stats) {
    Json record = object_with_room(stats.size());
    for (const auto& [model, model_stats] : stats) {
        record[model] = model_stats.to_json();
    }
    return record;
}

// Takes the entries by value so that their memory is free again for the next block's records.
Json entries_record(std::vector<UsageEntry> entries) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(entries.size());
    for (UsageEntry& entry : entries) {
        list.push_back(entry_record(std::move(entry)));
    }
    return list;
}

// Consumes the block: its entries move into the record.
Json block_record(SessionBlock&& block) {
    const std::size_t entry_count = block.entries.size();
    Json record = object_with_room(20);
    record["id"] = std::move(block.id);
    record["isActive"] = block.is_active;
    record["isGap"] = block.is_gap;
    record["startTime"] = utils::to_iso(block.start_time);
    record["endTime"] = utils::to_iso(block.end_time);
    record["actualEndTime"] = iso_or_null(block.actual_end_time);
    record["tokenCounts"] = token_counts_record(block.token_counts);
    record["totalTokens"] =
        utils::saturating_add(block.token_counts.input_tokens, block.token_counts.output_tokens);
    record["costUSD"] = block.cost_usd;
    record["models"] = std::move(block.models);
    record["perModelStats"] = per_model_record(block.per_model_stats);
    record["sentMessagesCount"] = block.sent_messages_count;
    record["durationMinutes"] = block.duration_minutes();
    record["usageLimitResetTime"] = iso_or_null(block.usage_limit_reset_time);
    record["source"] = block.source.to_json();
    record["entries"] = entries_record(std::move(block.entries));
    record["entries_count"] = entry_count;
    if (block.burn_rate_snapshot) {
        record["burnRate"] = Json{{"tokensPerMinute", block.burn_rate_snapshot->tokens_per_minute},
                                  {"costPerHour", block.burn_rate_snapshot->cost_per_hour}};
    }
    if (block.projection_data) {
        record["projection"] = std::move(*block.projection_data);
    }
    if (!block.limit_messages.empty()) {
        record["limitMessages"] = std::move(block.limit_messages);
    }
    return record;
}

// ---- Steps ------------------------------------------------------------------------------

std::optional<int> effective_hours(const AnalyzeOptions& options) {
    std::optional<int> hours = options.hours_back;
    if (!options.quick_start) {
        return hours;
    }
    if (!hours) {
        logger().info("Quick start mode: loading only last 24 hours");
        return 24;
    }
    logger().info("Quick start mode: loading last " + std::to_string(*hours) + " hours");
    return hours;
}

void write_warehouse(const AnalyzeOptions& options, const std::vector<UsageEntry>& entries,
                     const std::optional<std::vector<Json>>& raw_lines,
                     const std::vector<LimitEvent>& events) {
    const std::filesystem::path home = options.home.value_or(utils::home_dir());
    const std::filesystem::path path = options.warehouse_file
                                           ? utils::expand_user(*options.warehouse_file, home)
                                           : default_warehouse_path(home);
    UsageWarehouse warehouse(path, options.warehouse_retention_days);
    warehouse.upsert_entries(entries);
    if (raw_lines && !events.empty()) {
        warehouse.upsert_limit_events(events);
    }
}

struct Totals {
    std::int64_t tokens = 0;
    Json cost = 0;  // an integer 0 without blocks, the summed dollars otherwise
};

Totals totals_of(const std::vector<SessionBlock>& blocks) {
    Totals totals;
    if (blocks.empty()) {
        return totals;
    }
    double cost = 0.0;
    for (const SessionBlock& block : blocks) {
        totals.tokens = utils::saturating_add(totals.tokens, block.total_tokens());
        cost += block.cost_usd;
    }
    totals.cost = cost;
    return totals;
}

struct Measures {
    std::optional<int> hours;
    std::size_t entries = 0;
    std::size_t blocks = 0;
    std::size_t limits = 0;
    double load_seconds = 0.0;
    double transform_seconds = 0.0;
};

Json metadata(const AnalyzeOptions& options, const Measures& measures) {
    Json meta = Json::object();
    meta["generated_at"] = utils::to_iso(now_or_clock(options).as_utc());
    if (measures.hours && *measures.hours != 0) {
        meta["hours_analyzed"] = *measures.hours;
    } else {
        meta["hours_analyzed"] = "all";
    }
    meta["entries_processed"] = measures.entries;
    meta["blocks_created"] = measures.blocks;
    meta["limits_detected"] = measures.limits;
    meta["load_time_seconds"] = measures.load_seconds;
    meta["transform_time_seconds"] = measures.transform_seconds;
    meta["cache_used"] = options.use_cache;
    meta["quick_start"] = options.quick_start;
    return meta;
}

}  // namespace

Json analyze_usage(const AnalyzeOptions& options) {
    logger().info("analyze_usage called with hours_back=" + hours_text(options.hours_back) +
                  ", use_cache=" + flag_text(options.use_cache) + ", quick_start=" +
                  flag_text(options.quick_start) + ", data_path=" + paths_text(options.data_path));
    Measures measures;
    measures.hours = effective_hours(options);

    const Stopwatch load_watch;
    ReadOptions read;
    read.data_path = options.data_path;
    if (measures.hours) {
        read.hours_back = *measures.hours;
    }
    read.include_raw = true;
    read.filter_models = options.filter_models;
    read.now = options.now;
    read.home = options.home;
    read.progress = options.progress;
    read.usage_index = options.usage_index;
    LoadResult loaded = load_usage_entries(read);
    measures.load_seconds = load_watch.seconds();
    logger().info("Data loaded in " + seconds_text(measures.load_seconds) + "s");

    const Stopwatch transform_watch;
    const SessionAnalyzer analyzer(5, options.timezone);
    measures.entries = loaded.entries.size();
    // Without a warehouse write nothing else needs the entries: they move into the blocks.
    std::vector<SessionBlock> blocks =
        options.write_warehouse
            ? analyzer.transform_to_blocks(loaded.entries, options.now)
            : analyzer.transform_to_blocks(std::move(loaded.entries), options.now);
    measures.transform_seconds = transform_watch.seconds();
    measures.blocks = blocks.size();
    logger().info("Created " + std::to_string(blocks.size()) + " blocks in " +
                  seconds_text(measures.transform_seconds) + "s");

    add_burn_rates(blocks, options.now);

    std::vector<LimitEvent> events;
    if (loaded.raw_lines && !loaded.raw_lines->empty()) {
        events = analyzer.detect_limits(*loaded.raw_lines);
    }
    measures.limits = events.size();
    attach_limits(blocks, events);

    if (options.write_warehouse) {
        write_warehouse(options, loaded.entries, loaded.raw_lines, events);
    }

    const Totals totals = totals_of(blocks);
    Json result = object_with_room(5);
    result["blocks"] = Json::array();
    result["metadata"] = metadata(options, measures);
    result["entries_count"] = measures.entries;
    result["total_tokens"] = totals.tokens;
    result["total_cost"] = totals.cost;
    Json& records = result["blocks"];
    records.get_ref<Json::array_t&>().reserve(blocks.size());
    for (SessionBlock& block : blocks) {
        records.push_back(block_record(std::move(block)));
    }
    logger().info("analyze_usage returning " + std::to_string(measures.blocks) + " blocks");
    return result;
}

}  // namespace tallyhawk::data
