/*
 * Keeps a per-key memory of raised warnings as a JSON object of {triggered, timestamp} members.
 * The constructor loads the file once into an in-memory list. should_notify and the read-only
 * queries work on that list and the injected clock, while mark_notified updates it and rewrites
 * the whole file. Reading never fails outward: a missing file, a non-object document or any bad
 * member leaves the default keys.
 */
#include "tallyhawk/ui/notifications.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tallyhawk/core/data_processors.h"
#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::ui {

using utils::Json;

namespace {

const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.ui.notifications");
    return instance;
}

// Every default key, untriggered and unstamped, in the order of DEFAULT_NOTIFICATION_KEYS.
std::vector<std::pair<std::string, NotificationState>> default_states() {
    std::vector<std::pair<std::string, NotificationState>> states;
    for (const std::string_view key : DEFAULT_NOTIFICATION_KEYS) {
        states.emplace_back(std::string(key), NotificationState{});
    }
    return states;
}

// Thrown while reading a file of the wrong shape; the caller falls back to the defaults.
class MalformedStates : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A missing triggered member means false, and a missing or non-truthy timestamp means unstamped. A
// truthy timestamp must be a text that parses, else the whole file is rejected.
NotificationState state_from_json(const Json& member) {
    if (!member.is_object()) {
        throw MalformedStates("not an object");
    }
    NotificationState state;
    if (const auto it = member.find("triggered"); it != member.end()) {
        state.triggered = core::is_truthy(*it);
    }
    const auto stamp = member.find("timestamp");
    if (stamp == member.end() || !core::is_truthy(*stamp)) {
        return state;
    }
    if (!stamp->is_string()) {
        throw MalformedStates("timestamp is not a text");
    }
    state.timestamp = utils::parse_wall_clock_iso(stamp->get<std::string>());
    if (!state.timestamp) {
        throw MalformedStates("timestamp does not parse");
    }
    return state;
}

Json state_to_json(const NotificationState& state) {
    Json member = Json::object();
    member["triggered"] = state.triggered;
    member["timestamp"] =
        state.timestamp ? Json(utils::format_wall_clock_iso(*state.timestamp)) : Json(nullptr);
    return member;
}

}  // namespace

NotificationManager::NotificationManager(std::filesystem::path config_dir, utils::WallClock clock)
    : m_path(std::move(config_dir) / NOTIFICATION_STATES_FILE), m_clock(std::move(clock)) {
    // An empty clock falls back to the local wall clock, so m_clock is always callable afterwards.
    if (!m_clock) {
        m_clock = utils::local_wall_clock_now;
    }
    load();
}

void NotificationManager::load() {
    m_states = default_states();
    std::error_code error;
    // An error from exists, such as a permission failure, counts as no file.
    if (!std::filesystem::exists(m_path, error)) {
        return;
    }
    try {
        const Json document = utils::parse_json(utils::read_file(m_path), utils::MAX_JSON_DEPTH);
        if (!document.is_object()) {
            return;
        }
        std::vector<std::pair<std::string, NotificationState>> loaded;
        for (const auto& [key, member] : document.items()) {
            loaded.emplace_back(key, state_from_json(member));
        }
        // Assigned only once every member has parsed, so one bad member discards the whole file. A
        // file that parses replaces the defaults entirely, so a default key it lacks stays absent
        // until a key is added again.
        m_states = std::move(loaded);
    } catch (const std::exception& failure) {
        logger().debug(std::string("Notification states unreadable, using defaults: ") +
                       failure.what());
    }
}

void NotificationManager::save() const {
    try {
        Json document = Json::object();
        for (const auto& [key, state] : m_states) {
            document[key] = state_to_json(state);
        }
        // Replaced whole: a crash mid-save or a second process never leaves half a file.
        utils::write_file_atomically(m_path,
                                     utils::write_json(document, utils::JsonStyle::pretty_ascii));
    } catch (const std::exception& failure) {
        logger().warning("Failed to save notification states to " + m_path.string() + ": " +
                         failure.what());
    }
}

// Returns a pointer into m_states, which the emplace_back calls elsewhere can invalidate, so
// callers use it before adding keys.
NotificationState* NotificationManager::find(std::string_view key) {
    for (auto& [name, state] : m_states) {
        if (name == key) {
            return &state;
        }
    }
    return nullptr;
}

const NotificationState* NotificationManager::find(std::string_view key) const {
    for (const auto& [name, state] : m_states) {
        if (name == key) {
            return &state;
        }
    }
    return nullptr;
}

bool NotificationManager::should_notify(std::string_view key, double cooldown_hours) {
    const NotificationState* state = find(key);
    if (state == nullptr) {
        // The new key is kept only in memory; it reaches the file with the next mark_notified.
        m_states.emplace_back(std::string(key), NotificationState{});
        return true;
    }
    // A triggered record without a stamp never blocks, so it can be raised again at once.
    if (!state->triggered || !state->timestamp) {
        return true;
    }
    // Example: with the default 24 hours, a mark at 10:00 one day and a check at 09:59 the next
    // give 86340 s, under 86400 s, so false; from 10:00 on it is true.
    const std::chrono::duration<double> since = m_clock() - *state->timestamp;
    return since.count() >= cooldown_hours * 3600.0;
}

void NotificationManager::mark_notified(std::string_view key) {
    // Overwrites any earlier record, restarting the cooldown, and saves the file on every call.
    const NotificationState marked{true, m_clock()};
    if (NotificationState* state = find(key)) {
        *state = marked;
    } else {
        m_states.emplace_back(std::string(key), marked);
    }
    save();
}

NotificationState NotificationManager::get_notification_state(std::string_view key) const {
    const NotificationState* state = find(key);
    return state != nullptr ? *state : NotificationState{};
}

bool NotificationManager::is_notification_active(std::string_view key) const {
    const NotificationState* state = find(key);
    // Unlike should_notify, no cooldown applies here.
    return state != nullptr && state->triggered && state->timestamp.has_value();
}

}  // namespace tallyhawk::ui
