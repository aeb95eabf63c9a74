/*
 * Groups usage entries into history rows, keyed by day, ISO week, month or project, or built from
 * session blocks. One rows() overload walks plain entries into a std::map of AggregatedPeriod. The
 * other walks a compact UsageHistory whose entries point at shared texts: HistoryTexts caches each
 * text's project match and model number, and HistoryPeriods keeps periods and per-model breakdown
 * positions in parallel vectors. Both paths take the day from day_number, which applies the reset
 * hour in the configured zone. Rows come out in ascending key order and are reversed when the
 * filters ask for descending.
 */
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
    // The day is floored on the instant's local wall clock, not on UTC.
    const auto day = std::chrono::floor<std::chrono::days>(instant.local());
    const date::local_days days{day.time_since_epoch()};
    const date::year_month_day date{days};
    const int year = static_cast<int>(date.year());
    // A year outside 0..9999 does not fit the four fixed digits below, so date::format writes it
    // instead.
    if (year < 0 || year > 9999) {
        return date::format(with_day ? "%F" : "%Y-%m", days);
    }
    const auto month = static_cast<unsigned>(date.month());
    const auto day_of_month = static_cast<unsigned>(date.day());
    // The separators already sit at positions 4 and 7, so only the digit slots are overwritten;
    // for example 2024, month 3, day 7 gives "2024-03-07".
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

std::string model_key(std::string_view model) {
    // Every empty model name falls into one "unknown" key; two spellings that normalise to the
    // same name share one breakdown.
    return model.empty() ? "unknown" : core::normalize_model_name(model);
}

std::string model_key(const UsageEntry& entry) {
    return model_key(entry.model.str());
}

// Microseconds in one day, the unit of Instant::utc_us.
constexpr std::int64_t DAY_US = std::int64_t{86'400} * 1'000'000;

// C++ division truncates toward zero, so a negative remainder moves the quotient down by one. For
// example, -1 microsecond gives quotient 0 and remainder -1, hence day -1 (1969-12-31) instead of
// day 0. The divisor is expected to be positive.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return quotient - (value % divisor < 0 ? 1 : 0);
}

// The day of the instant's own wall clock, counted from 1970-01-01.
std::int64_t wall_day(const Instant& instant) {
    // The offset is added before dividing, so 23:30 UTC with offset +3600 lands on the next day.
    return floor_div(instant.utc_us + std::int64_t{instant.offset_s} * 1'000'000, DAY_US);
}

// "YYYY-MM-DD" (`with_day`) or "YYYY-MM" of a day number.
std::string day_text(std::int64_t day, bool with_day) {
    // A zero offset makes the instant's wall clock equal to UTC midnight of that day number, so
    // wall_date reads the day back unchanged.
    return wall_date(Instant{day * DAY_US, 0}, with_day);
}

// What the history rows need of each text of a history, worked out once per text.
class HistoryTexts {
  public:
    // Both caches hold one slot per history text, UNSET until first asked. The history and filters
    // are held by reference and must outlive this object.
    HistoryTexts(const UsageHistory& history, const UsageFilters& filters)
        : m_history(history),
          m_filters(filters),
          m_model(history.texts.size(), UNSET),
          m_project(history.texts.size(), UNSET) {}

    // A project text's match is computed once and stored as 1 or 0.
    bool project_matches(std::uint32_t text) {
        if (m_project[text] == UNSET) {
            m_project[text] = m_filters.project_matches(m_history.texts[text]) ? 1 : 0;
        }
        return m_project[text] == 1;
    }

    // The number of the entry's model key; model_name() gives its text.
    std::int32_t model(std::uint32_t text) {
        // A model number is its position in m_model_names. A new key takes the current size as its
        // number before it is appended; with names {a, b}, a new key c gets 2.
        if (m_model[text] == UNSET) {
            const std::string key = model_key(m_history.texts[text]);
            const auto found = std::find(m_model_names.begin(), m_model_names.end(), key);
            m_model[text] = static_cast<std::int32_t>(found - m_model_names.begin());
            if (found == m_model_names.end()) {
                m_model_names.push_back(key);
            }
        }
        return m_model[text];
    }
    const std::string& model_name(std::int32_t model) const { return m_model_names[model]; }
    std::size_t models() const { return m_model_names.size(); }

  private:
    static constexpr std::int32_t UNSET = -1;

    const UsageHistory& m_history;
    const UsageFilters& m_filters;
    std::vector<std::int32_t> m_model;
    std::vector<std::int32_t> m_project;
    std::vector<std::string> m_model_names;
};

// The periods of a history view by key, each with the position of its model breakdowns.
class HistoryPeriods {
  public:
    // The map gives each key the next free index, and a new period and an empty breakdown list are
    // appended together so both vectors keep the same row indices.
    std::size_t row(const std::string& key) {
        auto [it, inserted] = m_rows.try_emplace(key, m_periods.size());
        if (inserted) {
            m_periods.emplace_back();
            m_periods.back().period_key = key;
            m_breakdowns.emplace_back();
        }
        return it->second;
    }

    void add(std::size_t row, const core::TokenCounts& tokens, double cost, std::int32_t model,
             HistoryTexts& texts) {
        AggregatedPeriod& period = m_periods[row];
        std::vector<std::int32_t>& breakdowns = m_breakdowns[row];
        period.stats.add(tokens, cost);
        // The list grows lazily to the current model count with -1 for models not yet seen in this
        // period; since a model number is always below texts.models(), the resize covers it.
        if (breakdowns.size() <= static_cast<std::size_t>(model)) {
            breakdowns.resize(texts.models(), -1);
        }
        // On a model's first entry in this period its name joins models_used and a breakdown is
        // appended; its position is recorded so later entries go straight to it.
        if (breakdowns[model] < 0) {
            const std::string& name = texts.model_name(model);
            period.models_used.insert(name);
            breakdowns[model] = static_cast<std::int32_t>(period.model_breakdowns.size());
            period.model_breakdowns.emplace_back(name, AggregatedStats{});
        }
        period.model_breakdowns[breakdowns[model]].second.add(tokens, cost);
    }

    // The rows by key.
    std::vector<UsageRow> take() {
        std::vector<UsageRow> out;
        out.reserve(m_periods.size());
        // Walking the map yields rows in key order rather than creation order. The periods are
        // moved out, so take() is meant to be called once.
        for (const auto& [key, row] : m_rows) {
            out.push_back(UsageRow{std::move(m_periods[row]), std::nullopt});
        }
        return out;
    }

  private:
    std::map<std::string, std::size_t> m_rows;
    std::vector<AggregatedPeriod> m_periods;
    std::vector<std::vector<std::int32_t>> m_breakdowns;  // model number -> breakdown, or -1
};

}  // namespace

void AggregatedStats::add(const UsageEntry& entry) {
    add(core::token_counts(entry), entry.cost_usd);
}

// Token fields saturate instead of overflowing, the cost is a plain double sum, and each call
// counts one entry.
void AggregatedStats::add(const core::TokenCounts& tokens, double entry_cost) {
    using utils::saturating_add;
    input_tokens = saturating_add(input_tokens, tokens.input_tokens);
    output_tokens = saturating_add(output_tokens, tokens.output_tokens);
    cache_creation_tokens = saturating_add(cache_creation_tokens, tokens.cache_creation_tokens);
    cache_read_tokens = saturating_add(cache_read_tokens, tokens.cache_read_tokens);
    cost += entry_cost;
    ++count;
}

void AggregatedStats::add(const AggregatedStats& other) {
    using utils::saturating_add;
    input_tokens = saturating_add(input_tokens, other.input_tokens);
    output_tokens = saturating_add(output_tokens, other.output_tokens);
    cache_creation_tokens = saturating_add(cache_creation_tokens, other.cache_creation_tokens);
    cache_read_tokens = saturating_add(cache_read_tokens, other.cache_read_tokens);
    cost += other.cost;
    // When two stats merge, the counts also saturate.
    count = saturating_add(count, other.count);
}

std::int64_t AggregatedStats::total_tokens() const {
    return utils::saturating_sum(
        {input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens});
}

void AggregatedPeriod::add(const UsageEntry& entry) {
    add(entry, model_key(entry));
}

// Breakdowns are found by a linear search and stay in order of each model's first appearance.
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
    return day_text(day_number(timestamp), true);
}

// Without a reset hour the day is the entry's own wall-clock day. With one, the instant is first
// converted to the configured zone (left as is for empty or "auto") and then moved back by the
// reset hours; with reset_hour 5, 04:30 local counts toward the previous day.
std::int64_t UsageAggregator::day_number(const Instant& timestamp) const {
    if (!m_reset_hour) {
        return wall_day(timestamp);
    }
    Instant local = timestamp;
    if (!m_timezone.empty() && m_timezone != "auto") {
        local = m_handler.convert_to_timezone(timestamp, m_timezone);
    }
    return wall_day(local - std::chrono::hours{*m_reset_hour});
}

std::string month_key(const Instant& timestamp) {
    return wall_date(timestamp, false);
}

// `day` must be YYYY-MM-DD; a non-digit field makes std::stoi throw.
std::string week_key(std::string_view day, WeekStart start) {
    const auto number = [&](std::size_t at, std::size_t length) {
        return std::stoi(std::string(day.substr(at, length)));
    };
    date::sys_days days = date::year_month_day{date::year{number(0, 4)},
                                               date::month{static_cast<unsigned>(number(5, 2))},
                                               date::day{static_cast<unsigned>(number(8, 2))}};
    if (start == WeekStart::sunday) {
        // For example, Sunday 2024-01-07 becomes Monday 2024-01-08 and is labelled W02 rather than
        // W01, so a week runs from Sunday to Saturday.
        days += date::days{1};  // Sunday joins the week of the Monday after it
    }
    // The ISO week's year is the year of its Thursday.
    const date::weekday weekday{days};
    // weekday - Monday counts days since Monday (0..6); adding three reaches the Thursday of the
    // same week.
    const date::sys_days thursday = days - (weekday - date::Monday) + date::days{3};
    const date::year year = date::year_month_day{thursday}.year();
    // Weekday subtraction wraps into 0..6, so this is the year's first Thursday, which lies in
    // week 1.
    const date::sys_days first_thursday =
        date::sys_days{year / date::January / 1} +
        (date::Thursday - date::weekday{year / date::January / 1});
    // For example, Monday 2024-12-30 has Thursday 2025-01-02, the first Thursday of 2025, so it
    // gives "2025-W01".
    const auto week = (thursday - first_thursday).count() / 7 + 1;
    return date::format("%Y", year) + "-W" + (week < 10 ? "0" : "") + std::to_string(week);
}

// Both loaders share these read options, which are built from the aggregator's stored path, model
// filter, progress and index.
ReadOptions UsageAggregator::history_read() const {
    LOG.info("Starting aggregation in " + m_mode + " mode");
    ReadOptions read;
    read.data_path = m_data_path;
    read.filter_models = m_filter_models;
    read.progress = m_progress;
    read.usage_index = m_usage_index;
    read.keep_ids = false;  // no row shows them
    return read;
}

std::vector<UsageEntry> UsageAggregator::load_entries() const {
    LoadResult loaded = load_usage_entries(history_read());
    if (loaded.entries.empty()) {
        LOG.warning("No usage entries found");
    }
    return std::move(loaded.entries);
}

UsageHistory UsageAggregator::load_history() const {
    UsageHistory history = load_usage_history(history_read());
    if (history.entries.empty()) {
        LOG.warning("No usage entries found");
    }
    return history;
}

std::string UsageAggregator::row_key(const UsageEntry& entry, const std::string& day,
                                     const RowQuery& query) const {
    // Any view other than daily, weekly or monthly is keyed by the project text.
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
    // Blocks take their own path before the view names are checked.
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
        // The reset-shifted day is what the range filter tests and what daily and weekly keys use;
        // a monthly key comes from the entry's own wall clock.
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
    // The map already sorted the rows ascending by key, so descending is a plain reverse.
    if (query.filters.descending) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

std::vector<UsageRow> UsageAggregator::rows(const UsageHistory& history,
                                            const RowQuery& query) const {
    const std::string& view = query.view;
    if (view != "daily" && view != "weekly" && view != "monthly" && view != "projects") {
        throw std::invalid_argument("Invalid view type: " + view);
    }
    HistoryTexts texts(history, query.filters);
    HistoryPeriods periods;
    // Rows are found per day (or per project), not per entry: a history has few of either.
    // A day's value is its row, or FILTERED; for months and projects only whether it is in
    // the range.
    constexpr std::int64_t FILTERED = -1;
    std::unordered_map<std::int64_t, std::int64_t> days;
    std::unordered_map<std::int64_t, std::size_t> months;
    std::vector<std::int64_t> projects(history.texts.size(), FILTERED);
    // Consecutive entries on the same day reuse the last day's value without a hash lookup.
    std::optional<std::int64_t> last_day;
    std::int64_t last_value = FILTERED;
    for (const HistoryEntry& entry : history.entries) {
        if (!texts.project_matches(entry.project)) {
            continue;
        }
        const std::int64_t day = day_number(entry.timestamp());
        if (day != last_day) {
            auto [it, inserted] = days.try_emplace(day, FILTERED);
            if (inserted) {
                const std::string text = day_text(day, true);
                if (query.filters.day_in_range(text)) {
                    // Daily and weekly rows are fixed here; for monthly and projects a 0 only
                    // marks the day as in range, and the real row is chosen below.
                    it->second = view == "daily"    ? static_cast<std::int64_t>(periods.row(text))
                                 : view == "weekly" ? static_cast<std::int64_t>(periods.row(
                                                          week_key(text, query.week_start)))
                                                    : 0;
                }
            }
            last_day = day;
            last_value = it->second;
        }
        if (last_value == FILTERED) {
            continue;
        }
        std::size_t row = static_cast<std::size_t>(last_value);
        if (view == "monthly") {
            // As in the entry path, the month is taken from the entry's own wall-clock day, not
            // from the reset-shifted day.
            const std::int64_t own_day = wall_day(entry.timestamp());
            auto [it, inserted] = months.try_emplace(own_day, 0);
            if (inserted) {
                it->second = periods.row(day_text(own_day, false));
            }
            row = it->second;
        } else if (view == "projects") {
            // Indexed by text, FILTERED here means the project has no row yet.
            std::int64_t& project_row = projects[entry.project];
            if (project_row == FILTERED) {
                project_row = static_cast<std::int64_t>(periods.row(history.texts[entry.project]));
            }
            row = static_cast<std::size_t>(project_row);
        }
        periods.add(row, history.tokens(entry), entry.cost_usd, texts.model(entry.model), texts);
    }
    std::vector<UsageRow> out = periods.take();
    if (query.filters.descending) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

std::vector<UsageRow> UsageAggregator::block_rows(const std::vector<UsageEntry>& entries,
                                                  const RowQuery& query) const {
    // Project filtering happens before the blocks are formed, so blocks are built only from
    // matching entries; the day range is then checked on each block's start.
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
        // A block's key is the ISO text of its start time.
        row.period.period_key = utils::to_iso(block.start_time);
        for (const UsageEntry& entry : block.entries) {
            row.period.add(entry);
        }
        // Burn rate and projection are filled only for the active block; other blocks keep them
        // unset.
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
