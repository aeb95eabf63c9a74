#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/utils/environment.h"
#include "tallyhawk/utils/instant.h"

namespace tallyhawk::utils {

// ---- Time zone and clock format of the machine ----------------------------------------

// Finds the system's zone name and clock format. Never fails: the last source answers
// "UTC" and "24h" (through the locale).
class SystemTimeDetector {
  public:
    explicit SystemTimeDetector(const Environment& env = system_environment()) : m_env(&env) {}
    std::string get_timezone() const;
    std::string get_time_format() const;  // "12h" or "24h"

  private:
    const Environment* m_env;
};

class TimeFormatDetector {
  public:
    explicit TimeFormatDetector(const Environment& env = system_environment()) : m_env(&env) {}

    // "12h" gives yes, "24h" no; anything else (including "auto") or no value: no answer.
    static std::optional<bool> detect_from_cli(std::optional<std::string_view> time_format);
    // Sets the process's LC_TIME from the environment; yes when its clock is 12-hour.
    bool detect_from_locale() const;
    // "12h" or "24h" from the platform's settings, falling back to the locale.
    std::string detect_from_system() const;
    // The CLI value when it answers, else the system: yes for 12-hour.
    bool get_preference(std::optional<std::string_view> time_format = std::nullopt) const;

  private:
    const Environment* m_env;
};

std::string get_system_timezone(const Environment& env = system_environment());
std::string get_system_time_format(const Environment& env = system_environment());

// Yes for a 12-hour clock: from the record's time_format when given, else the system.
bool get_time_format_preference(std::optional<std::string_view> time_format = std::nullopt,
                                const Environment& env = system_environment());

template <class Record>
concept HasTimeFormat = requires(const Record& record) {
    { record.time_format } -> std::convertible_to<std::string_view>;
};

template <HasTimeFormat Record>
bool get_time_format_preference(const Record& args, const Environment& env = system_environment()) {
    return get_time_format_preference(std::optional<std::string_view>(args.time_format), env);
}

template <HasTimeFormat Record>
bool get_time_format_preference(const Record* args, const Environment& env = system_environment()) {
    if (args == nullptr) {
        return get_time_format_preference(std::nullopt, env);
    }
    return get_time_format_preference(*args, env);
}

// ---- Terminal background ----------------------------------------------------------------

enum class BackgroundType { LIGHT, DARK, UNKNOWN };

// "light", "dark" or "unknown".
std::string_view to_string(BackgroundType type);

class BackgroundDetector {
  public:
    explicit BackgroundDetector(const Environment& env = system_environment()) : m_env(&env) {}

    // LIGHT or DARK (never UNKNOWN): COLORFGBG, then the hints, then the terminal query.
    BackgroundType detect_background() const;

    BackgroundType check_colorfgbg() const;
    BackgroundType check_environment_hints() const;
    // The OSC 11 query on the environment's terminal; UNKNOWN without one.
    BackgroundType query_terminal() const;

    // The OSC 11 query on `terminal`, bounded to 0.1 s for the first byte and 0.01 s for
    // each of at most 50 characters. Restores the terminal on every path.
    static BackgroundType query_channel(TerminalChannel& terminal);
    // LIGHT or DARK from an "rgb:rrrr/gggg/bbbb" reply; UNKNOWN without one.
    static BackgroundType classify_reply(std::string_view reply);

  private:
    const Environment* m_env;
};

inline BackgroundType detect_background(const Environment& env = system_environment()) {
    return BackgroundDetector(env).detect_background();
}

// ---- Small formatters -------------------------------------------------------------------

// A clock time in the value's own zone: "3:07:09 PM" / "3:07 PM" (12-hour, with the
// AM/PM designator of the process's time locale) or "15:07:09" / "15:07". Without a
// flag the system's clock preference decides.
std::string format_display_time(const Instant& value, std::optional<bool> use_12h = std::nullopt,
                                bool include_seconds = true);
std::string format_display_time(std::chrono::local_time<std::chrono::microseconds> wall_time,
                                std::optional<bool> use_12h = std::nullopt,
                                bool include_seconds = true);

// A duration in minutes: "45m", "1h", "2h 5m". Throws std::domain_error for a
// non-finite value.
std::string format_time(double minutes);

// part / whole * 100 rounded to `places` decimals (ties to even); 0.0 when whole is 0.
double percentage(double part, double whole, int places = 1);

}  // namespace tallyhawk::utils
