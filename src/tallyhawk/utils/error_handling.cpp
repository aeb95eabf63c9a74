/*
 * Logs failures without letting the logging itself throw. report_error writes one line through a
 * Logger named after the component. report_file_error gathers the file path, the operation and any
 * extra object fields into one record, then hands it to report_error under the "file_handler"
 * component. Both are noexcept and swallow any exception from building or writing the message.
 */
#include "tallyhawk/utils/error_handling.h"

#include "tallyhawk/utils/logging.h"

namespace tallyhawk::utils {

void report_error(const std::exception& exception, std::string_view component,
                  std::string_view /*context_name*/, const Json& /*context_data*/,
                  const std::map<std::string, std::string>& /*tags*/, ErrorLevel level) noexcept {
    try {
        const Logger log{std::string(component)};
        // Only ErrorLevel::info logs at info; every other level logs as error.
        const LogLevel log_level = level == ErrorLevel::info ? LogLevel::info : LogLevel::error;
        log.log(log_level, "Error in " + std::string(component) + ": " + exception.what(),
                describe_exception(exception));
    } catch (...) {
        // Reporting a failure must never become a failure of its own.
    }
}

void report_file_error(const std::exception& exception, std::string_view file_path,
                       std::string_view operation, const Json& additional_context) noexcept {
    try {
        Json data = Json::object();
        data["file_path"] = std::string(file_path);
        data["operation"] = std::string(operation);
        if (additional_context.is_object()) {
            // Extra keys are copied after file_path and operation, so an extra "file_path" or
            // "operation" key replaces them. A context that is not an object adds nothing.
            for (const auto& [key, value] : additional_context.items()) {
                data[key] = value;
            }
        }
        report_error(exception, "file_handler", "file_error", data,
                     {{"operation", std::string(operation)}});
    } catch (...) {
        // Same rule as report_error: never fail the caller.
    }
}

}  // namespace tallyhawk::utils
