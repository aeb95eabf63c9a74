#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/utils/instant.h"

namespace tallyhawk::monitoring {

inline constexpr std::string_view SESSION_START = "session_start";
inline constexpr std::string_view SESSION_END = "session_end";

// Event type (SESSION_START or SESSION_END), session id, and the block of the new session
// (null pointer for SESSION_END).
using SessionCallback = std::function<void(
    std::string_view event_type, const std::string& session_id, const core::SessionBlock* block)>;

// Identifies a registration, for unregistering it again.
using CallbackId = std::size_t;

// One session start as the monitor saw it.
struct SessionStart {
    std::string id;
    utils::Instant started_at;
    std::int64_t tokens = 0;  // input and output tokens at the start
    double cost = 0.0;
};

// Notices when the active block of successive analysis results changes.
class SessionMonitor {
  public:
    // Moves the current session to the first active block (or none) and fires the session
    // events.
    void update(const data::AnalysisResult& data);

    // Each registration gets its own id; callbacks run in registration order.
    CallbackId register_callback(SessionCallback callback);
    // Removes the registration; false when the id is not registered.
    bool unregister_callback(CallbackId id);

    const std::optional<std::string>& current_session_id() const { return m_current_session_id; }
    std::int64_t session_count() const { return static_cast<std::int64_t>(m_history.size()); }
    const std::vector<SessionStart>& session_history() const { return m_history; }

  private:
    void start_session(const core::SessionBlock& block);
    void end_session(const std::string& id);
    void notify(std::string_view event_type, const std::string& id,
                const core::SessionBlock* block);

    std::optional<std::string> m_current_session_id;
    std::vector<std::pair<CallbackId, SessionCallback>> m_callbacks;
    CallbackId m_next_id = 1;
    std::vector<SessionStart> m_history;
};

}  // namespace tallyhawk::monitoring
