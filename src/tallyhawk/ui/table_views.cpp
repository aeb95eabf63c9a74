#include "tallyhawk/ui/table_views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::ui {

using terminal::Align;
using terminal::Cell;
using terminal::Column;
using utils::Json;

namespace {

const utils::Logger LOG("tallyhawk.ui.table_views");

std::string truncated_grouped(double value) {
    return utils::format_int_grouped(static_cast<std::int64_t>(std::trunc(value)));
}

std::int64_t count_of(const Json& row, const char* key) {
    return utils::json_int64(utils::json_member(row, key)).value_or(0);
}

// The period key written with the user's pattern; the raw key when it does not read as a date.
std::string period_text(const std::string& key, const std::optional<std::string>& pattern) {
    if (!pattern) {
        return key;
    }
    std::tm tm{};
    int year = 0, month = 0, day = 1;
    char tail = 0;
    const int read = std::sscanf(key.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail);
    const bool is_day = read == 3 && key.size() == 10;
    const bool is_month = read == 2 && key.size() == 7;
    if ((!is_day && !is_month) || month < 1 || month > 12 || day < 1 || day > 31) {
        return key;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    char buffer[256];
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern->c_str(), &tm);
    return length == 0 && !pattern->empty() ? key : std::string(buffer, length);
}

std::string models_cell(const Json& row) {
    std::vector<std::string> models;
    if (const auto it = row.find("models_used"); it != row.end() && it->is_array()) {
        for (const Json& model : *it) {
            models.push_back(model.is_string() ? model.get<std::string>()
                                               : utils::write_json(model));
        }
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
    return options.abbreviate_tokens ? format_number_abbreviated(number) : format_number(number);
}

constexpr const char* TOKEN_KEYS[] = {"input_tokens", "output_tokens", "cache_creation_tokens",
                                      "cache_read_tokens"};

terminal::Table build_table(const std::vector<Json>& rows, const Json& totals, bool daily,
                            const TableViewOptions& options) {
    terminal::TableOptions table_options;
    table_options.title = std::string("Claude Code Token Usage Report - ") +
                          (daily ? "Daily" : "Monthly") + " (" + options.timezone + ")";
    table_options.title_style = "bold cyan";
    table_options.header_style = "bold";
    table_options.border_style = "bright_blue";
    table_options.show_lines = true;
    table_options.expand = true;
    terminal::Table table(table_options);
    table.add_column(Column(daily ? "Date" : "Month", daily ? 12 : 10, Align::left, "cyan"))
        .add_column(Column("Models", 20, Align::left, "white"));
    for (const char* header : {"Input", "Output", "Cache Create", "Cache Read"}) {
        table.add_column(Column(header, 12, Align::right, "white"));
    }
    table.add_column(Column("Total Tokens", 12, Align::right, "yellow"))
        .add_column(Column("Cost (USD)", 10, Align::right, "green"));
    if (options.sparklines) {
        table.add_column(Column("Trend", 12, Align::right, "yellow"));
    }

    std::vector<double> running_totals;
    const char* key_name = daily ? "date" : "month";
    for (const Json& row : rows) {
        std::vector<Cell> cells;
        cells.push_back(
            Cell::literal_text(period_text(row.value(key_name, ""), options.date_format)));
        cells.push_back(Cell::literal_text(models_cell(row)));
        std::int64_t total = 0;
        for (const char* key : TOKEN_KEYS) {
            total = utils::saturating_add(total, count_of(row, key));
            cells.emplace_back(tokens_text(count_of(row, key), options));
        }
        cells.emplace_back(tokens_text(total, options));
        const auto cost = row.find("total_cost");
        cells.emplace_back(
            format_currency(cost != row.end() && cost->is_number() ? cost->get<double>() : 0.0));
        if (options.sparklines) {
            running_totals.push_back(static_cast<double>(total));
            cells.emplace_back(render_sparkline(running_totals));
        }
        table.add_row(std::move(cells));
    }

    table.add_row({});
    std::vector<Cell> total_row{Cell("Total", "yellow"), Cell()};
    for (const char* key : {"input_tokens", "output_tokens", "cache_creation_tokens",
                            "cache_read_tokens", "total_tokens"}) {
        total_row.emplace_back(tokens_text(count_of(totals, key), options), "yellow");
    }
    total_row.emplace_back(format_currency(totals.value("total_cost", 0.0)), "green");
    if (options.sparklines) {
        total_row.emplace_back();
    }
    table.add_row(std::move(total_row));
    return table;
}

}  // namespace

std::string format_number(double value, int decimals) {
    if (decimals > 0) {
        return utils::format_fixed_grouped(value, decimals);
    }
    return truncated_grouped(value);
}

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
    if (values.empty()) {
        return "";
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::string line;
    for (const double value : values) {
        const int level = *high == *low ? 0 : static_cast<int>((value - *low) / (*high - *low) * 7);
        line += LEVELS[std::clamp(level, 0, 7)];
    }
    return line;
}

Json table_totals(const std::vector<Json>& rows) {
    std::int64_t counts[4] = {0, 0, 0, 0};
    std::int64_t entries = 0;
    double cost = 0.0;
    for (const Json& row : rows) {
        for (int i = 0; i < 4; ++i) {
            counts[i] = utils::saturating_add(counts[i], count_of(row, TOKEN_KEYS[i]));
        }
        const auto it = row.find("total_cost");
        cost += (it != row.end() && it->is_number()) ? it->get<double>() : 0.0;
        entries = utils::saturating_add(entries, count_of(row, "entries_count"));
    }
    Json totals = Json::object();
    for (int i = 0; i < 4; ++i) {
        totals[TOKEN_KEYS[i]] = counts[i];
    }
    totals["total_tokens"] = utils::saturating_sum({counts[0], counts[1], counts[2], counts[3]});
    totals["total_cost"] = cost;
    totals["entries_count"] = entries;
    return totals;
}

terminal::Table TableViewsController::create_daily_table(const std::vector<Json>& rows,
                                                         const Json& totals,
                                                         const TableViewOptions& options) const {
    return build_table(rows, totals, true, options);
}

terminal::Table TableViewsController::create_monthly_table(const std::vector<Json>& rows,
                                                           const Json& totals,
                                                           const TableViewOptions& options) const {
    return build_table(rows, totals, false, options);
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
    throw std::invalid_argument("Invalid view type: " + std::string(view));
}

terminal::Panel TableViewsController::create_summary_panel(std::string_view view,
                                                           const Json& totals,
                                                           std::string_view period) const {
    const std::string title = view == "daily" ? "Daily" : "Monthly";
    std::vector<std::string> lines = {
        "📊 " + title + " Usage Summary - " + std::string(period),
        "",
        "Total Tokens: " + format_number(static_cast<double>(count_of(totals, "total_tokens"))),
        "Total Cost: " + format_currency(totals.value("total_cost", 0.0)),
        "Entries: " + format_number(static_cast<double>(count_of(totals, "entries_count"))),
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

void TableViewsController::display_aggregated_view(const std::vector<Json>& rows,
                                                   std::string_view view,
                                                   const TableViewOptions& options,
                                                   std::string_view /*plan*/,
                                                   std::int64_t /*token_limit*/,
                                                   const terminal::Console* console) const {
    const terminal::Console* target = console != nullptr ? console : m_console;
    if (target == nullptr || rows.empty()) {
        throw std::invalid_argument("display_aggregated_view needs a console and at least one row");
    }
    const Json totals = table_totals(rows);
    const char* key_name = view == "daily" ? "date" : "month";
    const std::string period =
        rows.front().value(key_name, "") + " to " + rows.back().value(key_name, "");
    const terminal::Table table = create_aggregate_table(rows, totals, view, options);
    target->print(create_summary_panel(view, totals, period));
    target->print("");
    target->print(table);
}

void run_table_view(const core::RunArgs& args, const std::vector<std::string>& data_paths,
                    std::string_view view, const terminal::Console& console,
                    const TableRunHooks& hooks) noexcept {
    const std::string view_name(view);
    try {
        const data::UsageAggregator aggregator(
            data_paths, view_name, args.timezone, args.reset_hour,
            args.filter_models.empty() ? "all" : args.filter_models);
        LOG.info("Loading " + view_name + " usage data...");
        const std::vector<Json> rows = aggregator.aggregate();
        if (rows.empty()) {
            console.print("[warning]No usage data found for " + view_name + " view[/warning]");
            return;
        }
        const std::int64_t token_limit =
            hooks.initial_token_limit ? hooks.initial_token_limit() : 0;
        TableViewOptions options;
        options.timezone = args.timezone;
        options.date_format = args.date_format;
        options.abbreviate_tokens = args.abbreviate_tokens;
        options.sparklines = args.sparklines;
        TableViewsController(&console).display_aggregated_view(rows, view, options, args.plan,
                                                               token_limit);
        if (hooks.wait_for_interrupt) {
            console.print(std::vector<std::string>{"", "[info]Press Ctrl+C to exit[/info]"});
            hooks.wait_for_interrupt();
            console.print(std::vector<std::string>{"", "[info]Exiting...[/info]"});
        }
    } catch (const std::exception& error) {
        LOG.error(std::string("Error in table view: ") + error.what(),
                  utils::describe_exception(error));
        try {
            console.print(terminal::Lines{terminal::StyledLine(
                "Error displaying " + view_name + " view: " + error.what(),
                console.sheet().resolve("error").value_or(terminal::Style{}))});
        } catch (...) {
            // Nothing more can be shown when the console itself fails.
        }
    }
}

}  // namespace tallyhawk::ui
