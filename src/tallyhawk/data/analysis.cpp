#include "tallyhawk/data/analysis.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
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

// What of the blocks depends on the time of the analysis: which are active, and their burn
// rates and projections.
void bring_to_time(std::vector<SessionBlock>& blocks, const Instant& now) {
    const core::BurnRateCalculator calculator;
    for (SessionBlock& block : blocks) {
        block.is_active = !block.is_gap && block.end_time > now;
        block.burn_rate_snapshot.reset();
        block.projection_data.reset();
        if (!block.is_active) {
            continue;
        }
        block.burn_rate_snapshot = calculator.calculate_burn_rate(block);
        if (block.burn_rate_snapshot) {
            block.projection_data = calculator.project_block_usage(block, now);
        }
    }
}

// ---- Limit messages ---------------------------------------------------------------------

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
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

bool falls_in(const LimitEvent& event, const SessionBlock& block) {
    if (event.timestamp < block.start_time || event.timestamp > block.end_time) {
        return false;
    }
    return !event.source || same_source(*event.source, block.source);
}

void attach_limits(std::span<SessionBlock> blocks, const std::vector<LimitEvent>& events) {
    for (SessionBlock& block : blocks) {
        const LimitEvent* latest_with_reset = nullptr;
        for (const LimitEvent& candidate : events) {
            if (!falls_in(candidate, block)) {
                continue;
            }
            block.limit_messages.push_back(static_cast<const core::LimitMessage&>(candidate));
            if (candidate.reset_time && (latest_with_reset == nullptr ||
                                         candidate.timestamp > latest_with_reset->timestamp)) {
                latest_with_reset = &candidate;
            }
        }
        if (latest_with_reset != nullptr) {
            block.usage_limit_reset_time = latest_with_reset->reset_time;
        }
    }
}

void attach_limits_afresh(std::span<SessionBlock> blocks, const std::vector<LimitEvent>& events) {
    for (SessionBlock& block : blocks) {
        block.limit_messages.clear();
        block.usage_limit_reset_time.reset();
    }
    attach_limits(blocks, events);
}

// ---- JSON form --------------------------------------------------------------------------

// An object with room for `keys` members. The members of an ordered object sit in a vector
// whose keys are const, so growing it copies every value already in it.
Json object_with_room(std::size_t keys) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(keys);
    return object;
}

Json iso_or_null(const std::optional<Instant>& time) {
    return time ? Json(utils::to_iso(*time)) : Json(nullptr);
}

Json entry_json(const UsageEntry& entry) {
    Json record = object_with_room(11);
    record["timestamp"] = utils::to_iso(entry.timestamp);
    record["inputTokens"] = entry.input_tokens;
    record["outputTokens"] = entry.output_tokens;
    record["cacheCreationTokens"] = entry.cache_creation_tokens;
    record["cacheReadInputTokens"] = entry.cache_read_tokens;
    record["costUSD"] = entry.cost_usd;
    record["model"] = entry.model;
    record["messageId"] = entry.message_id;
    record["requestId"] = entry.request_id;
    record["project"] = entry.project;
    record["source"] = entry.source.to_json();
    return record;
}

Json token_counts_json(const core::TokenCounts& counts) {
    return Json{{"inputTokens", counts.input_tokens},
                {"outputTokens", counts.output_tokens},
                {"cacheCreationInputTokens", counts.cache_creation_tokens},
                {"cacheReadInputTokens", counts.cache_read_tokens}};
}

Json per_model_json(const core::ModelStatsList& stats) {
    Json record = object_with_room(stats.size());
    for (const auto& [model, model_stats] : stats) {
        record[model] = model_stats.to_json();
    }
    return record;
}

Json entries_json(const std::vector<UsageEntry>& entries) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(entries.size());
    for (const UsageEntry& entry : entries) {
        list.push_back(entry_json(entry));
    }
    return list;
}

Json block_json(const SessionBlock& block) {
    Json record = object_with_room(20);
    record["id"] = block.id;
    record["isActive"] = block.is_active;
    record["isGap"] = block.is_gap;
    record["startTime"] = utils::to_iso(block.start_time);
    record["endTime"] = utils::to_iso(block.end_time);
    record["actualEndTime"] = iso_or_null(block.actual_end_time);
    record["tokenCounts"] = token_counts_json(block.token_counts);
    record["totalTokens"] = block.input_output_tokens();
    record["costUSD"] = block.cost_usd;
    record["models"] = block.models;
    record["perModelStats"] = per_model_json(block.per_model_stats);
    record["sentMessagesCount"] = block.sent_messages_count;
    record["durationMinutes"] = block.duration_minutes();
    record["usageLimitResetTime"] = iso_or_null(block.usage_limit_reset_time);
    record["source"] = block.source.to_json();
    record["entries"] = entries_json(block.entries);
    record["entries_count"] = block.entries.size();
    if (block.burn_rate_snapshot) {
        record["burnRate"] = Json{{"tokensPerMinute", block.burn_rate_snapshot->tokens_per_minute},
                                  {"costPerHour", block.burn_rate_snapshot->cost_per_hour}};
    }
    if (block.projection_data) {
        const core::UsageProjection& projection = *block.projection_data;
        record["projection"] =
            Json{{"totalTokens", projection.projected_total_tokens},
                 {"totalCost", projection.projected_total_cost},
                 {"remainingMinutes", static_cast<std::int64_t>(projection.remaining_minutes)}};
    }
    if (!block.limit_messages.empty()) {
        Json messages = Json::array();
        for (const core::LimitMessage& message : block.limit_messages) {
            messages.push_back(message.to_json());
        }
        record["limitMessages"] = std::move(messages);
    }
    return record;
}

Json metadata_json(const AnalysisMetadata& metadata) {
    Json meta = Json::object();
    meta["generated_at"] = utils::to_iso(metadata.generated_at);
    if (metadata.hours_analyzed) {
        meta["hours_analyzed"] = *metadata.hours_analyzed;
    } else {
        meta["hours_analyzed"] = "all";
    }
    meta["entries_processed"] = metadata.entries_processed;
    meta["blocks_created"] = metadata.blocks_created;
    meta["limits_detected"] = metadata.limits_detected;
    meta["load_time_seconds"] = metadata.load_time_seconds;
    meta["transform_time_seconds"] = metadata.transform_time_seconds;
    meta["cache_used"] = metadata.cache_used;
    meta["quick_start"] = metadata.quick_start;
    return meta;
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

// A read of the logs the analysis names, without a cut-off.
ReadOptions logs_read(const AnalyzeOptions& options) {
    ReadOptions read;
    read.data_path = options.data_path;
    read.filter_models = options.filter_models;
    read.now = options.now;
    read.home = options.home;
    read.usage_index = options.usage_index;
    return read;
}

// Every entry the logs still hold, de-duplicated over the whole history. The analysis reads a
// window, and a window's read may keep a later copy of a request whose first copy lies before
// its start: stored from the window, one request would become two records. This is the one
// place the warehouse reads the logs, so that an index of them serves it.
std::vector<UsageEntry> whole_history(const AnalyzeOptions& options) {
    return load_usage_entries(logs_read(options)).entries;
}

// What the window of the last whole-history upsert into a warehouse held, per warehouse and
// logs. A dashboard analyses every few seconds; while its window brings nothing new, the logs
// hold nothing the warehouse lacks, and the history need not be read again.
class WindowMemo {
  public:
    static WindowMemo& instance() {
        static WindowMemo memo;
        return memo;
    }
    bool same(const std::string& slot, std::size_t digest) {
        const std::lock_guard lock(m_mutex);
        const auto it = m_digests.find(slot);
        return it != m_digests.end() && it->second == digest;
    }
    void remember(const std::string& slot, std::size_t digest) {
        const std::lock_guard lock(m_mutex);
        m_digests[slot] = digest;
    }
    void forget(const std::string& slot) {
        const std::lock_guard lock(m_mutex);
        m_digests.erase(slot);
    }

  private:
    std::mutex m_mutex;
    std::map<std::string, std::size_t> m_digests;
};

std::size_t window_digest(const std::vector<UsageEntry>& entries) {
    std::size_t digest = entries.size();
    const auto mix = [&digest](std::size_t value) {
        digest ^= value + 0x9e3779b97f4a7c15ULL + (digest << 6) + (digest >> 2);
    };
    const std::hash<std::string_view> text;
    for (const UsageEntry& entry : entries) {
        mix(static_cast<std::size_t>(entry.timestamp.utc_us));
        mix(text(entry.message_id));
        mix(text(entry.request_id));
        mix(text(entry.project.str()));
        mix(text(entry.model.str()));
        mix(entry.source.account ? text(entry.source.account->str()) : 0);
        mix(static_cast<std::size_t>(entry.input_tokens + 3 * entry.output_tokens +
                                     5 * entry.cache_creation_tokens +
                                     7 * entry.cache_read_tokens));
        mix(std::hash<double>{}(entry.cost_usd));
    }
    return digest;
}

std::string window_slot(const AnalyzeOptions& options, const std::filesystem::path& path) {
    std::string slot = path.lexically_normal().string() + '\n' + options.filter_models;
    for (const std::string& data_path : options.data_path.value_or(std::vector<std::string>{})) {
        slot += '\n' + data_path;
    }
    return slot;
}

void write_warehouse(const AnalyzeOptions& options, const std::optional<int>& hours,
                     const std::vector<UsageEntry>& entries,
                     const std::optional<std::vector<Json>>& raw_lines,
                     const std::vector<LimitEvent>& events) {
    const std::filesystem::path home = options.home.value_or(utils::home_dir());
    const std::filesystem::path path = options.warehouse_file
                                           ? utils::expand_user(*options.warehouse_file, home)
                                           : default_warehouse_path(home);
    UsageWarehouse warehouse(path, options.warehouse_retention_days);
    // The warehouse keeps the whole history, not only the window this analysis looks at.
    if (hours && *hours != 0) {
        const std::string slot = window_slot(options, path);
        const std::size_t digest = window_digest(entries);
        auto& memo = WindowMemo::instance();
        if (memo.same(slot, digest)) {
            warehouse.upsert_entries({});  // still applies the retention as days pass
        } else {
            memo.forget(slot);
            warehouse.upsert_entries(whole_history(options));
            memo.remember(slot, digest);
        }
    } else {
        warehouse.upsert_entries(entries);
    }
    if (raw_lines && !events.empty()) {
        // The warehouse stores events in their JSON form.
        std::vector<Json> stored;
        stored.reserve(events.size());
        for (const LimitEvent& event : events) {
            stored.push_back(event.to_json());
        }
        warehouse.upsert_limit_events(stored);
    }
}

void add_totals(AnalysisResult& result) {
    double cost = 0.0;
    for (const SessionBlock& block : result.blocks) {
        result.total_tokens = utils::saturating_add(result.total_tokens, block.total_tokens());
        cost += block.cost_usd;
    }
    result.total_cost = cost;
}

// The options besides the window that what an analysis makes of its window depends on.
std::string memo_settings(const AnalyzeOptions& options) {
    return options.filter_models + '\n' + options.timezone.value_or("") + '\n' +
           (options.block_entries ? "entries" : "sums");
}

SessionAnalyzer analyzer_for(const AnalyzeOptions& options) {
    return SessionAnalyzer(5, options.timezone);
}

// The blocks, counts and limit messages of the window read. `memo` (when given) receives
// what a later analysis needs to follow this one.
void analyse_window(AnalysisResult& result, LoadResult& loaded, const AnalyzeOptions& options,
                    const Instant& now, AnalysisMemo* memo) {
    AnalysisMetadata& meta = result.metadata;
    const SessionAnalyzer analyzer = analyzer_for(options);
    if (memo != nullptr) {  // blocks with their entries are never followed
        memo->first_entries = options.block_entries ? std::vector<UsageEntry>{}
                                                    : analyzer.first_block_entries(loaded.entries);
    }
    meta.entries_processed = loaded.entries.size();
    result.entries_count = loaded.entries.size();
    // Without a warehouse write nothing else needs the entries: they move into the blocks.
    const BlockEntries kept = options.block_entries ? BlockEntries::kept : BlockEntries::dropped;
    result.blocks =
        options.write_warehouse
            ? analyzer.transform_to_blocks(std::vector<UsageEntry>(loaded.entries), now, kept)
            : analyzer.transform_to_blocks(std::move(loaded.entries), now, kept);
    meta.blocks_created = result.blocks.size();

    std::vector<LimitEvent> events;
    if (loaded.raw_lines && !loaded.raw_lines->empty()) {
        events = analyzer.detect_limits(*loaded.raw_lines);
    }
    meta.limits_detected = events.size();
    attach_limits(result.blocks, events);

    if (options.write_warehouse) {
        write_warehouse(options, meta.hours_analyzed, loaded.entries, loaded.raw_lines, events);
    }
    add_totals(result);
    if (memo != nullptr) {
        memo->events = std::move(events);
    }
}

// Makes the last analysis of `memo`, in place, what the held window gives now (see
// LoadResult::same_as_held): less the entries before `held_from`, with the entries read.
// False when that changes more than the first block and the last ones; the last analysis
// is then left half changed, to be built afresh.
bool follow_held(AnalysisMemo& memo, const LoadResult& loaded, const AnalyzeOptions& options) {
    AnalysisResult& result = memo.last;
    if (!loaded.held_from && loaded.entries.empty()) {
        return true;
    }
    // Entries within the first block's span go into it, later ones after the last block.
    const std::span<const UsageEntry> entries(loaded.entries);
    const std::size_t into_first =
        result.blocks.empty()
            ? 0
            : static_cast<std::size_t>(
                  std::partition_point(entries.begin(), entries.end(),
                                       [&](const UsageEntry& entry) {
                                           return entry.timestamp < result.blocks.front().end_time;
                                       }) -
                  entries.begin());
    // The first entries change in place: an analysis that cannot follow builds them afresh.
    const SessionAnalyzer analyzer = analyzer_for(options);
    const std::size_t held_first = memo.first_entries.size();
    if (!analyzer.change_first_block(result.blocks, memo.first_entries, loaded.held_from,
                                     entries.first(into_first))) {
        return false;
    }
    result.entries_count += memo.first_entries.size();
    result.entries_count -= held_first;
    const std::span<const UsageEntry> later = entries.subspan(into_first);
    const std::optional<std::size_t> changed =
        analyzer.add_after(result.blocks, memo.first_entries, later);
    if (!changed) {
        return false;
    }
    // Blocks that changed take the limit messages that fall in them afresh: the first two (a
    // gap after the first moves with its last entry) and those from `changed` on.
    const std::span<SessionBlock> blocks(result.blocks);
    attach_limits_afresh(blocks.first(std::min<std::size_t>(2, blocks.size())), memo.events);
    attach_limits_afresh(blocks.subspan(*changed), memo.events);
    result.entries_count += later.size();
    result.metadata.entries_processed = result.entries_count;
    result.metadata.blocks_created = result.blocks.size();
    result.total_tokens = 0;
    add_totals(result);
    return true;
}

}  // namespace

const SessionBlock* AnalysisResult::active_block() const {
    for (const SessionBlock& block : blocks) {
        if (block.is_active) {
            return &block;
        }
    }
    return nullptr;
}

Json to_json(const AnalysisResult& result) {
    Json out = object_with_room(5);
    Json blocks = Json::array();
    blocks.get_ref<Json::array_t&>().reserve(result.blocks.size());
    for (const SessionBlock& block : result.blocks) {
        blocks.push_back(block_json(block));
    }
    out["blocks"] = std::move(blocks);
    out["metadata"] = metadata_json(result.metadata);
    out["entries_count"] = result.entries_count;
    out["total_tokens"] = result.total_tokens;
    // An integer 0 without blocks, the summed dollars otherwise.
    out["total_cost"] = result.blocks.empty() ? Json(0) : Json(result.total_cost);
    return out;
}

AnalysisResult analyze_usage(const AnalyzeOptions& options) {
    logger().info("analyze_usage called with hours_back=" + hours_text(options.hours_back) +
                  ", use_cache=" + flag_text(options.use_cache) + ", quick_start=" +
                  flag_text(options.quick_start) + ", data_path=" + paths_text(options.data_path));
    const Instant now = now_or_clock(options);
    const std::optional<int> hours = effective_hours(options);
    const std::string settings = memo_settings(options);
    AnalysisMemo* memo = options.memo.get();

    const Stopwatch load_watch;
    ReadOptions read = logs_read(options);
    read.now = now;
    if (hours) {
        read.hours_back = *hours;
    }
    read.include_raw = true;
    read.progress = options.progress;
    // Only the blocks' entries and the warehouse show the ids.
    read.keep_ids = options.block_entries || options.write_warehouse;
    if (memo != nullptr) {
        read.memo = memo->read;
        // A warehouse write needs the window's entries every time.
        if (!options.write_warehouse && memo->settings == settings) {
            read.held_window = memo->window;
        }
        // Following changes the last analysis in place: until this analysis is made whole,
        // a later one must not follow it.
        memo->window.reset();
    }
    LoadResult loaded = load_usage_entries(read);
    bool followed = false;
    if (loaded.same_as_held) {
        followed = follow_held(*memo, loaded, options);
        if (!followed) {  // the whole window, then
            read.held_window.reset();
            loaded = load_usage_entries(read);
        }
    }
    const double load_seconds = load_watch.seconds();
    logger().info("Data loaded in " + seconds_text(load_seconds) + "s");

    const Stopwatch transform_watch;
    // A followed analysis is the memo's, changed in place: the caller gets the one copy.
    AnalysisResult fresh;
    AnalysisResult& made = followed ? memo->last : fresh;
    made.metadata.hours_analyzed = hours && *hours != 0 ? hours : std::nullopt;
    if (!followed) {
        analyse_window(made, loaded, options, now, memo);
    }
    bring_to_time(made.blocks, now);
    if (memo != nullptr) {
        memo->rebuilt = !followed;
        memo->window = loaded.window;
        memo->settings = settings;
        if (!followed) {
            memo->last = made;
        }
    }
    AnalysisResult result = followed ? memo->last : std::move(fresh);
    AnalysisMetadata& meta = result.metadata;
    meta.cache_used = options.use_cache;
    meta.quick_start = options.quick_start;
    meta.load_time_seconds = load_seconds;
    meta.transform_time_seconds = transform_watch.seconds();
    logger().info("Created " + std::to_string(result.blocks.size()) + " blocks in " +
                  seconds_text(meta.transform_time_seconds) + "s");
    meta.generated_at = now_or_clock(options).as_utc();
    logger().info("analyze_usage returning " + std::to_string(meta.blocks_created) + " blocks");
    return result;
}

}  // namespace tallyhawk::data
