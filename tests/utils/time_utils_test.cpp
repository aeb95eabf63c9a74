#include "tallyhawk/utils/time_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "support/fake_environment.h"
#include "support/temp_home.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::utils {
namespace {

using tallyhawk::testing::FakeEnvironment;
using tallyhawk::testing::FakeTerminalScript;
using tallyhawk::testing::reply_script;

CommandResult ok(std::string output) {
    return CommandResult{0, std::move(output)};
}

// Collects the warnings that reach standard error before logging is configured.
class WarningCapture {
  public:
    WarningCapture() { reset_logging_for_tests(); }
    ~WarningCapture() { reset_logging_for_tests(); }
    std::string text() const { return m_stream.str(); }

  private:
    std::ostringstream m_stream;
    ScopedUnconfiguredStream m_redirect{m_stream};
};

// ---- Time zone ------------------------------------------------------------------------

TEST(SystemTimezone, FirstSourceThatAnswersWins) {
    struct Case {
        const char* name;
        Platform platform;
        std::map<std::string, std::string> variables;
        std::map<std::string, std::string> files;
        std::map<std::string, CommandResult> commands;
        std::optional<std::string> windows_zone;
        std::string expected;
    };
    const std::string readlink = "readlink /etc/localtime";
    const std::string timedatectl = "timedatectl show -p Timezone --value";
    const std::vector<Case> cases = {
        {"TZ is returned unchecked",
         Platform::linux_os,
         {{"TZ", "Mars/Phobos"}},
         {{"/etc/timezone", "Europe/Warsaw\n"}},
         {},
         {},
         "Mars/Phobos"},
        {"empty TZ is skipped",
         Platform::linux_os,
         {{"TZ", ""}},
         {{"/etc/timezone", " Europe/Warsaw\n"}},
         {},
         {},
         "Europe/Warsaw"},
        {"blank /etc/timezone falls to timedatectl",
         Platform::linux_os,
         {},
         {{"/etc/timezone", "  \n"}},
         {{timedatectl, ok("America/New_York\n")}},
         {},
         "America/New_York"},
        {"timedatectl failing",
         Platform::linux_os,
         {},
         {},
         {{timedatectl, {1, "Asia/Tokyo"}}},
         {},
         "UTC"},
        {"neither file nor timedatectl", Platform::linux_os, {}, {}, {}, {}, "UTC"},
        {"macOS zoneinfo link",
         Platform::macos,
         {},
         {},
         {{readlink, ok("/var/db/timezone/zoneinfo/Europe/Warsaw\n")}},
         {},
         "Europe/Warsaw"},
        {"macOS link without zoneinfo skips the Linux sources",
         Platform::macos,
         {},
         {{"/etc/timezone", "Europe/Warsaw"}},
         {{readlink, ok("/etc/other")}},
         {},
         "UTC"},
        {"Windows zone known to the database",
         Platform::windows,
         {},
         {},
         {},
         "Europe/Berlin",
         "Europe/Berlin"},
        {"other platforms",
         Platform::other,
         {},
         {{"/etc/timezone", "Europe/Warsaw"}},
         {},
         {},
         "UTC"},
    };
    for (const auto& c : cases) {
        FakeEnvironment env;
        env.platform_value = c.platform;
        env.variables = c.variables;
        env.files = c.files;
        env.commands = c.commands;
        env.windows_zone = c.windows_zone;
        EXPECT_EQ(get_system_timezone(env), c.expected) << c.name;
    }
}

TEST(SystemTimezone, UnknownWindowsZoneWarnsAndGivesUtc) {
    WarningCapture warnings;
    FakeEnvironment env;
    env.platform_value = Platform::windows;
    env.windows_zone = "Not/AZone";
    EXPECT_EQ(get_system_timezone(env), "UTC");
    EXPECT_EQ(warnings.text(), "Detected invalid Windows timezone 'Not/AZone', using UTC\n");
}

// ---- Clock format -----------------------------------------------------------------------

TEST(SystemTimeFormat, PlatformSourcesThenLocale) {
    const LocaleTimeFormats german{"", "%a %d %b %Y %T %Z"};
    const LocaleTimeFormats american{"%I:%M:%S %p", "%a %d %b %Y %r %Z"};
    const LocaleTimeFormats hour_in_date_time{"", "%a %I:%M"};
    struct Case {
        const char* name;
        Platform platform;
        std::map<std::string, CommandResult> commands;
        std::optional<LocaleTimeFormats> locale;
        std::optional<std::string> windows_clock;
        std::string expected;
    };
    const std::string locale_cmd = "locale LC_TIME";
    const std::string defaults_cmd = "defaults read NSGlobalDomain AppleICUForce12HourTime";
    const std::string date_cmd = "date +%r";
    const std::vector<Case> cases = {
        {"Linux en_US locale",
         Platform::linux_os,
         {{locale_cmd, ok("LC_TIME=\"en_US.UTF-8\"\n")}},
         german,
         {},
         "12h"},
        {"Linux en_AU without quotes",
         Platform::linux_os,
         {{locale_cmd, ok("en_AU.UTF-8")}},
         german,
         {},
         "12h"},
        {"Linux de_DE goes to the locale step",
         Platform::linux_os,
         {{locale_cmd, ok("de_DE.UTF-8")}},
         german,
         {},
         "24h"},
        {"Linux locale command failing, 12-hour locale",
         Platform::linux_os,
         {{locale_cmd, {1, "en_US"}}},
         american,
         {},
         "12h"},
        {"Linux, %I in the date-and-time format",
         Platform::linux_os,
         {},
         hour_in_date_time,
         {},
         "12h"},
        {"locale cannot be set", Platform::linux_os, {}, std::nullopt, {}, "24h"},
        {"macOS forced 12-hour", Platform::macos, {{defaults_cmd, ok("1\n")}}, german, {}, "12h"},
        {"macOS date shows PM",
         Platform::macos,
         {{defaults_cmd, {1, ""}}, {date_cmd, ok("03:07:09 PM\n")}},
         german,
         {},
         "12h"},
        {"macOS 24-hour date",
         Platform::macos,
         {{defaults_cmd, ok("0")}, {date_cmd, ok("15:07:09")}},
         german,
         {},
         "24h"},
        {"macOS failing date", Platform::macos, {{date_cmd, {1, "PM"}}}, german, {}, "24h"},
        {"Windows h and t", Platform::windows, {}, german, "h:mm:ss tt", "12h"},
        {"Windows 24-hour", Platform::windows, {}, german, "HH:mm:ss", "24h"},
    };
    for (const auto& c : cases) {
        FakeEnvironment env;
        env.platform_value = c.platform;
        env.commands = c.commands;
        env.locale = c.locale;
        env.windows_clock = c.windows_clock;
        EXPECT_EQ(get_system_time_format(env), c.expected) << c.name;
    }
}

TEST(TimeFormatPreference, RecordAnswersWithoutAskingTheSystem) {
    struct Record {
        std::string time_format;
    };
    FakeEnvironment env;
    env.locale = LocaleTimeFormats{"%I:%M:%S %p", ""};
    EXPECT_FALSE(get_time_format_preference(Record{"24h"}, env));
    EXPECT_TRUE(get_time_format_preference(Record{"12h"}, env));
    EXPECT_TRUE(env.commands_run.empty());
    EXPECT_EQ(env.locale_queries, 0);

    // "auto" (or no record) gives no answer, so the system decides.
    EXPECT_TRUE(get_time_format_preference(Record{"auto"}, env));
    EXPECT_TRUE(get_time_format_preference(static_cast<const Record*>(nullptr), env));
    EXPECT_EQ(env.locale_queries, 2);
    EXPECT_EQ(TimeFormatDetector::detect_from_cli(std::nullopt), std::nullopt);
}

// ---- Terminal background ----------------------------------------------------------------

TEST(BackgroundDetection, EnvironmentSourcesInOrder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::optional<std::string> reply;  // absent: no terminal
        BackgroundType expected;
        bool queries_terminal;
    };
    const std::string white = "\x1b]11;rgb:ffff/ffff/ffff\x1b\\";
    const std::vector<Case> cases = {
        {"COLORFGBG 15;0", {{"COLORFGBG", "15;0"}}, white, BackgroundType::DARK, false},
        {"COLORFGBG 0;15", {{"COLORFGBG", "0;15"}}, std::nullopt, BackgroundType::LIGHT, false},
        {"COLORFGBG three parts",
         {{"COLORFGBG", "15;default;0"}},
         white,
         BackgroundType::DARK,
         false},
        {"COLORFGBG not a number goes on to the hints",
         {{"COLORFGBG", "0;default"}, {"TERM", "xterm-Light"}},
         std::nullopt,
         BackgroundType::LIGHT,
         false},
        {"COLORFGBG one part goes on",
         {{"COLORFGBG", "7"}, {"TERM_PROGRAM", "Apple_Terminal"}},
         std::nullopt,
         BackgroundType::LIGHT,
         false},
        {"WT_SESSION", {{"WT_SESSION", "abc"}}, white, BackgroundType::DARK, false},
        {"empty WT_SESSION is no hint", {{"WT_SESSION", ""}}, white, BackgroundType::LIGHT, true},
        {"iTerm", {{"TERM_PROGRAM", "iTerm.app"}}, white, BackgroundType::DARK, false},
        {"TERM dark", {{"TERM", "solarized-DARK"}}, white, BackgroundType::DARK, false},
        {"no hint, the terminal decides",
         {{"TERM_PROGRAM", "vscode"}, {"TERM", "xterm-256color"}},
         white,
         BackgroundType::LIGHT,
         true},
        {"no hint and no reply",
         {{"TERM_PROGRAM", "vscode"}, {"TERM", "xterm-256color"}},
         "",
         BackgroundType::DARK,
         true},
        {"no terminal at all", {}, std::nullopt, BackgroundType::DARK, true},
    };
    for (const auto& c : cases) {
        FakeEnvironment env;
        env.variables = c.variables;
        if (c.reply) {
            env.terminal = reply_script(*c.reply);
        }
        EXPECT_EQ(detect_background(env), c.expected) << c.name;
        EXPECT_EQ(env.terminal_opens, c.queries_terminal ? 1 : 0) << c.name;
    }
}

TEST(BackgroundDetection, ClassifiesReplies) {
    struct Case {
        std::string reply;
        BackgroundType expected;
    };
    const std::vector<Case> cases = {
        {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", BackgroundType::LIGHT},
        {"\x1b]11;rgb:0000/0000/0000\x1b\\", BackgroundType::DARK},
        {"\x1b]11;rgb:FFFF/FFFF/FFFF\x1b\\", BackgroundType::UNKNOWN},
        {"rgb:7f7f/7f7f/7f7f", BackgroundType::DARK},   // brightness exactly 127
        {"rgb:8080/8080/8080", BackgroundType::LIGHT},  // 128
        {"rgb:f/f/f", BackgroundType::DARK},            // single digits count as 0
        {"rgb:00/ff/00", BackgroundType::LIGHT},        // green weighs most: 149.7
        {"rgb:ff/00/ff", BackgroundType::DARK},         // 104.55
        {"no colour here", BackgroundType::UNKNOWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackgroundDetector::classify_reply(c.reply), c.expected) << c.reply;
    }
}

TEST(BackgroundDetection, QueryWritesOsc11AndRestoresTheTerminal) {
    FakeTerminalScript script = reply_script("\x1b]11;rgb:ffff/ffff/ffff\x1b\\left over");
    tallyhawk::testing::FakeTerminal terminal(script);
    EXPECT_EQ(BackgroundDetector::query_channel(terminal), BackgroundType::LIGHT);
    EXPECT_EQ(script.written, "\x1b]11;?\x1b\\");
    EXPECT_EQ(script.raw_switches, 1);
    EXPECT_EQ(script.restores, 1);
    // Reading stops at the string terminator.
    EXPECT_EQ(script.characters_read, std::string("\x1b]11;rgb:ffff/ffff/ffff\x1b\\").size());
}

TEST(BackgroundDetection, QueryReadsAtMostFiftyCharacters) {
    FakeTerminalScript script = reply_script(std::string(80, 'x') + "rgb:ffff/ffff/ffff");
    tallyhawk::testing::FakeTerminal terminal(script);
    EXPECT_EQ(BackgroundDetector::query_channel(terminal), BackgroundType::UNKNOWN);
    EXPECT_EQ(script.characters_read, 50u);
    EXPECT_EQ(script.restores, 1);
}

TEST(BackgroundDetection, QueryFailuresGiveUnknownAndRestore) {
    WarningCapture warnings;
    FakeTerminalScript no_reply = reply_script("");
    tallyhawk::testing::FakeTerminal silent(no_reply);
    EXPECT_EQ(BackgroundDetector::query_channel(silent), BackgroundType::UNKNOWN);
    EXPECT_EQ(no_reply.restores, 1);

    FakeTerminalScript broken_write = reply_script("rgb:ffff/ffff/ffff");
    broken_write.fail_write = true;
    tallyhawk::testing::FakeTerminal failing(broken_write);
    EXPECT_EQ(BackgroundDetector::query_channel(failing), BackgroundType::UNKNOWN);
    EXPECT_EQ(broken_write.restores, 1);
    EXPECT_EQ(warnings.text(), "");

    FakeTerminalScript broken_restore = reply_script("rgb:ffff/ffff/ffff");
    broken_restore.fail_restore = true;
    tallyhawk::testing::FakeTerminal stuck(broken_restore);
    EXPECT_EQ(BackgroundDetector::query_channel(stuck), BackgroundType::UNKNOWN);
    EXPECT_EQ(warnings.text(),
              "Failed to restore terminal settings during OSC query: restore failed\n");
}

// ---- Formatters ---------------------------------------------------------------------------

TEST(FormatDisplayTime, TwelveAndTwentyFourHourForms) {
    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::seconds;
    const auto day = std::chrono::sys_days{std::chrono::year{2025} / 6 / 20};
    const auto at = [&](int h, int m, int s, std::int32_t offset = 0) {
        return Instant::from_utc(SysMicros{day + hours(h) + minutes(m) + seconds(s)}, offset);
    };
    struct Case {
        Instant value;
        bool twelve;
        bool with_seconds;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {at(15, 7, 9), true, true, "3:07:09 PM"},
        {at(15, 7, 9), true, false, "3:07 PM"},
        {at(15, 7, 9), false, true, "15:07:09"},
        {at(15, 7, 9), false, false, "15:07"},
        {at(0, 5, 0), true, false, "12:05 AM"},
        {at(12, 0, 0), true, false, "12:00 PM"},
        {at(0, 5, 0), false, true, "00:05:00"},
        // Shown in its own offset: 22:30 UTC at +02:00 is 00:30.
        {at(22, 30, 0, 7200), false, false, "00:30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_display_time(c.value, c.twelve, c.with_seconds), c.expected) << c.expected;
    }
}

#if defined(__linux__)
// A given clock form is used as it is: asking the system starts `locale`, which a screen
// that formats its times on every redraw must not do.
TEST(FormatDisplayTime, AGivenClockFormAsksNoProgram) {
    testing::TempDir bin;
    const std::filesystem::path asked = bin.path() / "asked";
    const std::filesystem::path script =
        bin.write("locale", "#!/bin/sh\necho yes > '" + asked.string() + "'\necho LC_TIME=C\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const testing::ScopedEnv path("PATH", bin.path().string());
    const Instant noon = Instant::from_utc(SysMicros{std::chrono::hours{12}}, 0);
    EXPECT_EQ(format_display_time(noon, false, false), "12:00");
    EXPECT_FALSE(std::filesystem::exists(asked));
    format_display_time(noon, std::nullopt, false);  // not given: the system is asked
    EXPECT_TRUE(std::filesystem::exists(asked));
}
#endif

TEST(FormatTime, MinutesHoursAndRest) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0m"},       {45, "45m"},    {59.9, "59m"},  {60, "1h"},
        {61.5, "1h 1m"}, {125, "2h 5m"}, {120.99, "2h"}, {1500, "25h"},
    };
    for (const auto& [minutes, expected] : cases) {
        EXPECT_EQ(format_time(minutes), expected) << minutes;
    }
    EXPECT_THROW(format_time(NAN), std::domain_error);
}

TEST(Percentage, RoundsHalfToEven) {
    struct Case {
        double part;
        double whole;
        int places;
        double expected;
    };
    const std::vector<Case> cases = {
        {1, 16, 1, 6.2},   // 6.25 is exact: the tie goes to the even digit
        {3, 16, 1, 18.8},  // 18.75 likewise
        {5, 0, 1, 0.0},   {1, 3, 2, 33.33}, {50, 200, 0, 25.0}, {250, 200, 1, 125.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentage(c.part, c.whole, c.places), c.expected) << c.part << "/" << c.whole;
    }
}

}  // namespace
}  // namespace tallyhawk::utils
