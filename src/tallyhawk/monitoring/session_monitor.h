#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyhawk/utils/json.h"

namespace tallyhawk::monitoring {

inline constexpr std::string_view SESSION_START = "session_start";
inline constexpr std::string_view SESSION_END = "session_end";

// Event type (SESSION_START or SESSION_END), session id, and the block record of the new
// session (null pointer for SESSION_END).
using SessionCallback = std::function<void(
    std::string_view event_type, const std::string& session_id, const utils::Json* block)>;

// Identifies a registration, for unregistering it again.
using CallbackId = std::size_t;

struct ValidationResult {
    bool valid = true;
    std::vector<std::string> errors;
};

// Validates analysis results and notices when the active block changes.
class SessionMonitor {
  public:
    // Validates `data`, moves the current session to the first active block (or none) and
    // fires the session events. Invalid data changes nothing.
    ValidationResult update(const utils::Json& data);
    // Every problem of an AnalysisResult's shape, in block order.
    static ValidationResult validate_data(const utils::Json& data);

    // Each registration gets its own id; callbacks run in registration order.
    CallbackId register_callback(SessionCallback callback);
    // Removes the registration; false when the id is not registered.
    bool unregister_callback(CallbackId id);

    const std::optional<std::string>& current_session_id() const { return m_current_session_id; }
    std::int64_t session_count() const { return static_cast<std::int64_t>(m_history.size()); }
    // One entry per session start: {"id", "started_at", "tokens", "cost"}.
    utils::Json session_history() const { return m_history; }

  private:
    void start_session(const std::string& new_id, const utils::Json& block);
    void end_session(const std::string& id);
    void notify(std::string_view event_type, const std::string& id, const utils::Json* block);

    std::optional<std::string> m_current_session_id;
    std::vector<std::pair<CallbackId, SessionCallback>> m_callbacks;
    CallbackId m_next_id = 1;
    utils::Json m_history = utils::Json::array();
};

// "[first, second]": validation messages as one bracketed, comma-separated list.
std::string join_errors(const std::vector<std::string>& errors);

}  // namespace tallyhawk::monitoring
