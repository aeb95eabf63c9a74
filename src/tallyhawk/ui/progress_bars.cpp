/*
 * Draws the dashboard's one-line gauges as markup text: an icon, a bracketed bar and a figure.
 * BaseProgressBar holds the validated width and the shared steps: the filled-cell count, glyph
 * repetition and style lookup by threshold. The token, time and model bars each turn a percentage
 * or per-family token shares into cells and frame the result. In ASCII fallback mode glyphs and
 * icons switch to plain characters while the styles stay.
 */
#include "tallyhawk/ui/progress_bars.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "tallyhawk/utils/display_width.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/time_utils.h"

namespace tallyhawk::ui {

namespace {

// Highest threshold first, since get_color_style_by_threshold returns the first entry the value
// reaches.
constexpr std::array<ThresholdConfig, 3> TOKEN_THRESHOLDS{{
    {TokenProgressBar::HIGH_USAGE_THRESHOLD, TokenProgressBar::HIGH_USAGE_STYLE},
    {TokenProgressBar::MEDIUM_USAGE_THRESHOLD, TokenProgressBar::MEDIUM_USAGE_STYLE},
    {TokenProgressBar::LOW_USAGE_THRESHOLD, TokenProgressBar::LOW_USAGE_STYLE},
}};

std::string repeated(std::string_view cell, int count) {
    std::string text;
    if (count <= 0) {
        return text;
    }
    const std::size_t size = cell.size() * static_cast<std::size_t>(count);
    text.reserve(size);
    text = cell;
    // Doubled rather than appended cell by cell: every gauge is drawn several times a second.
    while (text.size() * 2 <= size) {
        text.append(text);
    }
    // Example: 5 cells of a 3-byte glyph give a size of 15 bytes; doubling goes 3, 6, 12, and then
    // the last 3 bytes are copied from the front.
    text.append(text, 0, size - text.size());
    return text;
}

// Wraps text in the renderer's [style]...[/] markup; without a style the text is left bare.
std::string styled(std::string_view text, std::optional<std::string_view> style) {
    if (!style) {
        return std::string(text);
    }
    std::string result;
    result.reserve(text.size() + style->size() + 5);
    result += '[';
    result += *style;
    result += ']';
    result += text;
    result += "[/]";
    return result;
}

std::string framed(std::string_view icon, std::string_view bar, std::string_view figure) {
    std::string line(icon);
    line += " [";
    line += bar;
    line += "] ";
    line += figure;
    return line;
}

// Same order as TOKEN_THRESHOLDS; in ASCII mode every level shows "!".
std::string_view token_icon(double percentage) {
    if (utils::ascii_fallback_enabled()) {
        return "!";
    }
    if (percentage >= TokenProgressBar::HIGH_USAGE_THRESHOLD) {
        return TokenProgressBar::HIGH_USAGE_ICON;
    }
    if (percentage >= TokenProgressBar::MEDIUM_USAGE_THRESHOLD) {
        return TokenProgressBar::MEDIUM_USAGE_ICON;
    }
    return TokenProgressBar::LOW_USAGE_ICON;
}

std::int64_t non_negative(std::int64_t count) {
    return std::max<std::int64_t>(count, 0);
}

struct FamilyShare {
    std::size_t family = 0;  // index into FAMILY_STYLES
    std::int64_t tokens = 0;
    int cells = 0;
    std::int64_t remainder = 0;  // of width * tokens / total, in units of 1 / total
};

// Each family its truncated share of the width, then the missing cells one by one to the
// largest remainders (equal remainders keep the family order).
void allot_cells(std::vector<FamilyShare>& shares, int width, std::int64_t total) {
    int given = 0;
    for (FamilyShare& share : shares) {
        // Example: width 10 and three families of 1 token each (total 3) give scaled 10, 3 cells
        // and remainder 1 apiece, 9 cells in all. The stable sort keeps them in order, so the
        // first family takes the tenth cell: 4, 3, 3.
        const std::int64_t scaled = share.tokens * width;
        share.cells = static_cast<int>(scaled / total);
        share.remainder = scaled % total;
        given += share.cells;
    }
    std::vector<std::size_t> order(shares.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return shares[a].remainder > shares[b].remainder;
    });
    // The truncated shares fall short of width by less than the number of shares, so this loop
    // always brings the total to exactly width.
    for (std::size_t i = 0; given < width && i < order.size(); ++i, ++given) {
        ++shares[order[i]].cells;
    }
}

}  // namespace

// ---- BaseProgressBar ----------------------------------------------------------------------

BaseProgressBar::BaseProgressBar(int width) : m_width(width) {
    // The range is checked once here, so the other methods use m_width directly.
    if (width < MIN_WIDTH) {
        throw std::invalid_argument("Progress bar width must be at least " +
                                    std::to_string(MIN_WIDTH) + " characters");
    }
    if (width > MAX_WIDTH) {
        throw std::invalid_argument("Progress bar width must not exceed " +
                                    std::to_string(MAX_WIDTH) + " characters");
    }
}

int BaseProgressBar::calculate_filled_segments(double percentage, double max_value) const {
    // The negated comparison also rejects a NaN max_value, as well as zero and negative ones.
    if (std::isnan(percentage) || !(max_value > 0.0)) {
        return 0;
    }
    const double clamped = std::clamp(percentage, 0.0, max_value);
    // Truncated, not rounded: width 50 and 73.9 of 100 give 36.95, drawn as 36 cells. The clamp
    // keeps the result in 0..width.
    return static_cast<int>(std::trunc(m_width * clamped / max_value));
}

std::string BaseProgressBar::render_bar(int filled, std::string_view filled_char,
                                        std::string_view empty_char,
                                        std::optional<std::string_view> filled_style,
                                        std::optional<std::string_view> empty_style) const {
    // Only the glyphs change; the styles are still applied.
    if (utils::ascii_fallback_enabled()) {
        filled_char = ASCII_FILLED_CHAR;
        empty_char = ASCII_EMPTY_CHAR;
    }
    // Filled cells come first, then empty ones; with filled in 0..width the bar is exactly width
    // cells wide.
    return styled(repeated(filled_char, filled), filled_style) +
           styled(repeated(empty_char, m_width - filled), empty_style);
}

std::string BaseProgressBar::format_percentage(double percentage, int precision) {
    return utils::format_fixed(percentage, precision) + "%";
}

std::string_view BaseProgressBar::get_color_style_by_threshold(
    double value, std::span<const ThresholdConfig> thresholds) {
    if (thresholds.empty()) {
        return {};
    }
    for (const ThresholdConfig& entry : thresholds) {
        if (value >= entry.threshold) {
            return entry.style;
        }
    }
    // Values below every threshold, such as negatives, still get the style of the last (lowest)
    // entry.
    return thresholds.back().style;
}

// ---- TokenProgressBar -------------------------------------------------------------------

std::string TokenProgressBar::render(double percentage) const {
    // Only the cell count is capped. Style, icon and figure use the raw value, so 130 draws a full
    // bar with a figure of 130.
    const int filled = calculate_filled_segments(std::min(percentage, DEFAULT_MAX_PERCENTAGE));
    const std::string_view fill_style = get_color_style_by_threshold(percentage, TOKEN_THRESHOLDS);
    // Past the high threshold the empty cells take the medium style instead of the border style.
    const std::string_view empty_style =
        percentage >= HIGH_USAGE_THRESHOLD ? MEDIUM_USAGE_STYLE : BORDER_STYLE;
    const std::string bar =
        render_bar(filled, DEFAULT_FILLED_CHAR, DEFAULT_EMPTY_CHAR, fill_style, empty_style);
    return framed(token_icon(percentage), bar, format_percentage(percentage));
}

// ---- TimeProgressBar --------------------------------------------------------------------

std::string TimeProgressBar::render(double elapsed_minutes, double total_minutes) const {
    // Example: 120 of 300 minutes is 40%, or 20 of 50 cells, with 180 minutes left. A zero or
    // negative total shows an empty bar.
    const double progress =
        total_minutes > 0.0
            ? std::min(DEFAULT_MAX_PERCENTAGE, utils::percentage(elapsed_minutes, total_minutes))
            : 0.0;
    const int filled = calculate_filled_segments(progress);
    const std::string bar = render_bar(filled, DEFAULT_FILLED_CHAR, DEFAULT_EMPTY_CHAR,
                                       "progress.bar", TokenProgressBar::BORDER_STYLE);
    // An overrun gives 0 left. A NaN is already turned into 0 by max, and the check below catches
    // an infinite total.
    double remaining = std::max(0.0, total_minutes - elapsed_minutes);
    if (!std::isfinite(remaining)) {
        remaining = 0.0;
    }
    const std::string_view icon = utils::ascii_fallback_enabled() ? "time" : "\u23F0";
    return framed(icon, bar, utils::format_time(remaining));
}

// ---- ModelUsageBar ----------------------------------------------------------------------

std::string_view ModelUsageBar::family_for(std::string_view model_name) {
    // Case-insensitive substring match, tried in the order sonnet, opus, haiku, so a name
    // containing two of them takes the earlier one.
    std::string lower(model_name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("sonnet") != std::string::npos) {
        return "Sonnet";
    }
    if (lower.find("opus") != std::string::npos) {
        return "Opus";
    }
    if (lower.find("haiku") != std::string::npos) {
        return "Haiku";
    }
    return "Other";
}

std::string ModelUsageBar::render(const core::ModelStatsList& per_model_stats) const {
    const bool ascii = utils::ascii_fallback_enabled();
    const std::string_view icon = ascii ? "model" : "\U0001F916";
    const auto empty_bar = [&] {
        return render_bar(0, DEFAULT_FILLED_CHAR, DEFAULT_EMPTY_CHAR, std::nullopt,
                          TokenProgressBar::BORDER_STYLE);
    };
    if (per_model_stats.empty()) {
        return framed(icon, empty_bar(), "No model data");
    }

    // Sums are indexed like FAMILY_STYLES; a model whose family has no entry there adds nothing.
    std::array<std::int64_t, std::size(FAMILY_STYLES)> sums{};
    for (const auto& [model, stats] : per_model_stats) {
        const std::string_view family = family_for(model);
        for (std::size_t i = 0; i < sums.size(); ++i) {
            if (FAMILY_STYLES[i].family == family) {
                // Negative counts count as zero, and the sum saturates instead of wrapping.
                sums[i] = utils::saturating_sum(
                    {sums[i], non_negative(stats.input_tokens), non_negative(stats.output_tokens)});
            }
        }
    }
    const std::int64_t total =
        std::accumulate(sums.begin(), sums.end(), std::int64_t{0}, utils::saturating_add);
    // Reached when every count is zero or no model matched a family in FAMILY_STYLES.
    if (total == 0) {
        return framed(icon, empty_bar(), "No tokens used");
    }

    std::vector<FamilyShare> shares;
    for (std::size_t i = 0; i < sums.size(); ++i) {
        // Empty families get neither cells nor a summary entry.
        if (sums[i] != 0) {
            shares.push_back(FamilyShare{i, sums[i]});
        }
    }
    // The cells sum to m_width, so the segments fill the whole bar with no empty part.
    allot_cells(shares, m_width, total);

    const std::string_view cell = ascii ? ASCII_FILLED_CHAR : DEFAULT_FILLED_CHAR;
    std::string segments;
    std::string summary;
    for (const FamilyShare& share : shares) {
        const FamilyStyle& family = FAMILY_STYLES[share.family];
        // A family too small for a cell is still named in the summary.
        if (share.cells > 0) {
            segments += styled(repeated(cell, share.cells), family.style);
        }
        if (!summary.empty()) {
            summary += " | ";
        }
        summary += family.family;
        summary += ' ';
        // Summary percentages use the exact token share, not the cell count, so they can differ
        // from the drawn lengths.
        summary += format_percentage(
            utils::percentage(static_cast<double>(share.tokens), static_cast<double>(total)));
    }
    return framed(icon, segments, summary);
}

}  // namespace tallyhawk::ui
