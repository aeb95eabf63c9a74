/*
 * Renders usage history as terminal tables. Aggregator rows, or JSON period records converted by
 * rows_of_records and stats_of_totals, become a titled table with one row per period, figure
 * columns, an optional sparkline trend and per-model breakdown rows, then a totals row.
 * render_usage_view puts a summary panel first. It then tries the LAYOUTS steps from widest to
 * narrowest until a table's minimum width fits the console, and falls back to wrapped "key: value"
 * records when none fits. Notes on hidden columns and the active block follow. run_table_view
 * drives the whole path: load entries, query rows, print, optionally wait, and turn exceptions
 * into a logged and printed error.
 */
#include "tallyhawk/ui/table_views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <regex>

#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/output/usage_report.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::ui {

using terminal::Align;
using terminal::Cell;
using terminal::Column;
using utils::Json;

namespace {

const utils::Logger LOG("tallyhawk.ui.table_views");

// Truncates toward zero before grouping, so 1234.9 prints "1,234" and -1.5 prints "-1".
std::string truncated_grouped(double value) {
    return utils::format_int_grouped(static_cast<std::int64_t>(std::trunc(value)));
}

// A member that is missing, or that json_int64 cannot read, counts as 0, so partial records still
// sum.
std::int64_t count_of(const Json& row, const char* key) {
    return utils::json_int64(utils::json_member(row, key)).value_or(0);
}

// The period key written with the user's pattern; the raw key when it does not read as a date.
std::string period_text(const std::string& key, const std::optional<std::string>& pattern) {
    // Without a user pattern the key is shown as the aggregator wrote it.
    if (!pattern) {
        return key;
    }
    std::tm tm{};
    int year = 0, month = 0, day = 1;
    char tail = 0;
    // The trailing %c catches any character after the day, so a key with extra text reads four
    // fields and is rejected. A "YYYY-MM" key reads two fields and keeps day 1, so a month is
    // formatted as its first day.
    const int read = std::sscanf(key.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail);
    const bool is_day = read == 3 && key.size() == 10;
    const bool is_month = read == 2 && key.size() == 7;
    // The day is only checked against 1..31, not against the length of the month.
    if ((!is_day && !is_month) || month < 1 || month > 12 || day < 1 || day > 31) {
        return key;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // Only year, month, day and the unknown daylight-saving flag are set; strftime formats from
    // these fields as given, without normalising them.
    tm.tm_isdst = -1;
    char buffer[256];
    // strftime returns 0 when the text does not fit the 256 bytes. A non-empty pattern that yields
    // nothing falls back to the raw key, while an empty pattern yields an empty cell.
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern->c_str(), &tm);
    return length == 0 && !pattern->empty() ? key : std::string(buffer, length);
}

// 2^20 = 1,048,576 cells: wide enough that wrapping and rendering never narrow anything.
constexpr int NO_LIMIT = 1 << 20;  // "as wide as it likes" for natural-width rendering

// How a history view names itself and its period column.
struct ViewText {
    const char* title;
    const char* key_header;
    int key_width;
};

// Any other view name throws invalid_argument, so an unknown view fails in every builder that asks
// for its title or header.
ViewText view_text(std::string_view view) {
    if (view == "daily") {
        return {"Daily", "Date", 12};
    }
    if (view == "weekly") {
        return {"Weekly", "Week", 10};
    }
    if (view == "monthly") {
        return {"Monthly", "Month", 10};
    }
    if (view == "blocks") {
        return {"Blocks", "Block Start", 16};
    }
    if (view == "projects") {
        return {"Projects", "Project", 20};
    }
    throw std::invalid_argument("Invalid view type: " + std::string(view));
}

// The steps of narrowing, widest first.
struct Layout {
    bool short_names = false;
    bool cache_columns = true;
    bool io_columns = true;
};
// Tried in this order: full model names with all columns, short names, then cache columns dropped,
// then input and output dropped too. Total Tokens and Cost always stay.
constexpr Layout LAYOUTS[] = {
    {false, true, true}, {true, true, true}, {true, false, true}, {true, false, false}};

// The block's start on the user's clock.
std::string local_minute(const utils::Instant& instant, const std::string& zone) {
    // An empty or "auto" zone is read as UTC. Of the ISO text only the first 16 characters (date,
    // hour and minute) are kept, and the separator at position 10 becomes a space.
    const utils::TimezoneHandler handler(zone.empty() || zone == "auto" ? "UTC" : zone);
    return utils::to_iso(handler.convert_to_timezone(instant, handler.timezone_name()))
        .substr(0, 16)
        .replace(10, 1, " ");
}

std::string period_cell(const data::UsageRow& row, std::string_view view,
                        const TableViewOptions& options) {
    // Block rows show their start minute instead of a period key; an active block gets a second
    // line "active" inside the same cell.
    if (row.block) {
        return local_minute(row.block->start, options.timezone) +
               (row.block->is_active ? "\nactive" : "");
    }
    // Only daily and monthly keys go through the user's date pattern; week and project keys are
    // shown raw.
    if (view == "daily" || view == "monthly") {
        return period_text(row.period.period_key, options.date_format);
    }
    return row.period.period_key;
}

std::vector<std::string> model_names(const data::UsageRow& row, bool short_names) {
    std::vector<std::string> names;
    for (const std::string& model : row.period.models_used) {
        names.push_back(short_names ? short_model_name(model) : model);
    }
    return names;
}

// A gap block shows "gap" whatever models it lists. One model is shown bare, two or three get a
// bullet each, and more than three show the first two and a count: five models give two bullets
// and "...and 3 more".
std::string models_cell(const std::vector<std::string>& models, bool is_gap) {
    if (is_gap) {
        return "gap";
    }
    if (models.empty()) {
        return "No models";
    }
    if (models.size() == 1) {
        return models.front();
    }
    std::string cell;
    const std::size_t shown = models.size() <= 3 ? models.size() : 2;
    for (std::size_t i = 0; i < shown; ++i) {
        cell += (i ? "\n• " : "• ") + models[i];
    }
    if (models.size() > 3) {
        cell += "\n• ...and " + std::to_string(models.size() - 2) + " more";
    }
    return cell;
}

std::string tokens_text(std::int64_t value, const TableViewOptions& options) {
    const double number = static_cast<double>(value);
    // The same choice applies to every token figure, totals and breakdowns included.
    return options.abbreviate_tokens ? format_number_abbreviated(number) : format_number(number);
}

// The figure columns a layout shows: header and value, in table order.
std::vector<std::pair<const char*, std::string>> figures(const data::AggregatedStats& stats,
                                                         const Layout& layout,
                                                         const TableViewOptions& options) {
    // Headers and values come from one place, so the column headers built by add_columns and each
    // row's cells cannot fall out of order.
    std::vector<std::pair<const char*, std::string>> out;
    if (layout.io_columns) {
        out.emplace_back("Input", tokens_text(stats.input_tokens, options));
        out.emplace_back("Output", tokens_text(stats.output_tokens, options));
    }
    if (layout.cache_columns) {
        out.emplace_back("Cache Create", tokens_text(stats.cache_creation_tokens, options));
        out.emplace_back("Cache Read", tokens_text(stats.cache_read_tokens, options));
    }
    out.emplace_back("Total Tokens", tokens_text(stats.total_tokens(), options));
    out.emplace_back("Cost (USD)", format_currency(stats.cost));
    return out;
}

void add_columns(terminal::Table& table, std::string_view view, const Layout& layout,
                 const TableViewOptions& options) {
    const ViewText text = view_text(view);
    Column key(text.key_header, text.key_width, Align::left, "cyan");
    Column models("Models", 20, Align::left, "white");
    key.no_wrap = models.no_wrap = true;
    table.add_column(std::move(key)).add_column(std::move(models));
    // Called with empty stats only to read the headers and their order for this layout.
    for (const auto& [header, value] : figures({}, layout, options)) {
        const std::string_view name(header);
        // Total Tokens is yellow, Cost green, every other figure white; the totals row repeats the
        // yellow and green.
        const char* style = name == "Total Tokens" ? "yellow"
                            : name == "Cost (USD)" ? "green"
                                                   : "white";
        // Cost columns get 10 cells, token columns 12.
        Column column(header, name == "Cost (USD)" ? 10 : 12, Align::right, style);
        column.no_wrap = true;
        table.add_column(std::move(column));
    }
    if (options.sparklines) {
        Column trend("Trend", 12, Align::right, "yellow");
        trend.no_wrap = true;
        table.add_column(std::move(trend));
    }
}

constexpr std::size_t TREND_POINTS = 12;

// The running totals up to this row; only the last points, so that the cell stays as wide
// as its column.
std::string trend_cell(const std::vector<double>& running) {
    // Keeps the last TREND_POINTS values, matching the Trend column's 12 cells: with 15 values,
    // from is 3 and the last 12 are drawn.
    const std::size_t from = running.size() > TREND_POINTS ? running.size() - TREND_POINTS : 0;
    return render_sparkline(
        std::vector<double>(running.begin() + static_cast<long>(from), running.end()));
}

void add_breakdown(terminal::Table& table, const data::UsageRow& row, const Layout& layout,
                   const TableViewOptions& options) {
    // A copy is sorted by model name, so breakdown rows are alphabetical while the row's own order
    // is left as is.
    auto models = row.period.model_breakdowns;
    std::sort(models.begin(), models.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [model, stats] : models) {
        // The period cell stays empty and the model name is dimmed under "└ "; only the figure
        // columns follow.
        std::vector<Cell> cells{
            Cell(), Cell::literal_text(
                        "└ " + (layout.short_names ? short_model_name(model) : model), "dim")};
        for (auto& [header, value] : figures(stats, layout, options)) {
            cells.emplace_back(std::move(value), "dim");
        }
        table.add_row(std::move(cells));
    }
}

terminal::Table build_table(const std::vector<data::UsageRow>& rows,
                            const data::AggregatedStats& totals, std::string_view view,
                            const TableViewOptions& options, const Layout& layout) {
    terminal::TableOptions table_options;
    table_options.title = std::string("Claude Code Token Usage Report - ") + view_text(view).title +
                          " (" + utils::canonical_zone_name(options.timezone) + ")";
    table_options.title_style = "bold cyan";
    table_options.header_style = "bold";
    table_options.border_style = "bright_blue";
    table_options.show_lines = true;
    table_options.expand = true;
    table_options.keep_words = true;
    terminal::Table table(table_options);
    add_columns(table, view, layout, options);

    // Holds each row's own total so far, not cumulative sums. Each trend cell rescales that window
    // to its own minimum and maximum, so its last mark shows where this row sits among up to 12
    // rows.
    std::vector<double> running_totals;
    for (const data::UsageRow& row : rows) {
        std::vector<Cell> cells;
        cells.push_back(Cell::literal_text(period_cell(row, view, options)));
        cells.push_back(Cell::literal_text(
            models_cell(model_names(row, layout.short_names), row.block && row.block->is_gap)));
        for (auto& [header, value] : figures(row.period.stats, layout, options)) {
            cells.emplace_back(std::move(value));
        }
        if (options.sparklines) {
            running_totals.push_back(static_cast<double>(row.period.stats.total_tokens()));
            cells.emplace_back(trend_cell(running_totals));
        }
        table.add_row(std::move(cells));
        if (options.breakdown) {
            add_breakdown(table, row, layout, options);
        }
    }

    // An empty row separates the totals from the period rows.
    table.add_row({});
    std::vector<Cell> total_row{Cell("Total", "yellow"), Cell()};
    for (auto& [header, value] : figures(totals, layout, options)) {
        total_row.emplace_back(std::move(value),
                               std::string_view(header) == "Cost (USD)" ? "green" : "yellow");
    }
    table.add_row(std::move(total_row));
    return table;
}

// The note under a narrowed table, or none.
std::optional<std::string> narrowing_note(const Layout& layout) {
    // A layout without input/output columns also lacks cache columns, so this case is checked
    // first to name both.
    if (!layout.io_columns) {
        return "Input, output and cache columns hidden to fit; Total Tokens includes them.";
    }
    if (!layout.cache_columns) {
        return "Cache columns hidden to fit; Total Tokens includes them.";
    }
    return std::nullopt;
}

// Only the first active block carrying a burn rate is described; any later ones are skipped.
std::optional<std::string> active_block_note(const std::vector<data::UsageRow>& rows) {
    for (const data::UsageRow& row : rows) {
        if (!row.block || !row.block->is_active || !row.block->burn_rate) {
            continue;
        }
        std::string note =
            "Active block: " + format_number(row.block->burn_rate->tokens_per_minute) +
            " tokens/min, " + format_currency(row.block->burn_rate->cost_per_hour) + "/hour";
        if (row.block->projection) {
            note +=
                "; projected " +
                format_number(static_cast<double>(row.block->projection->projected_total_tokens)) +
                " tokens, " + format_currency(row.block->projection->projected_total_cost) +
                " by the block's end";
        }
        return note + ".";
    }
    return std::nullopt;
}

// Lines broken at spaces to `width` cells (unbroken without a width).
void add_wrapped(terminal::Lines& out, const terminal::StyledLine& line, std::optional<int> width) {
    // Without a width NO_LIMIT is passed, which leaves the line in one piece.
    for (auto& piece : line.wrapped(width.value_or(NO_LIMIT))) {
        out.push_back(std::move(piece));
    }
}

terminal::Style style_of(const terminal::StyleSheet& sheet, std::string_view name) {
    // A style the sheet cannot resolve falls back to the default style instead of failing.
    return sheet.resolve(name).value_or(terminal::Style{});
}

// One "key: value" line per figure and row, for widths too narrow for any table.
terminal::Lines record_lines(const std::vector<data::UsageRow>& rows,
                             const data::AggregatedStats& totals, std::string_view view,
                             const TableViewOptions& options, const terminal::StyleSheet& sheet,
                             int width) {
    // The record form always shows every figure, with short model names, since wrapped lines have
    // room for all of them.
    const Layout all{true, true, true};
    terminal::Lines out;
    auto add = [&](std::string_view key, const std::string& value, std::string_view style = {}) {
        terminal::StyledLine line(std::string(key) + ":", style_of(sheet, style));
        line.append(" " + value);
        add_wrapped(out, line, width);
    };
    add_wrapped(out,
                terminal::StyledLine(std::string("Claude Code Token Usage Report - ") +
                                         view_text(view).title + " (" + options.timezone + ")",
                                     style_of(sheet, "bold cyan")),
                width);
    for (const data::UsageRow& row : rows) {
        out.emplace_back();
        std::string period = period_cell(row, view, options);
        // The "\nactive" marker of an active block becomes " active" on the single line.
        std::replace(period.begin(), period.end(), '\n', ' ');
        add(view_text(view).key_header, period, "cyan");
        std::string models;
        for (const std::string& name : model_names(row, true)) {
            models += (models.empty() ? "" : ", ") + name;
        }
        const bool is_gap = row.block && row.block->is_gap;
        add("Models", is_gap ? "gap" : models.empty() ? "No models" : models);
        for (const auto& [header, value] : figures(row.period.stats, all, options)) {
            add(header, value);
        }
        if (options.breakdown) {
            // Unlike add_breakdown, breakdowns here keep the row's own order and give only total
            // tokens and cost.
            for (const auto& [model, stats] : row.period.model_breakdowns) {
                add("└ " + short_model_name(model),
                    tokens_text(stats.total_tokens(), options) + " tokens, " +
                        format_currency(stats.cost),
                    "dim");
            }
        }
    }
    out.emplace_back();
    // The "Total" heading is added as one line without wrapping.
    out.emplace_back("Total", style_of(sheet, "yellow"));
    for (const auto& [header, value] : figures(totals, all, options)) {
        add(header, value);
    }
    return out;
}

std::string summary_period(const std::vector<data::UsageRow>& rows, std::string_view view,
                           const TableViewOptions& options) {
    // Projects are counted rather than spanned. Other views need at least one row
    // (render_usage_view checks this), and block rows must carry a block.
    if (view == "projects") {
        return std::to_string(rows.size()) + (rows.size() == 1 ? " project" : " projects");
    }
    // Keys are compared as strings, which puts zero-padded date keys in date order whatever order
    // the rows come in.
    const auto [first, last] = std::minmax_element(
        rows.begin(), rows.end(),
        [](const auto& a, const auto& b) { return a.period.period_key < b.period.period_key; });
    if (view == "blocks") {
        return local_minute(first->block->start, options.timezone) + " to " +
               local_minute(last->block->start, options.timezone);
    }
    return first->period.period_key + " to " + last->period.period_key;
}

terminal::Panel summary_panel(const std::string& title, const std::string& period,
                              std::int64_t tokens, double cost, std::int64_t entries) {
    std::vector<std::string> lines = {
        "📊 " + title + " Usage Summary - " + period,
        "",
        "Total Tokens: " + format_number(static_cast<double>(tokens)),
        "Total Cost: " + format_currency(cost),
        "Entries: " + format_number(static_cast<double>(entries)),
    };
    terminal::PanelOptions options;
    options.title = "Summary";
    options.border_style = "bright_blue";
    options.style = "white";
    options.padding_vertical = 1;
    options.padding_horizontal = 2;
    options.align = Align::center;
    options.expand = false;
    return terminal::Panel(std::move(lines), options);
}

// A period record (the aggregator's record form) as a row.
data::UsageRow row_of_record(const Json& record, const char* key_name) {
    data::UsageRow row;
    // A missing key gives an empty period key; the figures default to 0 through count_of.
    row.period.period_key = record.value(key_name, "");
    row.period.stats.input_tokens = count_of(record, "input_tokens");
    row.period.stats.output_tokens = count_of(record, "output_tokens");
    row.period.stats.cache_creation_tokens = count_of(record, "cache_creation_tokens");
    row.period.stats.cache_read_tokens = count_of(record, "cache_read_tokens");
    const auto cost = record.find("total_cost");
    // A cost that is absent or not a number counts as 0.
    row.period.stats.cost = cost != record.end() && cost->is_number() ? cost->get<double>() : 0.0;
    row.period.stats.count = count_of(record, "entries_count");
    if (const auto it = record.find("models_used"); it != record.end() && it->is_array()) {
        for (const Json& model : *it) {
            // Non-string model entries are kept as their JSON text rather than dropped.
            row.period.models_used.insert(model.is_string() ? model.get<std::string>()
                                                            : utils::write_json(model));
        }
    }
    return row;
}

std::vector<data::UsageRow> rows_of_records(const std::vector<Json>& records, bool daily) {
    std::vector<data::UsageRow> rows;
    for (const Json& record : records) {
        // Daily records carry their period under "date", all others under "month".
        rows.push_back(row_of_record(record, daily ? "date" : "month"));
    }
    return rows;
}

data::AggregatedStats stats_of_totals(const Json& totals) {
    data::AggregatedStats stats;
    stats.input_tokens = count_of(totals, "input_tokens");
    stats.output_tokens = count_of(totals, "output_tokens");
    stats.cache_creation_tokens = count_of(totals, "cache_creation_tokens");
    stats.cache_read_tokens = count_of(totals, "cache_read_tokens");
    stats.cost = totals.value("total_cost", 0.0);
    stats.count = count_of(totals, "entries_count");
    return stats;
}

}  // namespace

std::string format_number(double value, int decimals) {
    // Only a positive decimals count keeps fractions; 0 or less truncates.
    if (decimals > 0) {
        return utils::format_fixed_grouped(value, decimals);
    }
    return truncated_grouped(value);
}

// Example: 2,000,000 scales to "2.0", the trailing zero and then the dot are stripped, giving
// "2M". 1,500 gives "1.5k" and -2,500 gives "-2.5k". Below 1,000 the value is truncated and
// grouped.
std::string format_number_abbreviated(double value) {
    const std::string sign = value < 0 ? "-" : "";
    const double magnitude = std::fabs(value);
    static constexpr std::pair<double, const char*> THRESHOLDS[] = {
        {1e9, "B"}, {1e6, "M"}, {1e3, "k"}};
    for (const auto& [threshold, suffix] : THRESHOLDS) {
        if (magnitude >= threshold) {
            std::string text = utils::format_fixed(magnitude / threshold, 1);
            text.erase(text.find_last_not_of('0') + 1);
            if (text.back() == '.') {
                text.pop_back();
            }
            return sign + text + suffix;
        }
    }
    return truncated_grouped(value);
}

std::string format_currency(double amount, std::string_view currency) {
    // Example: -3.456 rounds to -3.46 and prints "$-3.46". Other currencies put the code after the
    // number, as in "12.50 EUR".
    double rounded = utils::round_to(amount, 2);
    if (rounded == 0.0) {
        rounded = 0.0;  // no "$-0.00" for amounts that round to zero
    }
    if (currency == "USD") {
        return rounded >= 0 ? "$" + utils::format_fixed_grouped(rounded, 2)
                            : "$-" + utils::format_fixed_grouped(-rounded, 2);
    }
    return utils::format_fixed_grouped(rounded, 2) + " " + std::string(currency);
}

std::string render_sparkline(const std::vector<double>& values) {
    static constexpr const char* LEVELS[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    // An empty series draws nothing. When all values are equal, every mark is the lowest level.
    if (values.empty()) {
        return "";
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::string line;
    for (const double value : values) {
        // The value's share of the range is scaled to 0..7 and truncated: for 0, 5 and 10 the
        // levels are 0, 3 and 7, giving "▁▄█".
        const int level = *high == *low ? 0 : static_cast<int>((value - *low) / (*high - *low) * 7);
        line += LEVELS[std::clamp(level, 0, 7)];
    }
    return line;
}

// The records are read as daily ones only to reuse the converter; the key name does not affect the
// sums that output::totals_of returns.
Json table_totals(const std::vector<Json>& rows) {
    Json totals = Json::object();
    output::add_figures_to(totals, output::totals_of(rows_of_records(rows, true)).stats);
    return totals;
}

std::string short_model_name(std::string_view model) {
    // Both patterns must match the whole name. An optional "claude-" prefix and any dash-led
    // suffix are accepted, and both yield family-major[-minor]: "claude-haiku-9-x" becomes
    // "haiku-9". Names matching neither are returned unchanged.
    static const std::regex FAMILY_FIRST(
        "(?:claude-)?(opus|sonnet|haiku)-(\\d{1,2})(?:-(\\d{1,2}))?(?:-.*)?");
    static const std::regex VERSION_FIRST(
        "(?:claude-)?(\\d{1,2})(?:-(\\d{1,2}))?-(opus|sonnet|haiku)(?:-.*)?");
    std::cmatch match;
    const char* begin = model.data();
    const char* end = model.data() + model.size();
    if (std::regex_match(begin, end, match, FAMILY_FIRST)) {
        return match[1].str() + "-" + match[2].str() +
               (match[3].matched ? "-" + match[3].str() : "");
    }
    if (std::regex_match(begin, end, match, VERSION_FIRST)) {
        return match[3].str() + "-" + match[1].str() +
               (match[2].matched ? "-" + match[2].str() : "");
    }
    return std::string(model);
}

terminal::Lines render_usage_view(const std::vector<data::UsageRow>& rows, std::string_view view,
                                  const TableViewOptions& options,
                                  const terminal::StyleSheet& sheet, std::optional<int> width) {
    // Totals are summed from the rows themselves; the summary panel appears only when there are
    // rows, since summary_period needs at least one.
    const data::AggregatedStats totals = output::totals_of(rows).stats;
    terminal::Lines out;
    if (!rows.empty()) {
        out = summary_panel(view_text(view).title, summary_period(rows, view, options),
                            totals.total_tokens(), totals.cost, totals.count)
                  .render(sheet, width.value_or(NO_LIMIT));
        out.emplace_back();
    }
    // Appends the rendered table, then the narrowing note and the active-block note, each wrapped
    // to the console width.
    const auto finish = [&](const terminal::Table& table, const Layout& layout, int table_width) {
        for (auto& line : table.render(sheet, table_width)) {
            out.push_back(std::move(line));
        }
        for (const auto& note : {narrowing_note(layout), active_block_note(rows)}) {
            if (note) {
                add_wrapped(out, terminal::StyledLine(*note, style_of(sheet, "dim")), width);
            }
        }
        return out;
    };
    // Without a width the widest layout is drawn at its natural width and never narrowed.
    if (!width) {
        const terminal::Table table = build_table(rows, totals, view, options, LAYOUTS[0]);
        return finish(table, LAYOUTS[0], table.natural_width(sheet));
    }
    // The first layout whose minimum width fits is rendered at the full console width, since the
    // table expands.
    for (const Layout& layout : LAYOUTS) {
        const terminal::Table table = build_table(rows, totals, view, options, layout);
        if (table.minimum_width(sheet) <= *width) {
            return finish(table, layout, *width);
        }
    }
    // No layout fits, so every figure goes into record lines; no narrowing note is needed, but the
    // active-block note still follows.
    for (auto& line : record_lines(rows, totals, view, options, sheet, *width)) {
        out.push_back(std::move(line));
    }
    if (const auto note = active_block_note(rows)) {
        add_wrapped(out, terminal::StyledLine(*note, style_of(sheet, "dim")), width);
    }
    return out;
}

data::UsageFilters filters_of(const core::RunArgs& args) {
    data::UsageFilters filters;
    filters.since = args.since;
    filters.until = args.until;
    filters.project = args.project;
    // Only "desc" sorts descending; any other value keeps ascending order.
    filters.descending = args.order == "desc";
    return filters;
}

data::RowQuery row_query_of(const core::RunArgs& args, std::string_view view) {
    data::RowQuery query;
    query.view = std::string(view);
    query.filters = filters_of(args);
    // Only "sunday" starts weeks on Sunday; any other value starts them on Monday.
    query.week_start =
        args.start_of_week == "sunday" ? data::WeekStart::sunday : data::WeekStart::monday;
    return query;
}

TableViewOptions table_options_of(const core::RunArgs& args) {
    TableViewOptions options;
    options.timezone = args.timezone;
    options.date_format = args.date_format;
    options.abbreviate_tokens = args.abbreviate_tokens;
    options.sparklines = args.sparklines;
    options.breakdown = args.breakdown;
    return options;
}

// These JSON paths always use the widest layout and take no console width.
terminal::Table TableViewsController::create_daily_table(const std::vector<Json>& rows,
                                                         const Json& totals,
                                                         const TableViewOptions& options) const {
    return build_table(rows_of_records(rows, true), stats_of_totals(totals), "daily", options,
                       LAYOUTS[0]);
}

terminal::Table TableViewsController::create_monthly_table(const std::vector<Json>& rows,
                                                           const Json& totals,
                                                           const TableViewOptions& options) const {
    return build_table(rows_of_records(rows, false), stats_of_totals(totals), "monthly", options,
                       LAYOUTS[0]);
}

terminal::Table TableViewsController::create_aggregate_table(
    const std::vector<Json>& rows, const Json& totals, std::string_view view,
    const TableViewOptions& options) const {
    if (view == "daily") {
        return create_daily_table(rows, totals, options);
    }
    if (view == "monthly") {
        return create_monthly_table(rows, totals, options);
    }
    // Other views throw here even though build_table itself supports weekly, blocks and projects.
    throw std::invalid_argument("Invalid view type: " + std::string(view));
}

terminal::Panel TableViewsController::create_summary_panel(std::string_view view,
                                                           const Json& totals,
                                                           std::string_view period) const {
    // Any view other than "daily" is titled "Monthly". Total tokens are read from the JSON totals
    // as given, not summed from their parts.
    return summary_panel(view == "daily" ? "Daily" : "Monthly", std::string(period),
                         count_of(totals, "total_tokens"), totals.value("total_cost", 0.0),
                         count_of(totals, "entries_count"));
}

void TableViewsController::display_aggregated_view(const std::vector<Json>& rows,
                                                   std::string_view view,
                                                   const TableViewOptions& options,
                                                   std::string_view /*plan*/,
                                                   std::int64_t /*token_limit*/,
                                                   const terminal::Console* console) const {
    // An explicit console takes precedence over the member one. Both checks throw before anything
    // is printed; plan and token limit are not used.
    const terminal::Console* target = console != nullptr ? console : m_console;
    if (target == nullptr || rows.empty()) {
        throw std::invalid_argument("display_aggregated_view needs a console and at least one row");
    }
    if (view != "daily" && view != "monthly") {
        throw std::invalid_argument("Invalid view type: " + std::string(view));
    }
    // Unlike the create_* methods, this path passes the console width, so the table narrows to
    // fit.
    target->print(render_usage_view(rows_of_records(rows, view == "daily"), view, options,
                                    target->sheet(), target->width()));
}

void run_table_view(const core::RunArgs& args, const std::vector<std::string>& data_paths,
                    std::string_view view, const terminal::Console& console,
                    const TableRunHooks& hooks) noexcept {
    // Owned copy of the view name, used in the aggregator and in every message, including the
    // error path.
    const std::string view_name(view);
    try {
        // An empty model filter is passed on as "all".
        data::UsageAggregator aggregator(data_paths, view_name, args.timezone, args.reset_hour,
                                         args.filter_models.empty() ? "all" : args.filter_models);
        aggregator.set_progress(hooks.read_progress);
        aggregator.set_usage_index(hooks.usage_index);
        LOG.info("Loading " + view_name + " usage data...");
        const std::vector<core::UsageEntry> entries = aggregator.load_entries();
        // Without entries only a warning is printed: no summary, table or wait.
        if (entries.empty()) {
            console.print("[warning]No usage data found for " + view_name + " view[/warning]");
            return;
        }
        data::RowQuery query = row_query_of(args, view);
        // The aggregator receives the current time with the query.
        query.now = utils::now_utc();
        const std::vector<data::UsageRow> rows = aggregator.rows(entries, query);
        if (hooks.initial_token_limit) {
            hooks.initial_token_limit();  // computed for its announcement; the table omits it
        }
        console.print(render_usage_view(
            rows, view, table_options_of(args), console.sheet(),
            hooks.fit_to_console ? std::optional(console.width()) : std::nullopt));
        // The exit hint and the "Exiting..." line are printed only around a wait hook that is
        // given.
        if (hooks.wait_for_interrupt) {
            console.print(std::vector<std::string>{"", "[info]Press Ctrl+C to exit[/info]"});
            hooks.wait_for_interrupt();
            console.print(std::vector<std::string>{"", "[info]Exiting...[/info]"});
        }
    } catch (const std::exception& error) {
        // Every std::exception is logged with its description and then printed in the "error"
        // style, or unstyled on a plain console.
        LOG.error(std::string("Error in table view: ") + error.what(),
                  utils::describe_exception(error));
        try {
            console.print(terminal::Lines{terminal::StyledLine(
                "Error displaying " + view_name + " view: " + error.what(),
                console.plain() ? terminal::Style{}
                                : console.sheet().resolve("error").value_or(terminal::Style{}))});
        } catch (...) {
            // Nothing more can be shown when the console itself fails.
        }
    }
}

}  // namespace tallyhawk::ui
