#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyhawk/utils/wall_clock.h"

namespace tallyhawk::ui {

struct NotificationState {
    bool triggered = false;
    std::optional<utils::WallClockTime> timestamp;  // when it was last raised

    friend bool operator==(const NotificationState&, const NotificationState&) = default;
};

inline constexpr std::string_view NOTIFICATION_STATES_FILE = "notification_states.json";
inline constexpr std::string_view DEFAULT_NOTIFICATION_KEYS[] = {
    "switch_to_custom", "exceed_max_limit", "tokens_will_run_out"};

// Remembers per warning whether and when it was last raised, in
// <config_dir>/notification_states.json, so the memory survives restarts. Used from one
// thread only. A missing, unreadable or malformed file means the default states.
class NotificationManager {
  public:
    explicit NotificationManager(std::filesystem::path config_dir, utils::WallClock clock = {});

    // True for a new, untriggered or unstamped key, or once `cooldown_hours` have passed
    // since the last mark. A new key is added in memory (untriggered).
    bool should_notify(std::string_view key, double cooldown_hours = 24);
    // Triggered now; saves the file (a failed save is logged as a warning).
    void mark_notified(std::string_view key);
    // The stored record, or an untriggered one without timestamp (not added).
    NotificationState get_notification_state(std::string_view key) const;
    // Triggered and stamped; never expires.
    bool is_notification_active(std::string_view key) const;

    const std::filesystem::path& path() const { return m_path; }
    const std::vector<std::pair<std::string, NotificationState>>& states() const {
        return m_states;
    }

  private:
    void load();
    void save() const;
    NotificationState* find(std::string_view key);
    const NotificationState* find(std::string_view key) const;

    std::filesystem::path m_path;
    utils::WallClock m_clock;
    std::vector<std::pair<std::string, NotificationState>> m_states;  // file order
};

}  // namespace tallyhawk::ui
