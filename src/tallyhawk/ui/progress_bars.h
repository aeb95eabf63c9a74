#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tallyhawk/core/models.h"

namespace tallyhawk::ui {

// One-line gauges in screen markup: a fixed number of cells filled from the left, framed by
// literal brackets, with a leading icon and a trailing figure. Pure functions of their input
// and of the ASCII fall-back switch (TALLYHAWK_ASCII=1); they never print.

// What a model's statistics may carry (only input and output tokens are drawn).
struct ModelStatsDict {
    std::optional<std::int64_t> input_tokens;
    std::optional<std::int64_t> output_tokens;
    std::optional<std::int64_t> total_tokens;
    std::optional<double> cost;
};

struct ProgressBarStyleConfig {
    std::optional<std::string> filled_char;
    std::optional<std::string> empty_char;
    std::optional<std::string> filled_style;
    std::optional<std::string> empty_style;
};

struct ThresholdConfig {
    double threshold = 0.0;
    std::string_view style;
};

// Anything that draws itself as one markup line.
template <class Bar, class... Args>
concept ProgressBarRenderer = requires(const Bar& bar, Args... args) {
    { bar.render(args...) } -> std::convertible_to<std::string>;
};

class BaseProgressBar {
  public:
    static constexpr int MIN_WIDTH = 10;
    static constexpr int MAX_WIDTH = 200;
    static constexpr int DEFAULT_WIDTH = 50;
    static constexpr std::string_view DEFAULT_FILLED_CHAR = "\u2588";
    static constexpr std::string_view DEFAULT_EMPTY_CHAR = "\u2591";
    static constexpr std::string_view ASCII_FILLED_CHAR = "#";
    static constexpr std::string_view ASCII_EMPTY_CHAR = "-";
    static constexpr double DEFAULT_MAX_PERCENTAGE = 100.0;

    // Throws std::invalid_argument for a width outside MIN_WIDTH..MAX_WIDTH.
    explicit BaseProgressBar(int width = DEFAULT_WIDTH);

    int width() const { return m_width; }

    // Cells for `percentage` clamped to 0..max_value, truncated; 0 for NaN.
    int calculate_filled_segments(double percentage,
                                  double max_value = DEFAULT_MAX_PERCENTAGE) const;
    // `filled` cells then the rest of the width empty, each part wrapped in its style when
    // one is given (also when the part is empty). Under the ASCII fall-back the cells are
    // "#" and "-" whatever is passed. The caller adds the frame.
    std::string render_bar(int filled, std::string_view filled_char = DEFAULT_FILLED_CHAR,
                           std::string_view empty_char = DEFAULT_EMPTY_CHAR,
                           std::optional<std::string_view> filled_style = std::nullopt,
                           std::optional<std::string_view> empty_style = std::nullopt) const;
    // "45.7%": fixed-point, not capped.
    static std::string format_percentage(double percentage, int precision = 1);
    // Thresholds in descending order: the style of the first at or below `value`, else the
    // last one's; "" for none.
    static std::string_view get_color_style_by_threshold(
        double value, std::span<const ThresholdConfig> thresholds);

  protected:
    int m_width;
};

class TokenProgressBar : public BaseProgressBar {
  public:
    static constexpr double HIGH_USAGE_THRESHOLD = 90.0;
    static constexpr double MEDIUM_USAGE_THRESHOLD = 50.0;
    static constexpr double LOW_USAGE_THRESHOLD = 0.0;
    static constexpr std::string_view HIGH_USAGE_STYLE = "cost.high";
    static constexpr std::string_view MEDIUM_USAGE_STYLE = "cost.medium";
    static constexpr std::string_view LOW_USAGE_STYLE = "cost.low";
    static constexpr std::string_view BORDER_STYLE = "table.border";
    static constexpr std::string_view HIGH_USAGE_ICON = "\U0001F534";
    static constexpr std::string_view MEDIUM_USAGE_ICON = "\U0001F7E1";
    static constexpr std::string_view LOW_USAGE_ICON = "\U0001F7E2";

    using BaseProgressBar::BaseProgressBar;

    // Percentage of the token limit; may exceed 100 or be negative.
    std::string render(double percentage) const;
};

class TimeProgressBar : public BaseProgressBar {
  public:
    using BaseProgressBar::BaseProgressBar;

    std::string render(double elapsed_minutes, double total_minutes) const;
};

class ModelUsageBar : public BaseProgressBar {
  public:
    struct FamilyStyle {
        std::string_view family;
        std::string_view style;
    };
    // Order of segments, of the summary and of tie-breaks.
    static constexpr FamilyStyle FAMILY_STYLES[] = {
        {"Sonnet", "info"}, {"Opus", "warning"}, {"Haiku", "success"}, {"Other", "dim"}};

    using BaseProgressBar::BaseProgressBar;

    // Model name -> statistics; input plus output tokens per family share the whole width.
    std::string render(const core::ModelStatsList& per_model_stats) const;

    // "Sonnet", "Opus", "Haiku" or "Other"; the first word found in this order wins.
    static std::string_view family_for(std::string_view model_name);
};

}  // namespace tallyhawk::ui
