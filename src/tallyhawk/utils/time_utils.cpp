/*
 * Detects the system time zone, the 12- or 24-hour clock preference and whether the terminal
 * background is light or dark, and formats clock times, durations and percentages. Every system
 * access goes through an Environment (variables, commands, files, the terminal), so each answer
 * follows only from what it returns. Each detection tries its sources in a fixed order and stops
 * at the first answer: the time zone falls back to "UTC", the clock format to the locale's time
 * formats, and the background to dark. The free get_* functions build a short-lived detector
 * around the given Environment for each call.
 */
#include "tallyhawk/utils/time_utils.h"
#include "tallyhawk/utils/text.h"

#include <date/tz.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <regex>
#include <stdexcept>

#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::utils {

namespace {

// Built once, on the first call; later calls share the same instance.
const Logger& detector_log() {
    static const Logger instance("tallyhawk.utils.time_utils");
    return instance;
}

// Case-sensitive, unlike find_ignoring_case in text.h.
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Standard output of a command that exited with status 0, trimmed.
std::optional<std::string> successful_output(const Environment& env,
                                             const std::vector<std::string>& argv) {
    // A command that could not be run and one that exited non-zero both give nullopt, so callers
    // treat them alike.
    const auto result = env.run(argv);
    if (!result || result->exit_status != 0) {
        return std::nullopt;
    }
    return std::string(trim(result->output));
}

// The zone name is whatever follows the last "zoneinfo/" in the link target, e.g.
// ".../zoneinfo/Europe/Berlin" gives "Europe/Berlin"; a link without that marker gives no answer.
std::optional<std::string> macos_timezone(const Environment& env) {
    const auto link = successful_output(env, {"readlink", "/etc/localtime"});
    constexpr std::string_view marker = "zoneinfo/";
    if (!link) {
        return std::nullopt;
    }
    const auto at = link->rfind(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return link->substr(at + marker.size());
}

std::optional<std::string> linux_timezone(const Environment& env) {
    const std::filesystem::path etc_timezone = "/etc/timezone";
    // A non-blank /etc/timezone wins; otherwise timedatectl is asked, and empty output counts as
    // no answer.
    if (env.file_exists(etc_timezone)) {
        if (const auto content = env.read_file(etc_timezone)) {
            if (const auto name = trim(*content); !name.empty()) {
                return std::string(name);
            }
        }
    }
    const auto name = successful_output(env, {"timedatectl", "show", "-p", "Timezone", "--value"});
    if (name && !name->empty()) {
        return name;
    }
    return std::nullopt;
}

bool zone_is_known(const std::string& name) {
    // Any std::exception from the lookup, such as an unknown name, counts as an unknown zone.
    try {
        date::locate_zone(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> windows_zone(const Environment& env) {
    const auto name = env.windows_timezone();
    if (!name) {
        return std::nullopt;
    }
    // An unknown name is dropped with a warning, so get_timezone falls back to "UTC".
    if (zone_is_known(*name)) {
        return name;
    }
    detector_log().warning("Detected invalid Windows timezone '" + *name + "', using UTC");
    return std::nullopt;
}

// Either probe can only say "12h"; nullopt means undecided, not 24-hour, and leaves the choice to
// the locale check.
std::optional<std::string> macos_time_format(const Environment& env) {
    const auto forced =
        successful_output(env, {"defaults", "read", "NSGlobalDomain", "AppleICUForce12HourTime"});
    if (forced && *forced == "1") {
        return "12h";
    }
    const auto clock = successful_output(env, {"date", "+%r"});
    if (clock && (contains(*clock, "AM") || contains(*clock, "PM"))) {
        return "12h";
    }
    return std::nullopt;
}

std::optional<std::string> linux_time_format(const Environment& env) {
    const auto output = successful_output(env, {"locale", "LC_TIME"});
    if (!output) {
        return std::nullopt;
    }
    // For output like LC_TIME="en_US.UTF-8", the text after the last '=' has its surrounding
    // quotes stripped, giving en_US.UTF-8, which contains "en_US" and so gives "12h"; output that
    // is only quotes becomes empty.
    std::string name = *output;
    if (const auto eq = name.rfind('='); eq != std::string::npos) {
        name = name.substr(eq + 1);
    }
    const auto first = name.find_first_not_of('"');
    name = first == std::string::npos ? ""
                                      : name.substr(first, name.find_last_not_of('"') - first + 1);
    for (const char* region : {"en_US", "en_CA", "en_AU"}) {
        if (contains(name, region)) {
            return "12h";
        }
    }
    return std::nullopt;
}

std::optional<std::string> windows_time_format(const Environment& env) {
    const auto format = env.windows_time_format();
    // Both letters must appear, case-sensitively: "h:mm:ss tt" gives "12h", while "HH:mm:ss" gives
    // no answer.
    if (format && contains(*format, "h") && contains(*format, "t")) {
        return "12h";
    }
    return std::nullopt;
}

// A decimal integer with optional sign and surrounding blanks, as the COLORFGBG fields are.
std::optional<long> parse_decimal(std::string_view text) {
    std::string_view digits = trim(text);
    // from_chars rejects a leading '+', so it is dropped first: " +15 " gives 15; empty text,
    // trailing characters or overflow give nullopt.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

int channel_value(const std::string& run) {
    // Only the first two hex digits of a channel count: "ffff" gives 255, while the one-digit "8"
    // gives 0.
    return run.size() < 2 ? 0 : std::stoi(run.substr(0, 2), nullptr, 16);
}

// Reads the reply after the first byte arrived: at most 50 characters, 0.01 s each.
std::string read_reply(TerminalChannel& terminal) {
    // Reading stops after 50 characters, after 10 ms without input, on a failed read, or once the
    // reply ends with ESC followed by a backslash.
    constexpr std::size_t max_chars = 50;
    constexpr std::string_view terminator = "\x1b\\";
    const bool nonblocking = terminal.set_nonblocking(true);
    std::string reply;
    while (reply.size() < max_chars) {
        if (!terminal.wait_readable(std::chrono::milliseconds(10))) {
            break;
        }
        const auto c = terminal.read_char();
        if (!c) {
            break;
        }
        reply.push_back(*c);
        if (reply.ends_with(terminator)) {
            break;
        }
    }
    // Blocking mode is restored only when switching to non-blocking succeeded.
    if (nonblocking) {
        terminal.set_nonblocking(false);
    }
    return reply;
}

// Raw mode, query, then up to 100 ms for the first byte; both normal returns restore the terminal,
// and exceptions are left to query_channel.
BackgroundType run_query(TerminalChannel& terminal) {
    terminal.enter_raw();
    terminal.write("\x1b]11;?\x1b\\");
    if (!terminal.wait_readable(std::chrono::milliseconds(100))) {
        terminal.restore();
        return BackgroundType::UNKNOWN;
    }
    const BackgroundType type = BackgroundDetector::classify_reply(read_reply(terminal));
    terminal.restore();
    return type;
}

// Expects 0 to 99: 7 gives "07".
std::string two_digits(int value) {
    return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

std::string am_pm_designator(int hour) {
    // Only the hour is set, so the designator comes from strftime's "%p" under the current C
    // locale.
    std::tm parts{};
    parts.tm_hour = hour;
    char buffer[64];
    const std::size_t size = std::strftime(buffer, sizeof buffer, "%p", &parts);
    return std::string(buffer, size);
}

}  // namespace

// ---- Time zone and clock format ---------------------------------------------------------

std::string SystemTimeDetector::get_timezone() const {
    // A non-empty TZ is returned without checking it against the zone database; an empty one
    // counts as unset.
    if (const auto tz = m_env->get("TZ"); tz && !tz->empty()) {
        return *tz;
    }
    std::optional<std::string> found;
    switch (m_env->platform()) {
        case Platform::macos:
            found = macos_timezone(*m_env);
            break;
        case Platform::linux_os:
            found = linux_timezone(*m_env);
            break;
        case Platform::windows:
            found = windows_zone(*m_env);
            break;
        case Platform::other:
            break;
    }
    return found.value_or("UTC");
}

std::string SystemTimeDetector::get_time_format() const {
    return TimeFormatDetector(*m_env).detect_from_system();
}

std::optional<bool> TimeFormatDetector::detect_from_cli(
    std::optional<std::string_view> time_format) {
    // Only the exact strings "12h" and "24h" decide; anything else, nullopt included, leaves the
    // choice to the system.
    if (time_format == "12h") {
        return true;
    }
    if (time_format == "24h") {
        return false;
    }
    return std::nullopt;
}

bool TimeFormatDetector::detect_from_locale() const {
    const auto formats = m_env->time_locale();
    if (!formats) {
        return false;
    }
    // A non-empty 12-hour time format, or "%p" or "%I" in the date-and-time format, means 12-hour;
    // missing locale data means 24-hour.
    if (!formats->t_fmt_ampm.empty()) {
        return true;
    }
    return contains(formats->d_t_fmt, "%p") || contains(formats->d_t_fmt, "%I");
}

std::string TimeFormatDetector::detect_from_system() const {
    std::optional<std::string> found;
    switch (m_env->platform()) {
        case Platform::macos:
            found = macos_time_format(*m_env);
            break;
        case Platform::linux_os:
            found = linux_time_format(*m_env);
            break;
        case Platform::windows:
            found = windows_time_format(*m_env);
            break;
        case Platform::other:
            break;
    }
    // The platform probes only ever answer "12h", so "24h" can come only from the locale check.
    if (found) {
        return *found;
    }
    return detect_from_locale() ? "12h" : "24h";
}

bool TimeFormatDetector::get_preference(std::optional<std::string_view> time_format) const {
    if (const auto answer = detect_from_cli(time_format)) {
        return *answer;
    }
    return detect_from_system() == "12h";
}

std::string get_system_timezone(const Environment& env) {
    return SystemTimeDetector(env).get_timezone();
}

std::string get_system_time_format(const Environment& env) {
    return SystemTimeDetector(env).get_time_format();
}

bool get_time_format_preference(std::optional<std::string_view> time_format,
                                const Environment& env) {
    return TimeFormatDetector(env).get_preference(time_format);
}

// ---- Terminal background ----------------------------------------------------------------

std::string_view to_string(BackgroundType type) {
    switch (type) {
        case BackgroundType::LIGHT:
            return "light";
        case BackgroundType::DARK:
            return "dark";
        case BackgroundType::UNKNOWN:
            break;
    }
    return "unknown";
}

BackgroundType BackgroundDetector::detect_background() const {
    // Sources run cheapest first; the terminal query comes last because it writes to the terminal
    // and may wait. If all three give UNKNOWN, the result is DARK.
    for (const auto step :
         {&BackgroundDetector::check_colorfgbg, &BackgroundDetector::check_environment_hints,
          &BackgroundDetector::query_terminal}) {
        if (const BackgroundType type = (this->*step)(); type != BackgroundType::UNKNOWN) {
            return type;
        }
    }
    return BackgroundType::DARK;
}

BackgroundType BackgroundDetector::check_colorfgbg() const {
    const auto value = m_env->get("COLORFGBG");
    if (!value || value->empty()) {
        return BackgroundType::UNKNOWN;
    }
    // The field after the last ';' is the background colour number: "15;0" gives 0, dark; "0;15"
    // gives 15, light. A value without ';' is unknown.
    const auto separator = value->rfind(';');
    if (separator == std::string::npos) {
        return BackgroundType::UNKNOWN;
    }
    const std::string last = value->substr(separator + 1);
    const auto number = parse_decimal(last);
    if (!number) {
        detector_log().debug("Failed to parse COLORFGBG '" + *value +
                             "': not a decimal integer: '" + last + "'");
        return BackgroundType::UNKNOWN;
    }
    return *number >= 8 ? BackgroundType::LIGHT : BackgroundType::DARK;
}

BackgroundType BackgroundDetector::check_environment_hints() const {
    // A non-empty WT_SESSION wins over TERM_PROGRAM, which wins over TERM; only the two exact
    // TERM_PROGRAM values decide.
    if (const auto session = m_env->get("WT_SESSION"); session && !session->empty()) {
        return BackgroundType::DARK;
    }
    if (const auto program = m_env->get("TERM_PROGRAM")) {
        if (*program == "Apple_Terminal") {
            return BackgroundType::LIGHT;
        }
        if (*program == "iTerm.app") {
            return BackgroundType::DARK;
        }
    }
    std::string term = m_env->get("TERM").value_or("");
    for (char& c : term) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // TERM is lower-cased first, and "light" is checked before "dark", so a TERM containing both
    // counts as light.
    if (contains(term, "light")) {
        return BackgroundType::LIGHT;
    }
    if (contains(term, "dark")) {
        return BackgroundType::DARK;
    }
    return BackgroundType::UNKNOWN;
}

BackgroundType BackgroundDetector::query_terminal() const {
    const auto terminal = m_env->open_terminal();
    // Without a terminal no query is sent.
    if (!terminal) {
        return BackgroundType::UNKNOWN;
    }
    return query_channel(*terminal);
}

BackgroundType BackgroundDetector::query_channel(TerminalChannel& terminal) {
    try {
        return run_query(terminal);
    } catch (const std::exception&) {
        // Restoring is attempted once more; a failure there is logged, not rethrown, and the
        // result stays UNKNOWN.
        try {
            terminal.restore();
        } catch (const std::exception& restore_error) {
            detector_log().warning(
                std::string("Failed to restore terminal settings during OSC query: ") +
                restore_error.what());
        }
        return BackgroundType::UNKNOWN;
    }
}

BackgroundType BackgroundDetector::classify_reply(std::string_view reply) {
    // Hex digits must be lower case; a reply without a match is UNKNOWN.
    static const std::regex pattern("rgb:([0-9a-f]+)/([0-9a-f]+)/([0-9a-f]+)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(reply.begin(), reply.end(), match, pattern)) {
        return BackgroundType::UNKNOWN;
    }
    const int red = channel_value(match[1].str());
    const int green = channel_value(match[2].str());
    const int blue = channel_value(match[3].str());
    // A weighted sum of the channels: rgb:ffff/ffff/ffff gives 255, light; rgb:1e1e/1e1e/1e1e
    // gives 30, dark. Exactly 127 counts as dark.
    const double brightness = (299.0 * red + 587.0 * green + 114.0 * blue) / 1000.0;
    return brightness > 127 ? BackgroundType::LIGHT : BackgroundType::DARK;
}

// ---- Small formatters -------------------------------------------------------------------

std::string format_display_time(const Instant& value, std::optional<bool> use_12h,
                                bool include_seconds) {
    return format_display_time(value.local(), use_12h, include_seconds);
}

std::string format_display_time(std::chrono::local_time<std::chrono::microseconds> wall_time,
                                std::optional<bool> use_12h, bool include_seconds) {
    // Asked only when not given: asking may start a program (`locale` on Linux).
    const bool twelve_hour = use_12h ? *use_12h : get_time_format_preference();
    // Time since local midnight, floored to whole seconds: 13:05:09.999 becomes 13:05:09, shown as
    // "13:05:09" on a 24-hour clock or "1:05:09" plus the designator on a 12-hour one.
    const auto day = std::chrono::floor<std::chrono::days>(wall_time);
    const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(wall_time - day));
    const int hour = static_cast<int>(clock.hours().count());
    const int minute = static_cast<int>(clock.minutes().count());
    const int second = static_cast<int>(clock.seconds().count());
    std::string text;
    if (twelve_hour) {
        // Hours 0 and 12 both show as 12, and 12-hour times carry no leading zero.
        text = std::to_string(hour % 12 == 0 ? 12 : hour % 12) + ":" + two_digits(minute);
    } else {
        text = two_digits(hour) + ":" + two_digits(minute);
    }
    if (include_seconds) {
        text += ":" + two_digits(second);
    }
    if (twelve_hour) {
        text += " " + am_pm_designator(hour);
    }
    return text;
}

std::string format_time(double minutes) {
    if (!std::isfinite(minutes)) {
        throw std::domain_error("format_time needs a finite number of minutes");
    }
    // Under an hour the value is truncated: 59.9 gives "59m", and a negative value such as -5.5
    // gives "-5m".
    if (minutes < 60) {
        return std::to_string(static_cast<long long>(std::trunc(minutes))) + "m";
    }
    // 125.7 gives 2 hours and a remainder of 5.7, truncated to 5, so "2h 5m"; 120.4 gives "2h".
    const auto hours = static_cast<long long>(std::floor(minutes / 60));
    const auto rest = static_cast<long long>(std::trunc(std::fmod(minutes, 60.0)));
    if (rest == 0) {
        return std::to_string(hours) + "h";
    }
    return std::to_string(hours) + "h " + std::to_string(rest) + "m";
}

double percentage(double part, double whole, int places) {
    // A zero whole gives 0.0 instead of dividing; otherwise e.g. part 1 and whole 4 give 25 before
    // round_to applies `places`.
    if (whole == 0) {
        return 0.0;
    }
    return round_to(part / whole * 100, places);
}

}  // namespace tallyhawk::utils
