#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tallyhawk/utils/json.h"

namespace tallyhawk::utils {
class Environment;
}

namespace tallyhawk::core {

// The flat record of resolved options that every run mode receives. Absent values are
// empty optionals. The runners replace `data_paths` with the discovered directories and set
// `data_path`; nothing else changes during a run.
struct RunArgs {
    std::string plan = "custom";
    std::string view = "realtime";
    std::string timezone = "UTC";
    std::string theme = "auto";  // "light", "dark" or "classic"; "auto" when detection gave none
    int refresh_rate = 10;
    double refresh_per_second = 0.75;
    std::optional<int> reset_hour;
    std::optional<std::int64_t> custom_limit_tokens;
    std::string time_format = "24h";  // "12h" or "24h"
    std::string log_level = "INFO";
    std::optional<std::string> log_file;
    bool version = false;
    bool hide_model_distribution = false;
    bool no_header = false;
    bool no_emoji = false;
    bool once = false;
    bool compact = false;
    std::string output = "rich";
    bool write_state = false;
    std::optional<std::string> state_file;
    bool api = false;
    std::optional<std::string> api_cache_file;
    std::int64_t api_ttl_seconds = 180;
    std::vector<std::string> data_paths;
    bool warehouse = false;
    std::optional<std::string> warehouse_file;
    std::int64_t warehouse_retention_days = 365;
    std::optional<std::string> warehouse_import;  // a warehouse file to copy in
    std::optional<std::string> date_format;
    bool abbreviate_tokens = false;
    bool sparklines = false;
    std::string filter_models = "all";
    bool set_terminal_title = false;
    std::string title_format = "{pct}% {plan}";
    // Report filters and layout (the table views and the warehouse reports).
    std::optional<std::string> since;  // YYYY-MM-DD, inclusive
    std::optional<std::string> until;  // YYYY-MM-DD, inclusive
    std::optional<std::string> project;
    std::string order = "asc";
    bool breakdown = false;
    std::string start_of_week = "monday";
    bool no_color = false;
    bool no_cache = false;                 // neither read nor write the usage index
    std::optional<std::string> data_path;  // set by the runners, never by to_run_args
};

// An option value that its rule rejects. The message names the option and the rule.
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The parser ends the run without settings: help (status 0, text for standard output) or
// a command line it cannot read (status 2, usage and error for standard error).
struct ParserExit {
    int status = 0;
    std::string text;
};

class Settings;
using LoadOutcome = std::variant<Settings, ParserExit>;

// What loading needs from the outside world; defaults are the real home and system.
struct LoadContext {
    std::optional<std::filesystem::path> config_dir;  // default ~/.tallyhawk
    const utils::Environment* environment = nullptr;  // default: the real system
};

// The option model of the command `tallyhawk`.
class Settings {
  public:
    std::string plan = "custom";
    std::string view = "realtime";
    std::string timezone = "auto";
    std::string time_format = "auto";
    std::string theme = "auto";
    std::optional<std::int64_t> custom_limit_tokens;
    int refresh_rate = 10;
    double refresh_per_second = 0.75;
    std::optional<int> reset_hour;
    std::string log_level = "INFO";
    std::optional<std::filesystem::path> log_file;
    bool debug = false;
    bool version = false;
    bool clear = false;
    bool hide_model_distribution = false;
    bool header = true;
    bool emoji = true;
    bool once = false;
    bool statusline = false;
    std::string filter_models = "all";
    bool compact = false;
    std::string output = "rich";
    bool write_state = false;
    std::optional<std::string> state_file;
    bool api = false;
    std::optional<std::string> api_cache_file;
    std::int64_t api_ttl_seconds = 180;
    std::vector<std::string> data_paths;
    bool warehouse = false;
    std::optional<std::string> warehouse_file;
    std::int64_t warehouse_retention_days = 365;
    std::optional<std::string> warehouse_import;  // a warehouse file to copy in
    std::optional<std::string> date_format;
    bool abbreviate_tokens = false;
    bool sparklines = false;
    bool set_terminal_title = false;
    std::string title_format = "{pct}% {plan}";
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> project;
    std::string order = "asc";
    bool breakdown = false;
    std::string start_of_week = "monday";
    bool color = true;
    bool cache = true;

    // Parses and validates `args` alone (no saved values, no detection).
    // Throws SettingsError for a value that its rule rejects.
    static LoadOutcome parse(const std::vector<std::string>& args);

    // Parses the command line, merges the last-used parameters, resolves the automatic
    // zone, clock format and theme, applies --debug and saves the last-used parameters.
    // Throws SettingsError before anything is saved when a value is rejected.
    static LoadOutcome load_with_last_used(const std::vector<std::string>& args,
                                           const LoadContext& context = {});

    RunArgs to_run_args() const;

    // The help text printed by --help / -h.
    static std::string help_text();
    // The one-line usage printed before a parser error.
    static std::string usage_line();
    // The field names in the order of the model.
    static const std::vector<std::string_view>& field_names();
};

// Checks a terminal-title template: fields must be known keys and it must render with
// sample values. Throws SettingsError("Invalid title-format template: ..." or
// "Unknown title-format key: ...").
void validate_title_format(std::string_view template_text);

// The six keys a title template may use.
inline constexpr std::string_view TITLE_FORMAT_KEYS[] = {"reset", "pct",  "limit", "plan",
                                                         "used",  "cost", "eta"};

// The views that the warehouse report runner answers.
inline constexpr std::string_view WAREHOUSE_REPORT_VIEWS[] = {"burn-rate", "entries", "sessions"};

bool is_report_view(std::string_view view);

// The display preferences that last_used.json remembers. Report views and output forms are
// chosen for one run: remembered, they would turn a later plain run into a report.
inline constexpr std::string_view REMEMBERED_FIELDS[] = {
    "plan",         "theme",      "timezone", "time_format",
    "refresh_rate", "reset_hour", "view",     "custom_limit_tokens"};

// The history tables: terminal table, JSON or CSV.
inline constexpr std::string_view TABLE_VIEWS[] = {"daily", "weekly", "monthly", "blocks",
                                                   "projects"};
bool is_table_view(std::string_view view);

// A day given as YYYY-MM-DD or YYYYMMDD, in the YYYY-MM-DD form; nullopt when it is no
// calendar date.
std::optional<std::string> parse_day(std::string_view text);

// Rules between options that no single option can check (after saved values are merged).
// Throws SettingsError.
void check_option_combinations(const Settings& settings);

// Local time without zone as saved in last_used.json: YYYY-MM-DDTHH:MM:SS, followed by
// ".ffffff" only when the microseconds are not zero.
std::string last_used_timestamp(std::chrono::system_clock::time_point when);

// The last-used parameters file, <config_dir>/last_used.json.
class LastUsedParams {
  public:
    explicit LastUsedParams(std::optional<std::filesystem::path> config_dir = std::nullopt);

    // Writes the file from `settings`; failures are logged as warnings, never thrown.
    // `theme_override` replaces the theme written (the run's "auto" before detection).
    void save(const Settings& settings,
              const std::optional<std::string>& theme_override = std::nullopt) const;
    // The saved keys and values (without "timestamp"), empty when nothing is usable.
    utils::Json load() const;
    void clear() const;
    bool exists() const;
    const std::filesystem::path& path() const { return m_file; }

  private:
    std::filesystem::path m_dir;
    std::filesystem::path m_file;
};

}  // namespace tallyhawk::core
