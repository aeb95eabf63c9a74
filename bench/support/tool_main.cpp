/*
 * Runs a measuring tool's body with logging set to critical, and turns an escaping exception into
 * an exit code and a message on standard error.
 */
#include "support/tool_main.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

#include "tallyhawk/utils/logging.h"

namespace tallyhawk::bench {

int run_tool(const char* name, const std::function<int()>& body) {
    try {
        utils::configure_logging({utils::LogLevel::critical, std::nullopt, false});
        return body();
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace tallyhawk::bench
