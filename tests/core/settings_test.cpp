/*
 * Checks Settings: command-line parsing into normalised values, help text, title-format templates
 * and conversion to RunArgs. It also checks the one-line messages for rule violations, which throw
 * SettingsError, and for parser errors, which return a ParserExit with status 2. Finally it covers
 * the last-used file that load_with_last_used merges, validates and saves. Parsing yields a
 * variant, so a run gets either Settings or a ParserExit carrying text and an exit status. The
 * LastUsedTest fixture saves into a temporary directory, resolves zone, clock and theme through a
 * FakeEnvironment, and captures warnings in a string stream.
 */
#include "tallyhawk/core/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/fake_environment.h"
#include "support/temp_home.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::core {
namespace {

using tallyhawk::testing::FakeEnvironment;
using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;
using Args = std::vector<std::string>;

// Returns default Settings after recording a failure when the parser ends the run, so callers can
// read fields without checking the variant.
Settings parsed(const Args& args) {
    auto outcome = Settings::parse(args);
    if (const auto* exit = std::get_if<ParserExit>(&outcome)) {
        ADD_FAILURE() << "parser ended the run: " << exit->text;
        return Settings{};
    }
    return std::get<Settings>(outcome);
}

// A ParserExit is returned, not thrown, so it also reads as '(accepted)'; the cases passed here
// must therefore get past the parser.
std::string validation_message(const Args& args) {
    try {
        Settings::parse(args);
    } catch (const SettingsError& error) {
        return error.what();
    }
    return "(accepted)";
}

// ---- Parsing and validation ---------------------------------------------------------------

TEST(SettingsParse, DefaultsMatchTheModel) {
    // An empty argument list must give every documented default, and the optional fields start
    // empty.
    const Settings s = parsed({});
    EXPECT_EQ(s.plan, "custom");
    EXPECT_EQ(s.view, "realtime");
    EXPECT_EQ(s.timezone, "auto");
    EXPECT_EQ(s.time_format, "auto");
    EXPECT_EQ(s.theme, "auto");
    EXPECT_EQ(s.refresh_rate, 10);
    EXPECT_EQ(s.refresh_per_second, 0.75);
    EXPECT_EQ(s.log_level, "INFO");
    EXPECT_TRUE(s.header);
    EXPECT_TRUE(s.emoji);
    EXPECT_EQ(s.output, "rich");
    EXPECT_EQ(s.filter_models, "all");
    EXPECT_EQ(s.api_ttl_seconds, 180);
    EXPECT_EQ(s.warehouse_retention_days, 365);
    EXPECT_EQ(s.title_format, "{pct}% {plan}");
    EXPECT_FALSE(s.custom_limit_tokens || s.reset_hour || s.log_file || s.state_file);
}

TEST(SettingsParse, ValuesAreNormalised) {
    // Choice values are lowercased except the log level, which is uppercased, while the zone keeps
    // its case. Both the '--opt value' and '--opt=value' forms are accepted.
    const Settings s = parsed({"--plan", "PRO", "--view", "Burn-Rate", "--theme=Dark",
                               "--log-level", "debug", "--output", "JSON", "--filter-models",
                               "Anthropic", "--reset-hour", "0", "--custom-limit-tokens", "50000",
                               "--refresh-per-second", "20", "--timezone", "Europe/Warsaw"});
    EXPECT_EQ(s.plan, "pro");
    EXPECT_EQ(s.view, "burn-rate");
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.log_level, "DEBUG");
    EXPECT_EQ(s.output, "json");
    EXPECT_EQ(s.filter_models, "anthropic");
    EXPECT_EQ(s.reset_hour, 0);
    EXPECT_EQ(s.custom_limit_tokens, 50000);
    EXPECT_EQ(s.refresh_per_second, 20.0);
    EXPECT_EQ(s.timezone, "Europe/Warsaw");
}

TEST(SettingsParse, SwitchesHaveOnAndOffForms) {
    // Each switch has a --no- form, and both forms of one switch may appear on the same line.
    const Settings s = parsed({"--no-header", "--no-emoji", "--once", "--compact", "--api",
                               "--warehouse", "--no-warehouse", "--debug"});
    EXPECT_FALSE(s.header);
    EXPECT_FALSE(s.emoji);
    EXPECT_TRUE(s.once);
    EXPECT_TRUE(s.compact);
    EXPECT_TRUE(s.api);
    EXPECT_FALSE(s.warehouse);  // the last form wins
    EXPECT_TRUE(s.debug);
}

// Each message names the option as it is typed, the value and what is allowed.
TEST(SettingsParse, RuleViolationsNameTheOptionTheValueAndTheRule) {
    // Zone names that differ only in case or lack their region get the closest known names, and an
    // unmatched one gets example names. Numeric options echo the raw text, so '1.5' and 'nan' are
    // rejected as typed. Date formats refuse time directives such as %H, unknown ones, and a
    // dangling %.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--plan", "gold"},
         "--plan: Invalid plan: gold. Must be one of: pro, max5, max20, team, custom"},
        {{"--view", "Hourly"},
         "--view: Invalid view: Hourly. Must be one of: realtime, daily, weekly, monthly, blocks, "
         "projects, session, entries, sessions, burn-rate"},
        {{"--order", "sideways"}, "--order: Invalid order: sideways. Must be one of: asc, desc"},
        {{"--start-of-week", "friday"},
         "--start-of-week: Invalid start-of-week: friday. Must be one of: monday, sunday"},
        {{"--since", "2026-02-30"},
         "--since: must be a date as YYYY-MM-DD or YYYYMMDD, got '2026-02-30'"},
        {{"--theme", "neon"},
         "--theme: Invalid theme: neon. Must be one of: light, dark, classic, auto"},
        {{"--output", "xml"},
         "--output: Invalid output: xml. Must be one of: rich, json, text, csv"},
        {{"--filter-models", "some"},
         "--filter-models: Invalid filter-models: some. Must be one of: all, anthropic"},
        {{"--timezone", "europe/warsaw"},
         "--timezone: Invalid timezone: europe/warsaw. Closest zone names: Europe/Warsaw"},
        {{"--timezone", "Warsaw"},
         "--timezone: Invalid timezone: Warsaw. Closest zone names: Europe/Warsaw"},
        {{"--timezone", "Mars/Phobos"},
         "--timezone: Invalid timezone: Mars/Phobos. Zone names look like UTC, Europe/Warsaw or "
         "America/New_York"},
        {{"--time-format", "12H"},
         "--time-format: Invalid time format: 12H. Must be '12h', '24h', or 'auto'"},
        {{"--log-level", "verbose"},
         "--log-level: Invalid log level: verbose. Must be one of: DEBUG, INFO, WARNING, ERROR, "
         "CRITICAL"},
        {{"--data-paths", "a,,b"}, "--data-paths: data-paths entries must not be blank, got a,,b"},
        {{"--data-paths", "a,"}, "--data-paths: data-paths entries must not be blank, got a,"},
        {{"--title-format", "{foo}"}, "--title-format: Unknown title-format key: foo"},
        {{"--refresh-rate", "0"},
         "--refresh-rate: must be a whole number of seconds from 1 to 60, got 0"},
        {{"--refresh-rate=61"},
         "--refresh-rate: must be a whole number of seconds from 1 to 60, got 61"},
        {{"--refresh-rate", "ten"},
         "--refresh-rate: must be a whole number of seconds from 1 to 60, got ten"},
        {{"--refresh-per-second", "0.05"},
         "--refresh-per-second: must be a number of redraws per second from 0.1 to 20, got 0.05"},
        {{"--refresh-per-second", "nan"},
         "--refresh-per-second: must be a number of redraws per second from 0.1 to 20, got nan"},
        {{"--reset-hour", "24"}, "--reset-hour: must be an hour of the day from 0 to 23, got 24"},
        {{"--reset-hour", "-1"}, "--reset-hour: must be an hour of the day from 0 to 23, got -1"},
        {{"--custom-limit-tokens", "0"},
         "--custom-limit-tokens: must be a whole number of tokens greater than 0, got 0"},
        {{"--api-ttl-seconds", "0"},
         "--api-ttl-seconds: must be a whole number of seconds of at least 1, got 0"},
        {{"--warehouse-retention-days", "1.5"},
         "--warehouse-retention-days: must be a whole number of days of at least 1, got 1.5"},
        {{"--date-format", "%d.%Q"},
         "--date-format: unsupported directive %Q in %d.%Q; use date directives such as %Y %m "
         "%d %b %B %a %j (e.g. %d.%m.%Y)"},
        {{"--date-format", "%H:%M"},
         "--date-format: unsupported directive %H in %H:%M; use date directives such as %Y %m "
         "%d %b %B %a %j (e.g. %d.%m.%Y)"},
        {{"--date-format", "day %"},
         "--date-format: unsupported directive % in day %; use date directives such as %Y %m "
         "%d %b %B %a %j (e.g. %d.%m.%Y)"},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(validation_message(args), message) << args[0];
    }
    // Accepted formats include %e, %F, an escaped '%%' and text with no directive, and each is
    // stored unchanged.
    for (const std::string format : {"%d.%m.%Y", "%a %e %b %Y", "%F", "100%% %j", "plain"}) {
        EXPECT_EQ(parsed({"--date-format", format}).date_format, format);
    }
}

TEST(SettingsParse, ParserErrorsAreOneLineThatNamesTheWayOut) {
    // Unknown options get the nearest option name when one is close, otherwise a pointer to
    // --help. The --no- prefix is refused on value options, a following option does not count as a
    // value, and switches refuse '=value'.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--bogus"}, "--bogus: unknown option; see tallyhawk --help"},
        {{"--bogus=1"}, "--bogus: unknown option; see tallyhawk --help"},
        {{"stray"}, "stray: unexpected argument; see tallyhawk --help"},
        {{"--pla", "pro"}, "--pla: unknown option; did you mean --plan?"},  // no abbreviations
        {{"--refersh-rate", "5"}, "--refersh-rate: unknown option; did you mean --refresh-rate?"},
        {{"--no-plan"}, "--no-plan: unknown option; did you mean --plan?"},
        {{"--plan"}, "--plan: needs a value, e.g. --plan custom"},
        {{"--plan", "--once"}, "--plan: needs a value, e.g. --plan custom"},
        {{"--reset-hour"}, "--reset-hour: needs a value, e.g. --reset-hour 9"},
        {{"--title-format"}, "--title-format: needs a value, e.g. --title-format '{pct}% {plan}'"},
        {{"--once=yes"}, "--once: is a switch and takes no value, got yes"},
        {{"--no-header=1"}, "--no-header: is a switch and takes no value, got 1"},
    };
    for (const auto& [args, message] : cases) {
        const auto outcome = Settings::parse(args);
        const auto* exit = std::get_if<ParserExit>(&outcome);
        ASSERT_NE(exit, nullptr) << args[0];
        EXPECT_EQ(exit->status, 2);
        // The text is the message plus one trailing newline, ready to print.
        EXPECT_EQ(exit->text, message + "\n");
    }
}

TEST(SettingsParse, ParserErrorsComeBeforeValidation) {
    // The unknown option ends the run with status 2 before the invalid plan is ever validated.
    const auto outcome = Settings::parse({"--plan", "gold", "--bogus"});
    ASSERT_TRUE(std::holds_alternative<ParserExit>(outcome));
    EXPECT_EQ(std::get<ParserExit>(outcome).status, 2);
}

TEST(SettingsParse, HelpListsEveryOptionInModelOrderWithDefaults) {
    for (const std::string flag : {"-h", "--help"}) {
        // Help wins over earlier valid options and exits with status 0 and the full help text.
        const auto outcome = Settings::parse({"--plan", "pro", flag});
        ASSERT_TRUE(std::holds_alternative<ParserExit>(outcome));
        EXPECT_EQ(std::get<ParserExit>(outcome).status, 0);
        EXPECT_EQ(std::get<ParserExit>(outcome).text, Settings::help_text());
    }
    const std::string help = Settings::help_text();
    EXPECT_NE(help.find("tallyhawk - Real-time token usage monitoring for Claude AI"),
              std::string::npos);
    // Each option is searched for from the previous match onward, so finding them all proves help
    // follows field_names order.
    std::size_t at = 0;
    for (const auto field : Settings::field_names()) {
        std::string option = "--" + std::string(field);
        std::replace(option.begin(), option.end(), '_', '-');
        // The name ends at a blank (value options) or a comma (switches).
        const auto found =
            std::min(help.find(" " + option + " ", at), help.find(" " + option + ",", at));
        ASSERT_NE(found, std::string::npos) << option << " missing or out of order";
        at = found;
    }
    EXPECT_NE(help.find("--plan PLAN"), std::string::npos);
    EXPECT_NE(help.find("(default: custom)"), std::string::npos);
    EXPECT_NE(help.find("--header, --no-header"), std::string::npos);
    EXPECT_NE(help.find("(default: {pct}% {plan})"), std::string::npos);
}

TEST(SettingsParse, DataPathsSplitTrimAndAccumulate) {
    // Repeated --data-paths add to the list instead of replacing it, and each comma-separated
    // entry is trimmed.
    EXPECT_EQ(parsed({"--data-paths", "a,b", "--data-paths", "c"}).data_paths,
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(parsed({"--data-paths= ~/x , /y "}).data_paths,
              (std::vector<std::string>{"~/x", "/y"}));
}

TEST(SettingsParse, NegativeNumbersAreValuesButOptionsAreNot) {
    // '-3' is not mistaken for an option, so it reaches the range check instead of the
    // needs-a-value error.
    EXPECT_EQ(validation_message({"--reset-hour", "-3"}),
              "--reset-hour: must be an hour of the day from 0 to 23, got -3");
    EXPECT_EQ(parsed({"--date-format", "%d.%m.%Y"}).date_format, "%d.%m.%Y");
}

TEST(TitleFormat, TemplateCheck) {
    // Key names are checked before anything else, so '{foo!x}' reports the key and not the
    // conversion. Text keys such as plan and eta refuse the float code 'f', and the integer key
    // used refuses a precision without a type, while '.1f' passes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{pct:.0f}% {reset}", ""},
        {"{pct}% {plan}", ""},
        {"{{literal}} {used}/{limit} {cost:.2f}$", ""},
        {"{plan!r:>8} {used:.1f} {pct!s}", ""},
        {"no fields at all", ""},
        {"{pct}% out {eta}", ""},
        {"{eta:.1f}", "Invalid title-format template: Unknown format code 'f' for a text value"},
        {"{foo}", "Unknown title-format key: foo"},
        {"{}", "Unknown title-format key: "},
        {"{pct.real}", "Unknown title-format key: pct.real"},
        {"{plan:.2f}", "Invalid title-format template: Unknown format code 'f' for a text value"},
        {"{used:.1}",
         "Invalid title-format template: Precision not allowed in integer format "
         "specifier"},
        {"{pct", "Invalid title-format template: expected '}' before end of string"},
        {"pct}", "Invalid title-format template: Single '}' encountered in format string"},
        {"{plan!x}", "Invalid title-format template: Unknown conversion specifier x"},
        {"{foo!x}", "Unknown title-format key: foo"},
    };
    for (const auto& [text, message] : cases) {
        std::string got;
        try {
            validate_title_format(text);
        } catch (const SettingsError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, message) << text;
    }
    EXPECT_EQ(parsed({"--title-format", "{pct:.0f}%"}).title_format, "{pct:.0f}%");
}

TEST(SettingsToNamespace, CopiesAndNegates) {
    Settings s = parsed({"--plan", "max5", "--no-header", "--log-file", "/tmp/x.log",
                         "--data-paths", "a", "--reset-hour", "5"});
    RunArgs args = s.to_run_args();
    EXPECT_EQ(args.plan, "max5");
    EXPECT_TRUE(args.no_header);
    EXPECT_FALSE(args.no_emoji);
    EXPECT_EQ(args.log_file, "/tmp/x.log");
    EXPECT_EQ(args.reset_hour, 5);
    EXPECT_EQ(args.data_paths, std::vector<std::string>{"a"});
    EXPECT_FALSE(args.data_path.has_value());
    args.data_paths.push_back("b");
    EXPECT_EQ(s.data_paths.size(), 1u);  // a fresh copy
}

// ---- Last-used parameters ----------------------------------------------------------------

class LastUsedTest : public ::testing::Test {
  protected:
    // Fixes what detection reads, so auto values resolve the same every run: COLORFGBG '0;15'
    // gives a light theme, and a locale time format using %T gives a 24h clock. Logging is reset
    // so warnings reach the captured stream.
    void SetUp() override {
        utils::reset_logging_for_tests();
        env.variables["TZ"] = "Europe/Warsaw";
        env.variables["COLORFGBG"] = "0;15";
        env.locale = utils::LocaleTimeFormats{"", "%a %d %b %Y %T"};
    }
    void TearDown() override { utils::reset_logging_for_tests(); }

    // Runs the whole load, merge and save path; std::get throws bad_variant_access if a case ends
    // in a ParserExit instead.
    Settings load(const Args& args) {
        auto outcome = Settings::load_with_last_used(args, {dir.path(), &env});
        return std::get<Settings>(outcome);
    }
    std::filesystem::path file() const { return dir.path() / "last_used.json"; }
    utils::Json saved() const { return utils::parse_json(read_text(file())); }

    TempDir dir;
    FakeEnvironment env;
    std::ostringstream warnings;
    // Declared after warnings, so it is destroyed first and never outlives the stream it writes
    // to.
    utils::ScopedUnconfiguredStream redirect{warnings};
};

TEST_F(LastUsedTest, FirstRunResolvesAndSavesInKeyOrder) {
    // Auto values are resolved for the run, but the file stores the choice: theme is saved as
    // 'auto', while zone and clock are saved as detected. Keys come in a fixed order, the custom
    // limit is saved even with a non-custom plan, and no temporary file is left.
    const Settings s = load({"--plan", "max20", "--reset-hour", "7", "--custom-limit-tokens", "9"});
    EXPECT_EQ(s.timezone, "Europe/Warsaw");
    EXPECT_EQ(s.time_format, "24h");
    EXPECT_EQ(s.theme, "light");
    const std::string text = read_text(file());
    const std::regex form(
        "\\{\n  \"plan\": \"max20\",\n  \"theme\": \"auto\",\n  \"timezone\": \"Europe/Warsaw\",\n"
        "  \"time_format\": \"24h\",\n  \"refresh_rate\": 10,\n  \"reset_hour\": 7,\n"
        "  \"view\": \"realtime\",\n  \"timestamp\": "
        "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\",\n"
        "  \"custom_limit_tokens\": 9\n\\}");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "last_used.tmp"));
    EXPECT_EQ(warnings.str(), "");
}

TEST_F(LastUsedTest, ZonesAreShownByTheirCanonicalNames) {
    // Zone names are made canonical regardless of case, Etc/UTC shows as UTC, and a leading ':' in
    // TZ is ignored.
    env.variables["TZ"] = "etc/utc";
    EXPECT_EQ(load({}).timezone, "UTC");
    EXPECT_EQ(saved()["timezone"], "UTC");
    EXPECT_EQ(load({"--timezone", "Etc/UTC"}).timezone, "UTC");
    env.variables["TZ"] = ":europe/warsaw";
    EXPECT_EQ(load({"--timezone", "auto"}).timezone, "Europe/Warsaw");
}

TEST_F(LastUsedTest, OnlyDailyAndMonthlyOfTheTableViewsAreRemembered) {
    struct Case {
        const char* view;
        const char* saved;
    };
    for (const auto& c :
         // A per-run view leaves the view saved before it (here monthly) in place.
         {Case{"daily", "daily"}, Case{"monthly", "monthly"}, Case{"weekly", "monthly"},
          Case{"blocks", "monthly"}, Case{"projects", "monthly"}}) {
        // Range and order options belong to one run and are never saved.
        load({"--view", c.view, "--since", "2026-12-01", "--order", "desc"});
        EXPECT_EQ(saved()["view"], c.saved) << c.view;
        EXPECT_FALSE(saved().contains("since"));
        EXPECT_FALSE(saved().contains("order"));
    }
}

TEST_F(LastUsedTest, CombinationsAreCheckedAfterSavedValuesMerge) {
    // The csv check runs on the merged values, and with a live view it needs --once. The
    // since/until check also runs after merging and allows equal days.
    load({"--view", "daily"});
    // The saved daily view makes csv usable; a live view does not.
    EXPECT_EQ(load({"--output", "csv"}).output, "csv");
    EXPECT_THROW(load({"--view", "session", "--output", "csv"}), SettingsError);
    EXPECT_EQ(load({"--view", "session", "--output", "csv", "--once"}).output, "csv");
    EXPECT_THROW(load({"--since", "2026-12-02", "--until", "2026-12-01"}), SettingsError);
    EXPECT_EQ(load({"--since", "2026-12-01", "--until", "2026-12-01"}).since, "2026-12-01");
}

TEST(ParseDay, AcceptsBothFormsOfCalendarDatesOnly) {
    struct Case {
        const char* text;
        std::optional<std::string> day;
    };
    // Both forms must be exact in length with zero-padded fields, and impossible days, such as a
    // leap day in a non-leap year, are refused.
    const Case cases[] = {
        {"2026-12-01", "2026-12-01"}, {"20261201", "2026-12-01"},   {"2024-02-29", "2024-02-29"},
        {"2025-02-29", std::nullopt}, {"2026-13-01", std::nullopt}, {"2026-12-32", std::nullopt},
        {"2026-1-01", std::nullopt},  {"2026/12/01", std::nullopt}, {"202612011", std::nullopt},
        {"", std::nullopt},           {"abcdefgh", std::nullopt},   {"2026-12-0x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_day(c.text), c.day) << c.text;
    }
}

TEST_F(LastUsedTest, SavedFileEscapesNonAscii) {
    env.variables["TZ"] = "Europe/Z\xc3\xbcrich";
    load({});
    EXPECT_NE(read_text(file()).find("\"Europe/Z\\u00fcrich\""), std::string::npos);
}

TEST_F(LastUsedTest, SavedValuesFillWhatTheCommandLineLeavesOut) {
    // Saved values fill options left out now, and options given now replace them and are saved in
    // their place.
    load({"--view", "daily", "--plan", "pro", "--refresh-rate", "20"});
    const Settings s = load({"--plan", "max5"});
    EXPECT_EQ(s.view, "daily");
    EXPECT_EQ(s.plan, "max5");
    EXPECT_EQ(s.refresh_rate, 20);
    EXPECT_EQ(saved()["plan"], "max5");
}

TEST_F(LastUsedTest, ResolvedZoneAndClockAreNotDetectedAgain) {
    // A saved zone and clock are reused as stored, so neither TZ, the locale nor any command is
    // consulted until auto is asked for again.
    load({});
    env.commands_run.clear();
    env.locale_queries = 0;
    env.variables["TZ"] = "Asia/Tokyo";
    const Settings s = load({});
    EXPECT_EQ(s.timezone, "Europe/Warsaw");
    EXPECT_EQ(env.locale_queries, 0);
    EXPECT_TRUE(env.commands_run.empty());
    // Asking for auto again detects again.
    EXPECT_EQ(load({"--timezone", "auto"}).timezone, "Asia/Tokyo");
}

TEST_F(LastUsedTest, CustomPlanChosenAnewDropsTheSavedLimit) {
    std::filesystem::create_directories(dir.path());
    // The saved file has a non-custom plan plus a limit. Choosing custom anew drops the stale
    // limit, reusing the saved plan keeps it, and an explicit limit replaces it.
    const std::string file_text =
        R"({"plan": "max5", "custom_limit_tokens": 50000, "timezone": "UTC", "time_format": "24h"})";
    std::ofstream(file()) << file_text;
    Settings s = load({"--plan", "custom"});
    EXPECT_EQ(s.plan, "custom");
    EXPECT_FALSE(s.custom_limit_tokens.has_value());
    EXPECT_FALSE(saved().contains("custom_limit_tokens"));

    std::ofstream(file()) << file_text;
    s = load({});
    EXPECT_EQ(s.plan, "max5");
    EXPECT_EQ(s.custom_limit_tokens, 50000);

    std::ofstream(file()) << file_text;
    s = load({"--plan", "custom", "--custom-limit-tokens", "70000"});
    EXPECT_EQ(s.custom_limit_tokens, 70000);
    EXPECT_EQ(saved()["custom_limit_tokens"], 70000);
}

TEST_F(LastUsedTest, AutoThemeIsDetectedEveryRunAndSavedAsAuto) {
    // Theme detection runs on every load, so a changed COLORFGBG changes the result while the file
    // keeps 'auto'; an explicit theme is saved as given.
    load({});
    env.variables["COLORFGBG"] = "15;0";
    const Settings s = load({});
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(saved()["theme"], "auto");
    EXPECT_EQ(load({"--theme", "classic"}).theme, "classic");
    EXPECT_EQ(saved()["theme"], "classic");
}

TEST_F(LastUsedTest, DebugRaisesTheLogLevel) {
    // --debug forces DEBUG over any --log-level and does not carry over to the next run.
    EXPECT_EQ(load({"--debug", "--log-level", "error"}).log_level, "DEBUG");
    EXPECT_EQ(load({}).log_level, "INFO");
}

TEST_F(LastUsedTest, BadFilesWarnAndTheRunGoesOn) {
    // A failed load of any kind logs a warning with a fixed prefix, and the run continues with the
    // command-line values.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{not json", "Failed to load last used params: "},
        {"[1, 2]", "Failed to load last used params: expected a JSON object, got array"},
        // Nested far beyond any document of ours: refused, not a stack overflow.
        {R"({"plan": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "Failed to load last used params: "},
    };
    for (const auto& [content, warning] : cases) {
        std::ofstream(file()) << content;
        warnings.str("");
        const Settings s = load({"--plan", "pro"});
        EXPECT_EQ(s.plan, "pro");
        // rfind at position 0 only checks that the warnings start with the expected text; any
        // parser detail after it is left open.
        EXPECT_EQ(warnings.str().rfind(warning, 0), 0u) << warnings.str();
        EXPECT_EQ(saved()["plan"], "pro");  // the run saves a sound file again
    }
}

TEST_F(LastUsedTest, UnknownKeysAndRejectedValuesAreSkippedOneByOne) {
    // Each saved key is checked on its own. Unknown keys and nulls are dropped silently, invalid
    // values warn and fall back, and accepted values are normalised as on the command line, so
    // 'LIGHT' becomes light.
    std::ofstream(file()) << R"({"plan": "gold", "veiw": "daily", "view": "monthly",
        "refresh_rate": 99, "reset_hour": null, "timezone": "Nowhere/City", "theme": "LIGHT",
        "time_format": "24h"})";
    const Settings s = load({});
    EXPECT_EQ(s.plan, "custom");
    EXPECT_EQ(s.view, "monthly");
    EXPECT_EQ(s.refresh_rate, 10);
    EXPECT_EQ(s.theme, "light");
    EXPECT_EQ(s.timezone, "Europe/Warsaw");  // detected again instead
    EXPECT_EQ(warnings.str(),
              "Ignoring saved plan from last used params: Invalid plan: gold. Must be one of: "
              "pro, max5, max20, team, custom\n"
              "Ignoring saved refresh_rate from last used params: must be a whole number of "
              "seconds from 1 to 60, got 99\n"
              "Ignoring saved timezone from last used params: Invalid timezone: Nowhere/City. "
              "Zone names look like UTC, Europe/Warsaw or America/New_York\n");
}

TEST_F(LastUsedTest, ReportViewsAndOutputFormsAreNotRemembered) {
    // Report views and output switches apply to one run only; the saved view stays the last
    // display view.
    load({"--view", "daily", "--plan", "pro"});
    const Settings report = load({"--view", "entries", "--output", "csv", "--compact"});
    EXPECT_EQ(report.view, "entries");
    EXPECT_EQ(saved()["view"], "daily");
    for (const char* key : {"output", "compact", "once"}) {
        EXPECT_FALSE(saved().contains(key)) << key;
    }
    const Settings next = load({});
    EXPECT_EQ(next.view, "daily");
    EXPECT_EQ(next.output, "rich");
    EXPECT_FALSE(next.compact);
    EXPECT_EQ(next.plan, "pro");
    // Without a display view saved before, the default is left behind.
    std::filesystem::remove(file());
    load({"--view", "sessions", "--output", "json"});
    EXPECT_EQ(saved()["view"], "realtime");
    EXPECT_EQ(warnings.str(), "");
}

TEST_F(LastUsedTest, SavedValuesNoRunCanUseAreIgnoredWithANotice) {
    // A file holding per-run keys: each is skipped with its own notice, and the run rewrites the
    // file without them.
    std::ofstream(file()) << R"({"plan": "pro", "view": "Entries", "output": "csv",
        "once": true, "data_paths": ["/elsewhere"]})";
    const Settings s = load({});
    EXPECT_EQ(s.plan, "pro");
    EXPECT_EQ(s.view, "realtime");
    EXPECT_EQ(s.output, "rich");
    EXPECT_FALSE(s.once);
    EXPECT_TRUE(s.data_paths.empty());
    EXPECT_EQ(warnings.str(),
              "Ignoring saved view from last used params: the report view Entries runs only "
              "when --view names it\n"
              "Ignoring saved output from last used params: only display preferences are "
              "remembered\n"
              "Ignoring saved once from last used params: only display preferences are "
              "remembered\n"
              "Ignoring saved data_paths from last used params: only display preferences are "
              "remembered\n");
    EXPECT_EQ(saved()["view"], "realtime");  // the file is sound again
}

TEST_F(LastUsedTest, ClearDeletesAndSavesNothing) {
    // --clear deletes the file, runs with defaults and saves nothing.
    load({"--plan", "pro"});
    ASSERT_TRUE(LastUsedParams(dir.path()).exists());
    const Settings s = load({"--clear"});
    EXPECT_EQ(s.plan, "custom");
    EXPECT_FALSE(LastUsedParams(dir.path()).exists());
    // The next plain run detects afresh and saves again.
    env.locale_queries = 0;
    load({});
    // One locale query shows that the clock is detected again once the file is gone.
    EXPECT_EQ(env.locale_queries, 1);
    EXPECT_TRUE(LastUsedParams(dir.path()).exists());
}

TEST_F(LastUsedTest, ValidationErrorSavesNothing) {
    // Saving happens only after validation passes.
    EXPECT_THROW(load({"--plan", "gold"}), SettingsError);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LastUsedTest, ParserExitSavesNothing) {
    // Help ends the run before anything is saved.
    const auto outcome = Settings::load_with_last_used({"--help"}, {dir.path(), &env});
    EXPECT_TRUE(std::holds_alternative<ParserExit>(outcome));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LastUsedTest, UnwritableDirectoryOnlyWarns) {
    // A regular file stands where the directory should be, so saving fails; the run still gets
    // Settings, and only a warning is logged.
    const auto blocked = dir.write("blocked", "a file, not a directory");
    const auto outcome = Settings::load_with_last_used({}, {blocked / "sub", &env});
    EXPECT_TRUE(std::holds_alternative<Settings>(outcome));
    EXPECT_EQ(warnings.str().rfind("Failed to save last used params: ", 0), 0u) << warnings.str();
}

TEST_F(LastUsedTest, RunsSavingAtOnceAllSucceedAndLeaveNoTemporary) {
    // Four processes each save 200 times at once. Every save must succeed, the file must read back
    // intact, and the directory must hold only that one file.
    const Settings settings = load({"--plan", "max5"});
    // The children start saving together once the parent closes the pipe.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < 4; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char ignored;
            // Blocks until the parent closes its write end, when read returns end-of-file.
            [[maybe_unused]] const auto got = ::read(start[0], &ignored, 1);
            for (int i = 0; i < 200; ++i) {
                LastUsedParams(dir.path()).save(settings);
            }
            // A failed save is only a warning, so the child reports it by its status.
            ::_exit(warnings.str().empty() ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    // Each child must exit normally with status 0; a non-zero status means one of its saves
    // warned.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(saved()["plan"], "max5");
    // Counting directory entries proves no temporary file was left by any process.
    const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                                       std::filesystem::directory_iterator{});
    EXPECT_EQ(entries, 1);
}

TEST_F(LastUsedTest, LoadDropsTheTimestamp) {
    load({});
    // load returns the stored values without the timestamp.
    const utils::Json values = LastUsedParams(dir.path()).load();
    EXPECT_FALSE(values.contains("timestamp"));
    EXPECT_EQ(values["plan"], "custom");
}

TEST(LastUsedTimestamp, LocalTimeWithOptionalMicroseconds) {
    // With TZ set to UTC and reloaded by tzset, local time equals UTC, so the expected text is
    // fixed.
    tallyhawk::testing::ScopedEnv zone("TZ", std::string("UTC"));
    tzset();
    using namespace std::chrono;
    const sys_time<microseconds> base = sys_days{year{2025} / 1 / 2} + 3h + 4min + 5s;
    EXPECT_EQ(last_used_timestamp(base), "2025-01-02T03:04:05");
    // Microseconds appear only when non-zero, always as six digits.
    EXPECT_EQ(last_used_timestamp(base + 120us), "2025-01-02T03:04:05.000120");
}

}  // namespace
}  // namespace tallyhawk::core
