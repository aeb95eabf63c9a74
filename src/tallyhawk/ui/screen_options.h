#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallyhawk::ui {

// What the dashboard and the one-shot screen take from the run's options.
struct ScreenOptions {
    std::string plan = "custom";
    std::string timezone = "UTC";
    std::string time_format = "24h";  // "12h" or "24h"
    std::string theme = "auto";       // the one-shot screen's theme
    std::optional<std::int64_t> custom_limit_tokens;
    bool hide_model_distribution = false;
    bool no_header = false;
    bool no_emoji = false;
    bool no_color = false;
};

}  // namespace tallyhawk::ui
