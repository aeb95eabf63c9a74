/*
 * Keeps per-key notification cooldown state in a JSON file under the config directory: whether a
 * notification fired and, as a wall-clock time without zone, when. The constructor loads the file,
 * falling back to the default keys when it is missing, malformed or nested too deep. should_notify
 * compares the stored time with the injected clock, and mark_notified stores the clock's time and
 * rewrites the whole file. States sit in a vector of pairs searched linearly, so keys keep the
 * order they were loaded or added in, and that order is written back.
 */
#include "tallyhawk/utils/notifications.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::utils {

namespace {

const Logger& logger() {
    static const Logger instance("tallyhawk.utils.notifications");
    return instance;
}

// One untriggered state per DEFAULT_NOTIFICATION_KEYS entry, in that order.
std::vector<std::pair<std::string, NotificationState>> default_states() {
    std::vector<std::pair<std::string, NotificationState>> states;
    for (const std::string_view key : DEFAULT_NOTIFICATION_KEYS) {
        states.emplace_back(std::string(key), NotificationState{});
    }
    return states;
}

// A JSON value as a truth value: false, null, 0, "" and empty containers are false.
bool truthy(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        // Any nonzero number counts, so "triggered": 1 reads as true.
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    // Null and any other kind end here as false.
    return false;
}

// Thrown while reading a file of the wrong shape; the caller falls back to the defaults.
class MalformedStates : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A missing "triggered" keeps the default. A missing, null, false or "" timestamp gives a state
// with no time rather than an error. A truthy non-text timestamp (say 17) or an unparsable text
// throws, and _load then discards the whole file.
NotificationState state_from_json(const Json& member) {
    if (!member.is_object()) {
        throw MalformedStates("not an object");
    }
    NotificationState state;
    if (const auto it = member.find("triggered"); it != member.end()) {
        state.triggered = truthy(*it);
    }
    const auto stamp = member.find("timestamp");
    if (stamp == member.end() || !truthy(*stamp)) {
        return state;
    }
    if (!stamp->is_string()) {
        throw MalformedStates("timestamp is not a text");
    }
    state.timestamp = parse_wall_clock_iso(stamp->get<std::string>());
    if (!state.timestamp) {
        throw MalformedStates("timestamp does not parse");
    }
    return state;
}

// No time is written as null, which state_from_json reads back as no time.
Json state_to_json(const NotificationState& state) {
    Json member = Json::object();
    member["triggered"] = state.triggered;
    member["timestamp"] =
        state.timestamp ? Json(format_wall_clock_iso(*state.timestamp)) : Json(nullptr);
    return member;
}

}  // namespace

// Builds the local date and time from localtime_r's fields as a count since the local_days epoch,
// then adds the sub-second part at microsecond precision: a clock at ...12.345678 s adds 345678
// µs.
WallClockTime local_wall_clock_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const std::time_t seconds = system_clock::to_time_t(time_point_cast<std::chrono::seconds>(now));
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
    const auto day = local_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
    const auto fraction = now - floor<std::chrono::seconds>(now);
    return WallClockTime{day.time_since_epoch()} + hours{local.tm_hour} + minutes{local.tm_min} +
           std::chrono::seconds{local.tm_sec} + fraction;
}

std::string format_wall_clock_iso(WallClockTime time) {
    // No zone offset is given, so the text carries none.
    return write_iso8601(time, std::nullopt);
}

std::optional<WallClockTime> parse_wall_clock_iso(std::string_view text) {
    // Only the ISO forms: a date, optionally followed by "T" or a space and a time.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    // A date directly followed by anything other than "T" or a space is rejected; a bare
    // 10-character date passes.
    if (text.size() > 10 && text[10] != 'T' && text[10] != ' ') {
        return std::nullopt;
    }
    // The handler for UTC decides the remaining syntax, and its result's local() is what is
    // returned.
    const TimezoneHandler handler("UTC");
    const auto instant = handler.parse_timestamp(text);
    if (!instant) {
        return std::nullopt;
    }
    return instant->local();
}

NotificationManager::NotificationManager(std::filesystem::path config_dir, WallClock clock)
    : m_path(std::move(config_dir) / NOTIFICATION_STATES_FILE), m_clock(std::move(clock)) {
    // An empty clock falls back to the system's local wall-clock time.
    if (!m_clock) {
        m_clock = local_wall_clock_now;
    }
    _load();
}

void NotificationManager::_load() {
    // Defaults are set first, so every early return or caught exception leaves them in place.
    m_states = default_states();
    std::error_code error;
    // The error_code form reports an unreachable path as absent instead of throwing.
    if (!std::filesystem::exists(m_path, error)) {
        return;
    }
    try {
        // The file can be edited by hand, hence the nesting limit.
        const Json document = parse_json(read_file(m_path), MAX_JSON_DEPTH);
        if (!document.is_object()) {
            return;
        }
        std::vector<std::pair<std::string, NotificationState>> loaded;
        // Loaded keys replace the defaults entirely: a default key missing from the file is gone
        // until should_notify or mark_notified adds it again.
        for (const auto& [key, member] : document.items()) {
            loaded.emplace_back(key, state_from_json(member));
        }
        // Assigned only after every member parsed, so one bad member keeps the defaults for all
        // keys.
        m_states = std::move(loaded);
    } catch (const std::exception& failure) {
        // Logged at debug, so at the default threshold a broken file is silently ignored.
        logger().debug(std::string("Notification states unreadable, using defaults: ") +
                       failure.what());
    }
}

// Failures are logged, not thrown, so mark_notified still keeps the new state in memory.
void NotificationManager::_save() const {
    try {
        Json document = Json::object();
        for (const auto& [key, state] : m_states) {
            document[key] = state_to_json(state);
        }
        // Replaced whole: a crash mid-save or a second process never leaves half a file.
        write_file_atomically(m_path, write_json(document, JsonStyle::pretty_ascii));
    } catch (const std::exception& failure) {
        logger().warning("Failed to save notification states to " + m_path.string() + ": " +
                         failure.what());
    }
}

// Linear search; the first pair with that key wins.
NotificationState* NotificationManager::_find(std::string_view key) {
    for (auto& [name, state] : m_states) {
        if (name == key) {
            return &state;
        }
    }
    return nullptr;
}

const NotificationState* NotificationManager::_find(std::string_view key) const {
    for (const auto& [name, state] : m_states) {
        if (name == key) {
            return &state;
        }
    }
    return nullptr;
}

// An unknown key is added untriggered and allowed; it reaches the file only with the next save.
// Otherwise the cooldown is in seconds: a 24-hour cooldown marked 23.5 hours ago gives 84600 <
// 86400, so false. A clock behind the stored time gives a negative span and also false.
bool NotificationManager::should_notify(std::string_view key, double cooldown_hours) {
    const NotificationState* state = _find(key);
    if (state == nullptr) {
        m_states.emplace_back(std::string(key), NotificationState{});
        return true;
    }
    if (!state->triggered || !state->timestamp) {
        return true;
    }
    const std::chrono::duration<double> since = m_clock() - *state->timestamp;
    return since.count() >= cooldown_hours * 3600.0;
}

void NotificationManager::mark_notified(std::string_view key) {
    // The clock is read once, so the stored time and the saved file agree.
    const NotificationState marked{true, m_clock()};
    if (NotificationState* state = _find(key)) {
        *state = marked;
    } else {
        m_states.emplace_back(std::string(key), marked);
    }
    // Every key is rewritten on each mark.
    _save();
}

NotificationState NotificationManager::get_notification_state(std::string_view key) const {
    const NotificationState* state = _find(key);
    // An unknown key reads as the default state without being added.
    return state != nullptr ? *state : NotificationState{};
}

bool NotificationManager::is_notification_active(std::string_view key) const {
    const NotificationState* state = _find(key);
    return state != nullptr && state->triggered && state->timestamp.has_value();
}

}  // namespace tallyhawk::utils
