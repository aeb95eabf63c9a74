#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/terminal/console.h"
#include "tallyhawk/terminal/markup.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::ui {

// Screen lines: one markup text per terminal line. Every builder here is pure.
using ScreenLines = std::vector<std::string>;

// The banner that opens every screen.
class HeaderManager {
  public:
    static constexpr std::string_view DEFAULT_SEPARATOR_CHAR = "=";
    static constexpr int DEFAULT_SEPARATOR_LENGTH = 60;
    static constexpr std::string_view DEFAULT_SPARKLES = "\u2726 \u2727 \u2726 \u2727";
    static constexpr std::string_view TITLE = "TALLYHAWK";

    std::string separator_char{DEFAULT_SEPARATOR_CHAR};
    int separator_length = DEFAULT_SEPARATOR_LENGTH;

    // Four lines: sparkles and title, separator, "[ plan | zone ]" in lower case, empty.
    ScreenLines create_header(std::string_view plan = "pro",
                              std::string_view timezone = "Europe/Warsaw") const;
};

// Turns screen lines into styled lines for the renderer. Without a console it takes the
// automatic themed console at its first conversion (which settles the process's theme if
// nothing had).
class ScreenBufferManager {
  public:
    ScreenBufferManager() = default;
    explicit ScreenBufferManager(terminal::Console console) : m_console(std::move(console)) {}

    void set_console(terminal::Console console) { m_console = std::move(console); }
    terminal::Lines create_screen_renderable(const ScreenLines& lines);

  private:
    std::optional<terminal::Console> m_console;
};

// Through a new manager.
terminal::Lines create_screen_renderable(const ScreenLines& lines);

// Burn-rate emoji and label.
class VelocityIndicator {
  public:
    static std::string get_velocity_emoji(double burn_rate);
    static std::string get_velocity_description(double burn_rate);
    // The emoji, or the emoji, a space and the label.
    static std::string render(double burn_rate, bool include_description = false);
};

// A dollar amount styled by its size: "[cost.low]$0.1234[/]".
class CostIndicator {
  public:
    static std::string render(double cost, std::string_view currency = "USD");
};

class ErrorDisplayComponent {
  public:
    ScreenLines format_error_screen(std::string_view plan = "pro",
                                    std::string_view timezone = "Europe/Warsaw") const;
};

ScreenLines format_error_screen(std::string_view plan = "pro",
                                std::string_view timezone = "Europe/Warsaw");

class LoadingScreenComponent {
  public:
    ScreenLines create_loading_screen(
        std::string_view plan = "pro", std::string_view timezone = "Europe/Warsaw",
        const std::optional<std::string>& custom_message = std::nullopt) const;
    terminal::Lines create_loading_screen_renderable(
        std::string_view plan = "pro", std::string_view timezone = "Europe/Warsaw",
        const std::optional<std::string>& custom_message = std::nullopt) const;
};

// ---- Session statistics of the custom plan --------------------------------------------

struct SessionRecord {
    std::int64_t tokens = 0;
    double cost = 0.0;
    std::int64_t messages = 0;

    friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

struct SessionSummary {
    std::vector<SessionRecord> all_sessions;    // finished blocks with tokens
    std::vector<SessionRecord> limit_sessions;  // those that ran into a limit
    SessionRecord current_session;              // the active block (last one wins)
    std::int64_t total_sessions = 0;            // all_sessions plus active blocks
    std::int64_t active_sessions = 0;
};

template <class T>
struct Percentiles {
    T p50{};
    T p75{};
    T p90{};
    T p95{};

    friend bool operator==(const Percentiles&, const Percentiles&) = default;
};

struct SessionAverages {
    double tokens = 0.0;
    double cost = 0.0;
    double messages = 0.0;
};

struct PercentileSummary {
    Percentiles<std::int64_t> tokens;
    Percentiles<double> costs;
    Percentiles<std::int64_t> messages;
    SessionAverages averages;
    std::size_t count = 0;
};

// The custom plan's cost and message limits come from the p90 of past limit sessions.
class AdvancedCustomLimitDisplay {
  public:
    // Sessions of the non-gap blocks, tokens counted as input plus output.
    static SessionSummary collect_session_data(std::span<const core::SessionBlock> blocks);
    // At least LIMIT_DETECTION_THRESHOLD times one of COMMON_TOKEN_LIMITS.
    static bool is_limit_session(const SessionRecord& session);
    // Linear interpolation between closest ranks; a fixed summary for no sessions.
    static PercentileSummary calculate_session_percentiles(
        const std::vector<SessionRecord>& sessions);
};

// The p-th percentile (0..100) of `values` by linear interpolation between closest ranks.
// `values` must not be empty; it is sorted in place.
double interpolated_percentile(std::vector<double>& values, int p);

}  // namespace tallyhawk::ui
