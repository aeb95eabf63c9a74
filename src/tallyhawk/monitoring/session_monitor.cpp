#include "tallyhawk/monitoring/session_monitor.h"

#include <algorithm>
#include <array>

#include "tallyhawk/utils/logging.h"

namespace tallyhawk::monitoring {

using utils::Json;

namespace {

const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.monitoring.session_monitor");
    return instance;
}

constexpr std::array<const char*, 4> REQUIRED_BLOCK_FIELDS = {"id", "isActive", "totalTokens",
                                                              "costUSD"};

void validate_block(const Json& block, std::size_t index, std::vector<std::string>& errors) {
    const std::string prefix = "Block " + std::to_string(index);
    if (!block.is_object()) {
        errors.push_back(prefix + " must be a dictionary");
        return;
    }
    for (const char* field : REQUIRED_BLOCK_FIELDS) {
        if (!block.contains(field)) {
            errors.push_back(prefix + " missing required field: " + field);
        }
    }
    if (block.contains("totalTokens") && !block["totalTokens"].is_number()) {
        errors.push_back(prefix + " totalTokens must be numeric");
    }
    if (block.contains("costUSD") && !block["costUSD"].is_number()) {
        errors.push_back(prefix + " costUSD must be numeric");
    }
    if (block.contains("isActive") && !block["isActive"].is_boolean()) {
        errors.push_back(prefix + " isActive must be boolean");
    }
}

const Json* first_active_block(const Json& blocks) {
    for (const Json& block : blocks) {
        const auto active = block.find("isActive");
        if (active != block.end() && *active == true) {
            return &block;
        }
    }
    return nullptr;
}

std::optional<std::string> block_id(const Json& block) {
    const auto it = block.find("id");
    if (it == block.end() || it->is_null()) {
        return std::nullopt;
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

Json number_or_zero(const Json& block, const char* key) {
    const auto it = block.find(key);
    return it != block.end() && it->is_number() ? *it : Json(0);
}

}  // namespace

std::string join_errors(const std::vector<std::string>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        out += (i == 0 ? "" : ", ") + errors[i];
    }
    return out + "]";
}

ValidationResult SessionMonitor::validate_data(const Json& data) {
    ValidationResult result;
    if (!data.is_object()) {
        return {false, {"Data must be a dictionary"}};
    }
    const auto blocks = data.find("blocks");
    if (blocks == data.end()) {
        result.errors.push_back("Missing required key: blocks");
    } else if (!blocks->is_array()) {
        result.errors.push_back("blocks must be a list");
    } else {
        for (std::size_t i = 0; i < blocks->size(); ++i) {
            validate_block((*blocks)[i], i, result.errors);
        }
    }
    result.valid = result.errors.empty();
    return result;
}

ValidationResult SessionMonitor::update(const Json& data) {
    ValidationResult result = validate_data(data);
    if (!result.valid) {
        logger().warning("Data validation failed: " + join_errors(result.errors));
        return result;
    }
    const Json* active = first_active_block(data["blocks"]);
    if (active != nullptr) {
        const std::optional<std::string> id = block_id(*active);
        if (id && id != m_current_session_id) {
            start_session(*id, *active);
        }
    } else if (m_current_session_id) {
        end_session(*m_current_session_id);
    }
    return result;
}

void SessionMonitor::start_session(const std::string& new_id, const Json& block) {
    if (m_current_session_id) {
        logger().info("Session changed from " + *m_current_session_id + " to " + new_id);
    } else {
        logger().info("New session started: " + new_id);
    }
    const auto started = block.find("startTime");
    m_history.push_back(Json{{"id", new_id},
                             {"started_at", started != block.end() ? *started : Json()},
                             {"tokens", number_or_zero(block, "totalTokens")},
                             {"cost", number_or_zero(block, "costUSD")}});
    notify(SESSION_START, new_id, &block);
    m_current_session_id = new_id;
}

void SessionMonitor::end_session(const std::string& id) {
    logger().info("Session ended: " + id);
    notify(SESSION_END, id, nullptr);
    m_current_session_id.reset();
}

void SessionMonitor::notify(std::string_view event_type, const std::string& id, const Json* block) {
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
    const auto it = std::find_if(m_callbacks.begin(), m_callbacks.end(),
                                 [id](const auto& entry) { return entry.first == id; });
    if (it == m_callbacks.end()) {
        return false;
    }
    m_callbacks.erase(it);
    return true;
}

}  // namespace tallyhawk::monitoring
