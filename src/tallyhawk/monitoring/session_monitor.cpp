/*
 * Follows the active block across successive analysis results and turns its changes into session
 * events. update compares the result's active block with the current session id: a different id
 * starts a session, and no active block ends the current one. A change from one block directly to
 * another fires only a start event for the new block. Every start is appended to the history, so
 * session_count counts starts, including repeats of the same id.
 */
#include "tallyhawk/monitoring/session_monitor.h"

#include <algorithm>

#include "tallyhawk/utils/logging.h"

namespace tallyhawk::monitoring {

namespace {

const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.monitoring.session_monitor");
    return instance;
}

}  // namespace

void SessionMonitor::update(const data::AnalysisResult& data) {
    const core::SessionBlock* active = data.active_block();
    if (active != nullptr) {
        if (active->id != m_current_session_id) {
            start_session(*active);
        }
    } else if (m_current_session_id) {
        // Passes the member itself by reference. end_session resets it only after notifying, so
        // the id stays valid for the callbacks.
        end_session(*m_current_session_id);
    }
}

void SessionMonitor::start_session(const core::SessionBlock& block) {
    if (m_current_session_id) {
        logger().info("Session changed from " + *m_current_session_id + " to " + block.id);
    } else {
        logger().info("New session started: " + block.id);
    }
    m_history.push_back(
        SessionStart{block.id, block.start_time, block.input_output_tokens(), block.cost_usd});
    // Callbacks run before the new id is stored, so during SESSION_START current_session_id still
    // shows the previous session.
    notify(SESSION_START, block.id, &block);
    m_current_session_id = block.id;
}

void SessionMonitor::end_session(const std::string& id) {
    logger().info("Session ended: " + id);
    notify(SESSION_END, id, nullptr);
    m_current_session_id.reset();
}

void SessionMonitor::notify(std::string_view event_type, const std::string& id,
                            const core::SessionBlock* block) {
    // Throwing callbacks are only logged; the remaining callbacks still run.
    for (const auto& [registration, callback] : m_callbacks) {
        try {
            callback(event_type, id, block);
        } catch (const std::exception& error) {
            logger().error(std::string("Session callback error: ") + error.what(),
                           utils::describe_exception(error));
        } catch (...) {
            logger().error("Session callback error: unknown exception");
        }
    }
}

CallbackId SessionMonitor::register_callback(SessionCallback callback) {
    const CallbackId id = m_next_id++;
    m_callbacks.emplace_back(id, std::move(callback));
    return id;
}

bool SessionMonitor::unregister_callback(CallbackId id) {
    // Linear search by id; erase keeps the remaining callbacks in registration order.
    const auto it = std::find_if(m_callbacks.begin(), m_callbacks.end(),
                                 [id](const auto& entry) { return entry.first == id; });
    if (it == m_callbacks.end()) {
        return false;
    }
    m_callbacks.erase(it);
    return true;
}

}  // namespace tallyhawk::monitoring
