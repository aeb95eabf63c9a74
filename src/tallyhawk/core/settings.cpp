/*
 * Builds a Settings value from the command line and from the settings remembered by the last run.
 * One option table drives everything: parsing, the help text, field names and the merging of saved
 * values, with each entry carrying setters that apply the option's own rule. Parse splits the
 * arguments into assignments and applies them in order. load_with_last_used then merges saved JSON
 * for fields not given, checks option combinations and resolves "auto" values from the
 * environment. It then saves what the next run should remember. LastUsedParams reads, writes and
 * removes last_used.json, logging failures instead of throwing them.
 */
#include "tallyhawk/core/settings.h"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <regex>
#include <sstream>

#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/closest_names.h"
#include "tallyhawk/utils/environment.h"
#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/paths.h"
#include "tallyhawk/utils/template_format.h"
#include "tallyhawk/utils/text.h"
#include "tallyhawk/utils/time_utils.h"
#include "tallyhawk/utils/timezone.h"
#include "tallyhawk/utils/wall_clock.h"

namespace tallyhawk::core {

namespace {

using utils::Json;

// Built once, on first use, as a function-local static; every warning and debug line in this file
// goes through it.
const utils::Logger& settings_log() {
    static const utils::Logger instance("tallyhawk.core.settings");
    return instance;
}

// A rule's message without the field name; the caller adds it.
class RuleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Used in the usage line and in the "see tallyhawk --help" hint of parser errors.
constexpr std::string_view PROGRAM = "tallyhawk";
constexpr std::string_view DESCRIPTION =
    "tallyhawk - Real-time token usage monitoring for Claude AI";

// ---- Value rules ----------------------------------------------------------------------------

std::string lower(std::string text) {
    // Each char goes through unsigned char, so bytes above 127 never reach tolower as negative
    // values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The separator goes only between items: {"a", "b"} with ", " gives "a, b", and a single item
// gives itself.
std::string join(const std::vector<std::string_view>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : std::string(separator)) + std::string(item);
    }
    return out;
}

// The lower-cased value when it is one of `choices`.
std::string one_of(const std::string& value, const std::vector<std::string_view>& choices,
                   std::string_view label) {
    // The check is on the lower-cased text, so "PRO" passes and is stored as "pro"; the error
    // message still shows the value as typed.
    std::string folded = lower(value);
    if (std::find(choices.begin(), choices.end(), folded) == choices.end()) {
        throw RuleError("Invalid " + std::string(label) + ": " + value +
                        ". Must be one of: " + join(choices, ", "));
    }
    return folded;
}

// Surrounding blanks are trimmed and one leading '+' is dropped, so " +7 " gives 7. The whole text
// must be consumed, so "12abc" and "1.5" give nullopt. Empty text, and a number too large for
// int64 (from_chars reports out of range), also give nullopt.
std::optional<std::int64_t> parse_integer(const std::string& value) {
    std::string_view digits = utils::trim(value);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

// `allowed` says what the value must be, in the user's terms ("a whole number of seconds
// from 1 to 60").
std::int64_t integer_in(const std::string& value, std::int64_t low,
                        std::optional<std::int64_t> high, std::string_view allowed) {
    // A missing `high` means no upper bound; e.g. "0" with low 1 fails, and so does any text that
    // is not a whole number.
    const auto number = parse_integer(value);
    if (!number || *number < low || (high && *number > *high)) {
        throw RuleError("must be " + std::string(allowed) + ", got " + value);
    }
    return *number;
}

// Empty text becomes NAN, and the negated range test is false for NAN. That rejects it together
// with a text such as "nan"; "inf" fails the upper bound. E.g. "0.05" against 0.1..20 is refused,
// and "2x" fails because strtod stops before the end.
double real_in(const std::string& value, double low, double high, std::string_view allowed) {
    const std::string text(utils::trim(value));
    char* end = nullptr;
    const double number = text.empty() ? NAN : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(number >= low && number <= high)) {
        throw RuleError("must be " + std::string(allowed) + ", got " + value);
    }
    return number;
}

// Names are compared exactly: the database's lookup is case-sensitive. UTC needs no
// database (and its load costs a run a millisecond).
bool zone_exists(const std::string& name) {
    // Taking the shortcut here keeps a plain UTC run from loading the zone database at all.
    if (name == "UTC") {
        return true;
    }
    try {
        // locate_zone throws for an unknown name; the exception only serves as the "no such zone"
        // answer.
        date::locate_zone(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The names the user probably meant, or examples when nothing is close.
std::string zone_hint(const std::string& value) {
    // The allowed distance grows with the input: at least 3, otherwise a third of the length, so a
    // 12-character name gets 4.
    const std::size_t reach = std::max<std::size_t>(3, value.size() / 3);
    const auto names = utils::closest_names(value, utils::zone_names(), 3, reach);
    if (names.empty()) {
        return "Zone names look like UTC, Europe/Warsaw or America/New_York";
    }
    std::vector<std::string_view> views(names.begin(), names.end());
    return "Closest zone names: " + join(views, ", ");
}

std::string checked_timezone(const std::string& value) {
    // "auto" and "local" are kept as written here; resolve_automatic replaces them with the system
    // zone later.
    if (value == "auto" || value == "local" || zone_exists(value)) {
        return value;
    }
    throw RuleError("Invalid timezone: " + value + ". " + zone_hint(value));
}

std::string checked_time_format(const std::string& value) {
    if (value == "12h" || value == "24h" || value == "auto") {
        return value;
    }
    throw RuleError("Invalid time format: " + value + ". Must be '12h', '24h', or 'auto'");
}

std::string checked_log_level(const std::string& value) {
    // Stored upper-cased, so "debug" becomes "DEBUG".
    const std::string level = upper(value);
    if (!utils::parse_level(level)) {
        throw RuleError("Invalid log level: " + value +
                        ". Must be one of: DEBUG, INFO, WARNING, ERROR, CRITICAL");
    }
    return level;
}

// Splits on commas and trims each piece. An empty piece is an error, so "a,,b", "a," and an empty
// value are all refused. On the last piece `comma` is npos, and substr clamps the huge length to
// the end of the text.
std::vector<std::string> split_paths(const std::string& value) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto comma = value.find(',', start);
        std::string piece(utils::trim(std::string_view(value).substr(start, comma - start)));
        if (piece.empty()) {
            throw RuleError("data-paths entries must not be blank, got " + value);
        }
        pieces.push_back(std::move(piece));
        if (comma == std::string::npos) {
            return pieces;
        }
        start = comma + 1;
    }
}

// The strftime directives that describe a calendar date, the only thing a table period holds
// (plus "%%", "%n" and "%t"). Anything else would print as written or as a meaningless zero.
constexpr std::string_view DATE_DIRECTIVES = "aAbBCdDeFgGhjmnuUVwWxyYt%";

// Every '%' must be followed by one of DATE_DIRECTIVES. The ++i skips that character, so "%%" is
// read as one pair. E.g. "%d.%m.%Y" passes and "%H" is refused. A lone trailing '%' is refused
// too, with substr(i, 2) showing just "%".
std::string checked_date_format(const std::string& value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            continue;
        }
        if (i + 1 == value.size() || DATE_DIRECTIVES.find(value[i + 1]) == std::string_view::npos) {
            const std::string directive = value.substr(i, 2);
            throw RuleError("unsupported directive " + directive + " in " + value +
                            "; use date directives such as %Y %m %d %b %B %a %j (e.g. "
                            "%d.%m.%Y)");
        }
        ++i;
    }
    return value;
}

// Returns the normalised YYYY-MM-DD form, so both input forms are stored alike.
std::string checked_day(const std::string& value) {
    if (auto day = parse_day(value)) {
        return *day;
    }
    throw RuleError("must be a date as YYYY-MM-DD or YYYYMMDD, got '" + value + "'");
}

// Views chosen for one run only: the reports, and the table views that a plain run never
// repeated (only daily and monthly ever were).
bool is_per_run_view(std::string_view view) {
    return is_report_view(view) || view == "weekly" || view == "blocks" || view == "projects";
}

// validate_title_format throws SettingsError. Turning it into RuleError lets apply and merge_saved
// catch it and add the option name or log it, like every other rule failure.
void check_title(const std::string& value) {
    try {
        validate_title_format(value);
    } catch (const SettingsError& error) {
        throw RuleError(error.what());
    }
}

// ---- The option table ---------------------------------------------------------------------

enum class Kind { flag, value, list };

// Which setter is filled depends on kind. `reset` is non-null only for optional fields;
// apply_saved uses it when a saved value is null and refuses null without it.
struct Option {
    std::string_view name;
    Kind kind;
    std::string_view help;
    std::string_view default_text;
    void (*set_text)(Settings&, const std::string&) = nullptr;  // value and list options
    void (*set_flag)(Settings&, bool) = nullptr;                // switches
    void (*reset)(Settings&) = nullptr;                         // options that may be absent
};

// #field turns the Settings member name into the option name, so the table name, the member and
// the saved JSON key are always the same text.
#define FLAG(field, help, default_text)                          \
    Option {                                                     \
#field, Kind::flag, help, default_text, nullptr,         \
            [](Settings & s, bool on) { s.field = on; }, nullptr \
    }

// Table order is the order of the help text and of field_names. Each name must match a Settings
// member, because cli_name, field_of and find_option map between the command line, the saved keys
// and the table only through this name.
const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {"plan", Kind::value, "Plan type (pro, max5, max20, team, custom)", "custom",
         [](Settings& s, const std::string& v) {
             s.plan = one_of(v, {"pro", "max5", "max20", "team", "custom"}, "plan");
         }},
        {"view", Kind::value,
         "View mode (realtime, daily, weekly, monthly, blocks, projects, session, entries, "
         "sessions, burn-rate)",
         "realtime",
         [](Settings& s, const std::string& v) {
             s.view = one_of(v,
                             {"realtime", "daily", "weekly", "monthly", "blocks", "projects",
                              "session", "entries", "sessions", "burn-rate"},
                             "view");
         }},
        {"timezone", Kind::value,
         "Timezone for display (auto-detected from system). Examples: UTC, America/New_York, "
         "Europe/London, Europe/Warsaw, Asia/Tokyo, Australia/Sydney",
         "auto", [](Settings& s, const std::string& v) { s.timezone = checked_timezone(v); }},
        {"time_format", Kind::value, "Time format (12h or 24h, auto-detected from system)", "auto",
         [](Settings& s, const std::string& v) { s.time_format = checked_time_format(v); }},
        {"theme", Kind::value, "Display theme (light, dark, classic, auto)", "auto",
         [](Settings& s, const std::string& v) {
             s.theme = one_of(v, {"light", "dark", "classic", "auto"}, "theme");
         }},
        {"custom_limit_tokens", Kind::value, "Token limit for custom plan", "none",
         [](Settings& s, const std::string& v) {
             // At least 1 with no upper bound; the reset entry lets a saved null clear the limit.
             s.custom_limit_tokens =
                 integer_in(v, 1, std::nullopt, "a whole number of tokens greater than 0");
         },
         nullptr, [](Settings& s) { s.custom_limit_tokens.reset(); }},
        {"refresh_rate", Kind::value, "Refresh rate in seconds", "10",
         [](Settings& s, const std::string& v) {
             // The range 1..60 is checked before the cast, so the narrowing to int keeps the
             // value.
             s.refresh_rate =
                 static_cast<int>(integer_in(v, 1, 60, "a whole number of seconds from 1 to 60"));
         }},
        {"refresh_per_second", Kind::value,
         "Display refresh rate per second (0.1-20 Hz). Higher values use more CPU", "0.75",
         [](Settings& s, const std::string& v) {
             s.refresh_per_second =
                 real_in(v, 0.1, 20.0, "a number of redraws per second from 0.1 to 20");
         }},
        {"reset_hour", Kind::value, "Reset hour for daily limits (0-23)", "none",
         [](Settings& s, const std::string& v) {
             // Range 0..23 is checked first; the reset entry lets a saved null mean "no reset
             // hour".
             s.reset_hour =
                 static_cast<int>(integer_in(v, 0, 23, "an hour of the day from 0 to 23"));
         },
         nullptr, [](Settings& s) { s.reset_hour.reset(); }},
        {"log_level", Kind::value, "Logging level", "INFO",
         [](Settings& s, const std::string& v) { s.log_level = checked_log_level(v); }},
        {"log_file", Kind::value, "Log file path", "none",
         [](Settings& s, const std::string& v) { s.log_file = std::filesystem::path(v); }, nullptr,
         [](Settings& s) { s.log_file.reset(); }},
        FLAG(debug, "Enable debug logging (equivalent to --log-level DEBUG)", "off"),
        FLAG(version, "Show version information", "off"),
        FLAG(clear, "Clear saved configuration", "off"),
        FLAG(hide_model_distribution, "Hide the model distribution bar", "off"),
        FLAG(header, "Show the header banner (--no-header to hide)", "on"),
        FLAG(emoji, "Show emoji (--no-emoji for plain output)", "on"),
        FLAG(once, "Measure usage once, print a snapshot, and exit (no live loop)", "off"),
        FLAG(statusline,
             "Run as a Claude Code statusline hook: read session JSON on stdin, capture "
             "official rate_limits, and print a one-line status",
             "off"),
        {"filter_models", Kind::value,
         "Which models to count: 'all' (default) or 'anthropic' to exclude non-Claude models "
         "(e.g. routed via Claude Code Router)",
         "all",
         [](Settings& s, const std::string& v) {
             s.filter_models = one_of(v, {"all", "anthropic"}, "filter-models");
         }},
        FLAG(compact, "Single-line compact output (works live and one-shot)", "off"),
        {"output", Kind::value, "One-shot/report output format (rich, json, text, csv)", "rich",
         [](Settings& s, const std::string& v) {
             s.output = one_of(v, {"rich", "json", "text", "csv"}, "output");
         }},
        FLAG(write_state, "Write the usage snapshot to a state file for external tools", "off"),
        {"state_file", Kind::value,
         "State file path for --write-state (default ~/.tallyhawk/state/latest.json)", "none",
         [](Settings& s, const std::string& v) { s.state_file = v; }, nullptr,
         [](Settings& s) { s.state_file.reset(); }},
        FLAG(api, "Enable the experimental Anthropic OAuth usage API", "off"),
        {"api_cache_file", Kind::value,
         "Experimental API cache file path (default ~/.tallyhawk/api/latest.json)", "none",
         [](Settings& s, const std::string& v) { s.api_cache_file = v; }, nullptr,
         [](Settings& s) { s.api_cache_file.reset(); }},
        {"api_ttl_seconds", Kind::value, "Freshness TTL for the experimental API cache in seconds",
         "180",
         [](Settings& s, const std::string& v) {
             s.api_ttl_seconds =
                 integer_in(v, 1, std::nullopt, "a whole number of seconds of at least 1");
         }},
        {"data_paths", Kind::list,
         "Claude data directories to scan; repeat or comma-separate values", "none",
         [](Settings& s, const std::string& v) {
             // Each occurrence appends, so "--data-paths a,b --data-paths c" gives a, b, c. A
             // blank piece throws before anything from that value is added only when it is the
             // first piece; later blank pieces throw after earlier ones were pushed.
             for (auto& path : split_paths(v)) {
                 s.data_paths.push_back(std::move(path));
             }
         }},
        FLAG(warehouse, "Persist usage entries to the opt-in local warehouse", "off"),
        {"warehouse_file", Kind::value,
         "Usage warehouse file path (default ~/.tallyhawk/warehouse/usage.json)", "none",
         [](Settings& s, const std::string& v) { s.warehouse_file = v; }, nullptr,
         [](Settings& s) { s.warehouse_file.reset(); }},
        {"warehouse_retention_days", Kind::value,
         "Days of usage records to retain in the warehouse", "365",
         [](Settings& s, const std::string& v) {
             s.warehouse_retention_days =
                 integer_in(v, 1, std::nullopt, "a whole number of days of at least 1");
         }},
        {"warehouse_import", Kind::value,
         "Copy the records of another warehouse file (JSON, or a .sqlite or .db database) into "
         "the warehouse and exit",
         "none", [](Settings& s, const std::string& v) { s.warehouse_import = v; }, nullptr,
         [](Settings& s) { s.warehouse_import.reset(); }},
        {"date_format", Kind::value, "Date format for daily/monthly table periods, e.g. %d.%m.%Y",
         "none", [](Settings& s, const std::string& v) { s.date_format = checked_date_format(v); },
         nullptr, [](Settings& s) { s.date_format.reset(); }},
        FLAG(abbreviate_tokens, "Abbreviate token counts in table views", "off"),
        FLAG(sparklines, "Show opt-in sparklines in table views", "off"),
        FLAG(set_terminal_title, "Set the terminal title from the usage snapshot", "off"),
        {"title_format", Kind::value,
         "Terminal title template using {pct}, {plan}, {used}, {limit}, {cost}, and {reset}",
         "{pct}% {plan}",
         [](Settings& s, const std::string& v) {
             // The template is checked before the assignment, so a refused template leaves
             // title_format as it was.
             check_title(v);
             s.title_format = v;
         }},
        {"since", Kind::value, "First day of table views and reports (YYYY-MM-DD or YYYYMMDD)",
         "none", [](Settings& s, const std::string& v) { s.since = checked_day(v); }, nullptr,
         [](Settings& s) { s.since.reset(); }},
        {"until", Kind::value, "Last day of table views and reports (YYYY-MM-DD or YYYYMMDD)",
         "none", [](Settings& s, const std::string& v) { s.until = checked_day(v); }, nullptr,
         [](Settings& s) { s.until.reset(); }},
        {"project", Kind::value,
         "Only usage of this project (its path or the path's last component)", "none",
         [](Settings& s, const std::string& v) { s.project = v; }, nullptr,
         [](Settings& s) { s.project.reset(); }},
        {"order", Kind::value, "Row order of table views and reports (asc, desc)", "asc",
         [](Settings& s, const std::string& v) {
             s.order = one_of(v, {"asc", "desc"}, "order");
         }},
        FLAG(breakdown, "Show per-model rows under each period in table views", "off"),
        {"start_of_week", Kind::value, "First day of the weekly view's weeks (monday, sunday)",
         "monday",
         [](Settings& s, const std::string& v) {
             s.start_of_week = one_of(v, {"monday", "sunday"}, "start-of-week");
         }},
        FLAG(color, "Colour and terminal control sequences (--no-color for plain text)", "on"),
        FLAG(cache,
             "Keep a usage index in ~/.tallyhawk/cache so later runs read only what changed "
             "(--no-cache reads every log file afresh and leaves the index alone)",
             "on"),
    };
    return table;
}

#undef FLAG

// Exact, case-sensitive match on the underscore form of the name; nullptr when nothing matches.
const Option* find_option(std::string_view field) {
    for (const auto& option : options()) {
        if (option.name == field) {
            return &option;
        }
    }
    return nullptr;
}

// E.g. "time_format" becomes "--time-format".
std::string cli_name(std::string_view field) {
    std::string name(field);
    std::replace(name.begin(), name.end(), '_', '-');
    return "--" + name;
}

// The reverse of cli_name without the leading dashes: "time-format" becomes "time_format".
std::string field_of(std::string_view cli) {
    std::string field(cli);
    std::replace(field.begin(), field.end(), '-', '_');
    return field;
}

// ---- Parsing the command line -------------------------------------------------------------

struct Assignment {
    // Points into the static option table, which lives for the whole run.
    const Option* option;
    std::string value;  // value and list options
    bool on = true;     // switches
};

// A command line the parser cannot read: one line that names the argument and the way out.
ParserExit parser_error(const std::string& message) {
    // Exit status 2 with the message as the text to print; the newline ends the single line.
    return ParserExit{2, message + "\n"};
}

// Every option name the parser reads, for suggestions.
const std::vector<std::string>& known_names() {
    // Holds "--help", every long option, and a "--no-" form for each switch only; "-v" is not a
    // candidate for suggestions.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out{"--help"};
        for (const auto& option : options()) {
            out.push_back(cli_name(option.name));
            if (option.kind == Kind::flag) {
                out.push_back("--no-" + out.back().substr(2));
            }
        }
        return out;
    }();
    return names;
}

ParserExit unknown_argument(const std::string& arg) {
    // Only the part before '=' is compared, so "--plna=pro" is matched as "--plna". An argument
    // without a leading dash gets no suggestion, only the help hint.
    const std::string name = arg.substr(0, arg.find('='));
    const std::string help = "see " + std::string(PROGRAM) + " --help";
    if (!name.starts_with("-")) {
        return parser_error(arg + ": unexpected argument; " + help);
    }
    const auto close = utils::closest_names(name, known_names(), 1, 3);
    return parser_error(name + ": unknown option; " +
                        (close.empty() ? help : "did you mean " + close.front() + "?"));
}

// A value to show in "needs a value" messages: the default, or a typical value when the
// option has none.
std::string example_value(const Option& option) {
    // Options whose default text is "none" get a typical value here; all others show their
    // default.
    static const std::map<std::string_view, std::string_view> examples = {
        {"custom_limit_tokens", "500000"},
        {"reset_hour", "9"},
        {"log_file", "~/tallyhawk.log"},
        {"state_file", "~/.tallyhawk/state/latest.json"},
        {"api_cache_file", "~/.tallyhawk/api/latest.json"},
        {"data_paths", "~/.claude/projects"},
        {"warehouse_file", "~/.tallyhawk/warehouse/usage.json"},
        {"warehouse_import", "~/.tallyhawk/warehouse/usage.json"},
        {"date_format", "%d.%m.%Y"},
    };
    const auto it = examples.find(option.name);
    const std::string value(it != examples.end() ? it->second : option.default_text);
    // A value with a space is quoted so it can be pasted back, e.g. the title default becomes
    // '{pct}% {plan}'.
    return value.find(' ') == std::string::npos ? value : "'" + value + "'";
}

ParserExit missing_value(const Option& option) {
    const std::string name = cli_name(option.name);
    return parser_error(name + ": needs a value, e.g. " + name + " " + example_value(option));
}

bool looks_like_negative_number(std::string_view text) {
    // Matches "-5", "-.5" and "-0.5" but not "-" or "-1e3". A negative number after a value option
    // is then taken as its value and reported by the option's own range rule, not as a missing
    // value.
    static const std::regex number("-[0-9]+|-[0-9]*\\.[0-9]+");
    return std::regex_match(text.begin(), text.end(), number);
}

// A switch's option and whether the argument turns it on ("--x"), or off ("--no-x").
std::pair<const Option*, bool> lookup(std::string_view cli) {
    // "-v" is the only short alias besides "-h", which split_command_line handles before lookup.
    if (cli == "-v") {
        return {find_option("version"), true};
    }
    if (!cli.starts_with("--")) {
        return {nullptr, true};
    }
    // The exact name is tried first; only when it fails is a "--no-" prefix read as the off form
    // of a switch.
    if (const Option* option = find_option(field_of(cli.substr(2)))) {
        return {option, true};
    }
    if (cli.starts_with("--no-")) {
        const Option* option = find_option(field_of(cli.substr(5)));
        // "--no-" is accepted only before a switch, so "--no-plan" falls through to an unknown
        // option.
        if (option != nullptr && option->kind == Kind::flag) {
            return {option, false};
        }
    }
    return {nullptr, true};
}

using ParseResult = std::variant<std::vector<Assignment>, ParserExit>;

ParseResult split_command_line(const std::vector<std::string>& args) {
    std::vector<Assignment> assignments;
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            // Help ends parsing as soon as it is reached, with exit status 0, even if unknown
            // arguments came earlier.
            return ParserExit{0, Settings::help_text()};
        }
        // Only long options split at '='; "-v=1" is looked up whole and becomes an unknown
        // argument.
        const auto eq = arg.starts_with("--") ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, eq);
        const auto [option, on] = lookup(name);
        if (option == nullptr) {
            // Unknown arguments are collected rather than reported at once; only the first is
            // reported, and only if the scan finds no other error.
            unknown.push_back(arg);
            continue;
        }
        if (option->kind == Kind::flag) {
            // E.g. "--once=true" is refused, because switches take no value.
            if (eq != std::string::npos) {
                return parser_error(name + ": is a switch and takes no value, got " +
                                    arg.substr(eq + 1));
            }
            assignments.push_back({option, {}, on});
            continue;
        }
        if (eq != std::string::npos) {
            assignments.push_back({option, arg.substr(eq + 1)});
            continue;
        }
        // The next argument is the value unless it starts with '-' and is not a negative number.
        // So "--plan --once" reports that --plan needs a value, and a value option as the last
        // argument does too.
        const bool has_value = i + 1 < args.size() && (!args[i + 1].starts_with("-") ||
                                                       looks_like_negative_number(args[i + 1]));
        if (!has_value) {
            return missing_value(*option);
        }
        // The pre-increment consumes the value, so the loop does not read it again as an option.
        assignments.push_back({option, args[++i]});
    }
    if (!unknown.empty()) {
        return unknown_argument(unknown.front());
    }
    return assignments;
}

// Rule failures get the option's command-line name as a prefix, e.g. "--refresh-rate: must be a
// whole number of seconds from 1 to 60, got 0". A failure stops the whole parse, because
// SettingsError is not caught here.
void apply(Settings& settings, const Assignment& assignment) {
    try {
        if (assignment.option->kind == Kind::flag) {
            assignment.option->set_flag(settings, assignment.on);
        } else {
            assignment.option->set_text(settings, assignment.value);
        }
    } catch (const RuleError& error) {
        throw SettingsError(cli_name(assignment.option->name) + ": " + error.what());
    }
}

// ---- Saved values -------------------------------------------------------------------------

// The text form of a saved scalar, as it would be typed on the command line.
std::string saved_text(const Json& value) {
    // Turns a saved scalar into the text the setter expects: 10 becomes "10" and floats go through
    // format_float. Booleans, arrays and objects are refused.
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_integer()) {
        return value.dump();
    }
    if (value.is_number_float()) {
        return utils::format_float(value.get<double>());
    }
    throw RuleError("expected a text or a number, got " + value.dump());
}

// Applies one saved value through the option's own rules; throws RuleError.
void apply_saved(Settings& settings, const Option& option, const Json& value) {
    // A null means "absent" and is allowed only for options with a reset.
    if (value.is_null()) {
        if (option.reset == nullptr) {
            throw RuleError("a value is required");
        }
        option.reset(settings);
    } else if (option.kind == Kind::flag) {
        if (!value.is_boolean()) {
            throw RuleError("expected true or false, got " + value.dump());
        }
        option.set_flag(settings, value.get<bool>());
    } else if (option.kind == Kind::list) {
        if (!value.is_array()) {
            throw RuleError("expected a list, got " + value.dump());
        }
        // The list is built in a scratch Settings first, so a bad item leaves settings.data_paths
        // untouched; on success the saved list replaces it whole.
        Settings scratch;
        for (const auto& item : value) {
            option.set_text(scratch, saved_text(item));
        }
        settings.data_paths = scratch.data_paths;
    } else {
        option.set_text(settings, saved_text(value));
    }
}

// Fields named by the arguments: "--name" or "--name=value" with "-" read as "_".
std::vector<std::string> given_fields(const std::vector<std::string>& args) {
    // Only exact long option names count, with any "=value" cut off. "--no-" forms, "-v" and plain
    // values add nothing. When there is no '=', find returns npos and npos - 2 makes substr run to
    // the end.
    std::vector<std::string> fields;
    for (const auto& arg : args) {
        if (!arg.starts_with("--")) {
            continue;
        }
        std::string field = field_of(arg.substr(2, arg.find('=') - 2));
        if (find_option(field) != nullptr) {
            fields.push_back(std::move(field));
        }
    }
    return fields;
}

bool is_remembered(std::string_view field) {
    // REMEMBERED_FIELDS decides which saved keys may be merged at all.
    return std::find(std::begin(REMEMBERED_FIELDS), std::end(REMEMBERED_FIELDS), field) !=
           std::end(REMEMBERED_FIELDS);
}

// Why a saved value is not for this run (a hand-edited file, or one written before report
// views and output forms stopped being remembered); nullopt when it may be merged.
std::optional<std::string> unusable_saved(std::string_view key, const Json& value) {
    if (!is_remembered(key)) {
        return "only display preferences are remembered";
    }
    // A saved report view would rerun a report on every plain start, so it is refused with its
    // reason.
    if (key == "view" && value.is_string() && is_report_view(lower(value.get<std::string>()))) {
        return "the report view " + value.get<std::string>() + " runs only when --view names it";
    }
    return std::nullopt;
}

void merge_saved(Settings& settings, const Json& saved, const std::vector<std::string>& given) {
    const auto is_given = [&](std::string_view field) {
        return std::find(given.begin(), given.end(), field) != given.end();
    };
    // Saved keys that name no option are skipped silently, and fields given on this command line
    // always win. Each remaining value is checked on its own, and a refused one is logged and
    // skipped without stopping the others.
    for (const auto& [key, value] : saved.items()) {
        const Option* option = find_option(key);
        if (option == nullptr || is_given(key)) {
            continue;
        }
        try {
            if (const auto reason = unusable_saved(key, value)) {
                throw RuleError(*reason);
            }
            apply_saved(settings, *option, value);
        } catch (const RuleError& error) {
            settings_log().warning("Ignoring saved " + key +
                                   " from last used params: " + error.what());
        }
    }
    // A custom plan chosen on this run starts without the saved token limit unless the limit is
    // given too.
    if (is_given("plan") && settings.plan == "custom" && !is_given("custom_limit_tokens")) {
        settings.custom_limit_tokens.reset();
    }
}

// What the run leaves behind for the next one: a report view is not remembered, so the view
// saved before it (or the default) stays.
Settings remembered(const Settings& settings, const Json& saved) {
    // A per-run view is replaced by the saved view when that is usable, otherwise by "realtime".
    // E.g. a "--view weekly" run with "daily" saved leaves "daily" saved.
    Settings kept = settings;
    if (is_per_run_view(kept.view)) {
        kept.view = "realtime";
        const auto it = saved.find("view");
        if (it != saved.end() && !unusable_saved("view", *it)) {
            try {
                apply_saved(kept, *find_option("view"), *it);
            } catch (const RuleError&) {
                // already reported while merging
            }
        }
    }
    return kept;
}

// Replaces the automatic values by what the machine says; returns whether the theme was auto.
bool resolve_automatic(Settings& settings, const utils::Environment& env) {
    if (settings.timezone == "auto" || settings.timezone == "local") {
        settings.timezone = utils::get_system_timezone(env);
    }
    // Applied to every zone, not just detected ones, so the saved and displayed name is always the
    // canonical spelling.
    settings.timezone = utils::canonical_zone_name(settings.timezone);
    if (settings.time_format == "auto") {
        settings.time_format = utils::get_system_time_format(env);
    }
    // --debug overrides any --log-level or saved level.
    if (settings.debug) {
        settings.log_level = "DEBUG";
    }
    const bool theme_auto = settings.theme == "auto";
    // When the background cannot be told as light or dark, the theme stays "auto". The return
    // value lets the save keep "auto" rather than the detected theme, so detection runs again next
    // time.
    if (theme_auto) {
        const auto background = utils::detect_background(env);
        if (background == utils::BackgroundType::LIGHT) {
            settings.theme = "light";
        } else if (background == utils::BackgroundType::DARK) {
            settings.theme = "dark";
        }
    }
    return theme_auto;
}

// ---- Help -----------------------------------------------------------------------------------

constexpr std::size_t HELP_COLUMN = 32;
constexpr std::size_t HELP_WIDTH = 100;

std::string option_names(const Option& option) {
    const std::string name = cli_name(option.name);
    // E.g. "--header, --no-header", "-v, --version, --no-version", "--plan PLAN" and "--data-paths
    // DATA_PATHS [...]".
    switch (option.kind) {
        case Kind::flag: {
            const std::string both = name + ", --no-" + name.substr(2);
            return option.name == "version" ? "-v, " + both : both;
        }
        case Kind::value:
            return name + " " + upper(std::string(option.name));
        case Kind::list:
            return name + " " + upper(std::string(option.name)) + " [...]";
    }
    return name;
}

// `text` wrapped at HELP_WIDTH, continuation lines indented to HELP_COLUMN.
std::string wrap_help(const std::string& text) {
    // Counting starts at HELP_COLUMN because help_entry has already padded the line to there. The
    // first word is never wrapped, and a word longer than the line simply overflows it.
    std::istringstream words(text);
    std::string out;
    std::string word;
    std::size_t column = HELP_COLUMN;
    while (words >> word) {
        // Breaks only when the next word plus its space would pass HELP_WIDTH; at the start of a
        // line no space is added.
        if (column > HELP_COLUMN && column + 1 + word.size() > HELP_WIDTH) {
            out += "\n" + std::string(HELP_COLUMN, ' ');
            column = HELP_COLUMN;
        } else if (column > HELP_COLUMN) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

std::string help_entry(const std::string& names, const std::string& help) {
    std::string line = "  " + names;
    // Names too long to leave two spaces before HELP_COLUMN push the help onto the next line.
    // Shorter ones are padded: "  --plan PLAN" is 13 characters and gets 19 spaces.
    if (line.size() + 2 > HELP_COLUMN) {
        line += "\n" + std::string(HELP_COLUMN, ' ');
    } else {
        line += std::string(HELP_COLUMN - line.size(), ' ');
    }
    return line + wrap_help(help) + "\n";
}

}  // namespace

// ---- Settings -------------------------------------------------------------------------------

const std::vector<std::string_view>& Settings::field_names() {
    // Built once from the option table, in table order.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& option : options()) {
            out.push_back(option.name);
        }
        return out;
    }();
    return names;
}

std::string Settings::usage_line() {
    return "usage: " + std::string(PROGRAM) + " [-h] [-v] [options]";
}

std::string Settings::help_text() {
    // "-h, --help" is listed first, then each option in table order with its default appended.
    std::string text = usage_line() + "\n\n" + std::string(DESCRIPTION) + "\n\noptions:\n";
    text += help_entry("-h, --help", "Show this help message and exit");
    for (const auto& option : options()) {
        text += help_entry(option_names(option), std::string(option.help) + " (default: " +
                                                     std::string(option.default_text) + ")");
    }
    return text;
}

LoadOutcome Settings::parse(const std::vector<std::string>& args) {
    // Applies only the command line, with no saved values. A ParserExit is passed back as the
    // outcome, and the first refused value throws SettingsError from apply.
    auto split = split_command_line(args);
    if (auto* exit = std::get_if<ParserExit>(&split)) {
        return *exit;
    }
    Settings settings;
    for (const auto& assignment : std::get<std::vector<Assignment>>(split)) {
        apply(settings, assignment);
    }
    return settings;
}

LoadOutcome Settings::load_with_last_used(const std::vector<std::string>& args,
                                          const LoadContext& context) {
    // Callers may pass their own environment; otherwise the real system environment is used.
    const utils::Environment& env =
        context.environment != nullptr ? *context.environment : utils::system_environment();
    const LastUsedParams params(context.config_dir);
    // Only the exact argument "--clear" counts. It removes the saved file before parsing, and such
    // a run neither merges nor saves anything.
    const bool clearing = std::find(args.begin(), args.end(), "--clear") != args.end();
    Json saved = Json::object();
    if (clearing) {
        params.clear();
    } else {
        saved = params.load();
    }
    // Parsing comes after the file has been loaded or cleared, so a failing parse still leaves a
    // cleared file cleared.
    LoadOutcome outcome = parse(args);
    auto* settings = std::get_if<Settings>(&outcome);
    if (settings == nullptr) {
        return outcome;
    }
    if (!clearing) {
        merge_saved(*settings, saved, given_fields(args));
    }
    // Runs after the merge, so combinations made with saved values are checked too, and before
    // "auto" values are replaced.
    check_option_combinations(*settings);
    const bool theme_auto = resolve_automatic(*settings, env);
    if (!clearing) {
        // What is saved is the resolved settings, with the view reset by remembered and the theme
        // kept as "auto" when it was automatic.
        params.save(remembered(*settings, saved),
                    theme_auto ? std::optional<std::string>("auto") : std::nullopt);
    }
    return outcome;
}

// The switches that default on are handed over inverted: header, emoji, color and cache become
// no_header, no_emoji, no_color and no_cache.
RunArgs Settings::to_run_args() const {
    RunArgs args;
    args.plan = plan;
    args.view = view;
    args.timezone = timezone;
    args.theme = theme;
    args.refresh_rate = refresh_rate;
    args.refresh_per_second = refresh_per_second;
    args.reset_hour = reset_hour;
    args.custom_limit_tokens = custom_limit_tokens;
    args.time_format = time_format;
    args.log_level = log_level;
    if (log_file) {
        args.log_file = log_file->string();
    }
    args.version = version;
    args.hide_model_distribution = hide_model_distribution;
    args.no_header = !header;
    args.no_emoji = !emoji;
    args.once = once;
    args.compact = compact;
    args.output = output;
    args.write_state = write_state;
    args.state_file = state_file;
    args.api = api;
    args.api_cache_file = api_cache_file;
    args.api_ttl_seconds = api_ttl_seconds;
    args.data_paths = data_paths;
    args.warehouse = warehouse;
    args.warehouse_file = warehouse_file;
    args.warehouse_retention_days = warehouse_retention_days;
    args.warehouse_import = warehouse_import;
    args.date_format = date_format;
    args.abbreviate_tokens = abbreviate_tokens;
    args.sparklines = sparklines;
    args.filter_models = filter_models;
    args.set_terminal_title = set_terminal_title;
    args.title_format = title_format;
    args.since = since;
    args.until = until;
    args.project = project;
    args.order = order;
    args.breakdown = breakdown;
    args.start_of_week = start_of_week;
    args.no_color = !color;
    args.no_cache = !cache;
    return args;
}

bool is_report_view(std::string_view view) {
    return std::find(std::begin(WAREHOUSE_REPORT_VIEWS), std::end(WAREHOUSE_REPORT_VIEWS), view) !=
           std::end(WAREHOUSE_REPORT_VIEWS);
}

void validate_title_format(std::string_view template_text) {
    // A title template is checked in three steps: it must parse, every field must be one of
    // TITLE_FORMAT_KEYS, and it must render with sample values. The trial render catches format
    // specs that do not fit a field's value type now rather than on the first redraw.
    std::vector<utils::TemplatePiece> pieces;
    try {
        pieces = utils::parse_template(template_text);
    } catch (const utils::TemplateError& error) {
        throw SettingsError(std::string("Invalid title-format template: ") + error.what());
    }
    for (const auto& piece : pieces) {
        if (piece.field && std::find(std::begin(TITLE_FORMAT_KEYS), std::end(TITLE_FORMAT_KEYS),
                                     piece.field->name) == std::end(TITLE_FORMAT_KEYS)) {
            throw SettingsError("Unknown title-format key: " + piece.field->name);
        }
    }
    const std::map<std::string, utils::TemplateValue, std::less<>> sample = {
        {"pct", 12.3},
        {"plan", std::string("pro")},
        {"used", std::int64_t{1200}},
        {"limit", std::int64_t{1900}},
        {"cost", 1.23},
        {"reset", std::string("17:00")},
        {"eta", std::string("Today 16:40")},
    };
    try {
        utils::render_template(template_text, sample);
    } catch (const utils::TemplateError& error) {
        throw SettingsError(std::string("Invalid title-format template: ") + error.what());
    }
}

bool is_table_view(std::string_view view) {
    return std::find(std::begin(TABLE_VIEWS), std::end(TABLE_VIEWS), view) != std::end(TABLE_VIEWS);
}

std::optional<std::string> parse_day(std::string_view text) {
    std::string digits;
    // Accepts exactly ten characters with dashes at 4 and 7, or exactly eight characters; both are
    // reduced to eight digits.
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
        digits = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) +
                 std::string(text.substr(8, 2));
    } else if (text.size() == 8) {
        digits = std::string(text);
    }
    if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(),
                                           [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
    }
    const date::year_month_day day{
        date::year{std::stoi(digits.substr(0, 4))},
        date::month{static_cast<unsigned>(std::stoi(digits.substr(4, 2)))},
        date::day{static_cast<unsigned>(std::stoi(digits.substr(6, 2)))}};
    // The calendar check refuses days that do not exist, such as day 31 of a 30-day month or month
    // 13.
    if (!day.ok()) {
        return std::nullopt;
    }
    // Always returns the dashed form, so YYYYMMDD input becomes YYYY-MM-DD.
    return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

void check_option_combinations(const Settings& settings) {
    // Both days are in the normalised YYYY-MM-DD form, so comparing the strings compares the
    // dates.
    if (settings.since && settings.until && *settings.since > *settings.until) {
        throw SettingsError("--since: " + *settings.since + " lies after --until " +
                            *settings.until);
    }
    // csv is refused only for the live views run as a loop; with --once they may print csv.
    const bool live_view = settings.view == "realtime" || settings.view == "session";
    if (live_view && !settings.once && settings.output == "csv") {
        throw SettingsError("--output: csv is not available for the " + settings.view +
                            " view; use it with --view daily, weekly, monthly, blocks, projects, "
                            "entries, sessions or burn-rate");
    }
}

std::string last_used_timestamp(std::chrono::system_clock::time_point when) {
    // Written with the local wall-clock time, for information only; load removes it again.
    return utils::format_wall_clock_iso(utils::local_wall_clock(when));
}

// ---- LastUsedParams -------------------------------------------------------------------------

LastUsedParams::LastUsedParams(std::optional<std::filesystem::path> config_dir)
    : m_dir(config_dir ? std::move(*config_dir) : utils::config_dir()),
      m_file(m_dir / "last_used.json") {}

void LastUsedParams::save(const Settings& settings,
                          const std::optional<std::string>& theme_override) const {
    // Any failure, including the write, is logged as a warning; saving never stops a run.
    try {
        Json data = Json::object();
        data["plan"] = settings.plan;
        data["theme"] = theme_override.value_or(settings.theme);
        data["timezone"] = settings.timezone;
        data["time_format"] = settings.time_format;
        data["refresh_rate"] = settings.refresh_rate;
        // An absent reset hour is saved as null, which apply_saved turns back into "no reset
        // hour".
        data["reset_hour"] = settings.reset_hour ? Json(*settings.reset_hour) : Json(nullptr);
        data["view"] = settings.view;
        data["timestamp"] = last_used_timestamp(std::chrono::system_clock::now());
        // The limit is left out when absent or 0, so a later merge keeps whatever the run has.
        if (settings.custom_limit_tokens && *settings.custom_limit_tokens != 0) {
            data["custom_limit_tokens"] = *settings.custom_limit_tokens;
        }
        // Runs that start at once (the desktop window and a command line) each write their
        // own temporary file, so neither save fails.
        utils::write_file_atomically(m_file,
                                     utils::write_json(data, utils::JsonStyle::pretty_ascii));
        settings_log().debug("Saved last used params to " + m_file.string());
    } catch (const std::exception& error) {
        settings_log().warning(std::string("Failed to save last used params: ") + error.what());
    }
}

Json LastUsedParams::load() const {
    try {
        if (!std::filesystem::exists(m_file)) {
            return Json::object();
        }
        // The parse is bounded by MAX_JSON_DEPTH. Any read or parse error, or a top level that is
        // not an object, gives a warning and an empty object, so the run carries on with defaults.
        Json data = utils::parse_json(utils::read_file(m_file), utils::MAX_JSON_DEPTH);
        if (!data.is_object()) {
            throw std::runtime_error("expected a JSON object, got " +
                                     std::string(data.type_name()));
        }
        // The timestamp is dropped here, so callers see only option values.
        data.erase("timestamp");
        settings_log().debug("Loaded last used params from " + m_file.string());
        return data;
    } catch (const std::exception& error) {
        settings_log().warning(std::string("Failed to load last used params: ") + error.what());
        return Json::object();
    }
}

void LastUsedParams::clear() const {
    try {
        // A missing file is not an error; only a failed removal is logged.
        if (std::filesystem::exists(m_file)) {
            std::filesystem::remove(m_file);
            settings_log().debug("Cleared last used params");
        }
    } catch (const std::exception& error) {
        settings_log().warning(std::string("Failed to clear last used params: ") + error.what());
    }
}

bool LastUsedParams::exists() const {
    std::error_code ignored;
    // The error_code overload reports an unreadable location as false instead of throwing.
    return std::filesystem::exists(m_file, ignored);
}

}  // namespace tallyhawk::core
