#include "tallyhawk/data/aggregator.h"

#include <date/date.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "tallyhawk/core/calculations.h"
#include "tallyhawk/data/analyzer.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::data {

using core::UsageEntry;
using utils::Instant;

namespace {

const utils::Logger LOG("tallyhawk.data.aggregator");

// "YYYY-MM-DD" (`with_day`) or "YYYY-MM" of the instant's own wall clock. Written digit by
// digit: a history view asks this of every entry, and a formatting stream per call costs
// more than the rest of the row.
std::string wall_date(const Instant& instant, bool with_day) {
    const auto day = std::chrono::floor<std::chrono::days>(instant.local());
    const date::local_days days{day.time_since_epoch()};
    const date::year_month_day date{days};
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        return date::format(with_day ? "%F" : "%Y-%m", days);
    }
    const auto month = static_cast<unsigned>(date.month());
    const auto day_of_month = static_cast<unsigned>(date.day());
    std::string text = with_day ? "0000-00-00" : "0000-00";
    text[0] = static_cast<char>('0' + year / 1000);
    text[1] = static_cast<char>('0' + year / 100 % 10);
    text[2] = static_cast<char>('0' + year / 10 % 10);
    text[3] = static_cast<char>('0' + year % 10);
    text[5] = static_cast<char>('0' + month / 10);
    text[6] = static_cast<char>('0' + month % 10);
    if (with_day) {
        text[8] = static_cast<char>('0' + day_of_month / 10);
        text[9] = static_cast<char>('0' + day_of_month % 10);
    }
    return text;
}

std::string model_key(const UsageEntry& entry) {
    return entry.model.empty() ? "unknown" : core::normalize_model_name(entry.model.str());
}

}  // namespace

void AggregatedStats::add(const UsageEntry& entry) {
    using utils::saturating_add;
    input_tokens = saturating_add(input_tokens, entry.input_tokens);
    output_tokens = saturating_add(output_tokens, entry.output_tokens);
    cache_creation_tokens = saturating_add(cache_creation_tokens, entry.cache_creation_tokens);
    cache_read_tokens = saturating_add(cache_read_tokens, entry.cache_read_tokens);
    cost += entry.cost_usd;
    ++count;
}

void AggregatedStats::add(const AggregatedStats& other) {
    using utils::saturating_add;
    input_tokens = saturating_add(input_tokens, other.input_tokens);
    output_tokens = saturating_add(output_tokens, other.output_tokens);
    cache_creation_tokens = saturating_add(cache_creation_tokens, other.cache_creation_tokens);
    cache_read_tokens = saturating_add(cache_read_tokens, other.cache_read_tokens);
    cost += other.cost;
    count = saturating_add(count, other.count);
}

std::int64_t AggregatedStats::total_tokens() const {
    return utils::saturating_sum(
        {input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens});
}

void AggregatedPeriod::add(const UsageEntry& entry) {
    add(entry, model_key(entry));
}

void AggregatedPeriod::add(const UsageEntry& entry, const std::string& model) {
    stats.add(entry);
    models_used.insert(model);
    auto it = std::find_if(model_breakdowns.begin(), model_breakdowns.end(),
                           [&](const auto& breakdown) { return breakdown.first == model; });
    if (it == model_breakdowns.end()) {
        it = model_breakdowns.insert(model_breakdowns.end(), {model, AggregatedStats{}});
    }
    it->second.add(entry);
}

UsageAggregator::UsageAggregator(DataPaths data_path, std::string aggregation_mode,
                                 std::string zone_name, std::optional<int> reset_hour,
                                 std::string filter_models)
    : m_data_path(std::move(data_path)),
      m_mode(std::move(aggregation_mode)),
      m_timezone(std::move(zone_name)),
      m_reset_hour(reset_hour),
      m_filter_models(std::move(filter_models)),
      m_handler(m_timezone.empty() || m_timezone == "auto" ? "UTC" : m_timezone) {}

std::string UsageAggregator::day_key(const Instant& timestamp) const {
    if (!m_reset_hour) {
        return wall_date(timestamp, true);
    }
    Instant local = timestamp;
    if (!m_timezone.empty() && m_timezone != "auto") {
        local = m_handler.convert_to_timezone(timestamp, m_timezone);
    }
    return wall_date(local - std::chrono::hours{*m_reset_hour}, true);
}

std::string month_key(const Instant& timestamp) {
    return wall_date(timestamp, false);
}

std::string week_key(std::string_view day, WeekStart start) {
    const auto number = [&](std::size_t at, std::size_t length) {
        return std::stoi(std::string(day.substr(at, length)));
    };
    date::sys_days days = date::year_month_day{date::year{number(0, 4)},
                                               date::month{static_cast<unsigned>(number(5, 2))},
                                               date::day{static_cast<unsigned>(number(8, 2))}};
    if (start == WeekStart::sunday) {
        days += date::days{1};  // Sunday joins the week of the Monday after it
    }
    // The ISO week's year is the year of its Thursday.
    const date::weekday weekday{days};
    const date::sys_days thursday = days - (weekday - date::Monday) + date::days{3};
    const date::year year = date::year_month_day{thursday}.year();
    const date::sys_days first_thursday =
        date::sys_days{year / date::January / 1} +
        (date::Thursday - date::weekday{year / date::January / 1});
    const auto week = (thursday - first_thursday).count() / 7 + 1;
    return date::format("%Y", year) + "-W" + (week < 10 ? "0" : "") + std::to_string(week);
}

std::vector<UsageEntry> UsageAggregator::load_entries() const {
    LOG.info("Starting aggregation in " + m_mode + " mode");
    ReadOptions read;
    read.data_path = m_data_path;
    read.filter_models = m_filter_models;
    read.progress = m_progress;
    read.usage_index = m_usage_index;
    read.keep_ids = false;  // no row shows them
    LoadResult loaded = load_usage_entries(read);
    if (loaded.entries.empty()) {
        LOG.warning("No usage entries found");
    }
    return std::move(loaded.entries);
}

std::string UsageAggregator::row_key(const UsageEntry& entry, const std::string& day,
                                     const RowQuery& query) const {
    if (query.view == "daily") {
        return day;
    }
    if (query.view == "weekly") {
        return week_key(day, query.week_start);
    }
    if (query.view == "monthly") {
        return month_key(entry.timestamp);
    }
    return std::string(entry.project.str());
}

std::vector<UsageRow> UsageAggregator::rows(const std::vector<UsageEntry>& entries,
                                            const RowQuery& query) const {
    if (query.view == "blocks") {
        return block_rows(entries, query);
    }
    if (query.view != "daily" && query.view != "weekly" && query.view != "monthly" &&
        query.view != "projects") {
        throw std::invalid_argument("Invalid view type: " + query.view);
    }
    std::map<std::string, AggregatedPeriod> periods;
    // The entries of a history repeat a few model names: each is normalised once.
    std::unordered_map<std::string_view, std::string> model_keys;
    for (const UsageEntry& entry : entries) {
        if (!query.filters.project_matches(entry.project.str())) {
            continue;
        }
        const std::string day = day_key(entry.timestamp);
        if (!query.filters.day_in_range(day)) {
            continue;
        }
        const std::string key = row_key(entry, day, query);
        auto [it, inserted] = periods.try_emplace(key);
        if (inserted) {
            it->second.period_key = key;
        }
        auto model = model_keys.find(entry.model.str());
        if (model == model_keys.end()) {
            model = model_keys.emplace(entry.model.str(), model_key(entry)).first;
        }
        it->second.add(entry, model->second);
    }
    std::vector<UsageRow> out;
    out.reserve(periods.size());
    for (auto& [key, period] : periods) {
        out.push_back(UsageRow{std::move(period), std::nullopt});
    }
    if (query.filters.descending) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

std::vector<UsageRow> UsageAggregator::block_rows(const std::vector<UsageEntry>& entries,
                                                  const RowQuery& query) const {
    std::vector<UsageEntry> kept;
    for (const UsageEntry& entry : entries) {
        if (query.filters.project_matches(entry.project.str())) {
            kept.push_back(entry);
        }
    }
    const SessionAnalyzer analyzer;
    const core::BurnRateCalculator calculator;
    std::vector<UsageRow> out;
    for (const core::SessionBlock& block :
         analyzer.transform_to_blocks(std::move(kept), query.now)) {
        if (!query.filters.day_in_range(day_key(block.start_time))) {
            continue;
        }
        BlockSpan span;
        span.start = block.start_time;
        span.end = block.end_time;
        span.is_active = block.is_active;
        span.is_gap = block.is_gap;
        UsageRow row{AggregatedPeriod{}, span};
        row.period.period_key = utils::to_iso(block.start_time);
        for (const UsageEntry& entry : block.entries) {
            row.period.add(entry);
        }
        if (block.is_active) {
            row.block->burn_rate = calculator.calculate_burn_rate(block);
            row.block->projection = calculator.project_block_usage(block, query.now);
        }
        out.push_back(std::move(row));
    }
    if (query.filters.descending) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

}  // namespace tallyhawk::data
