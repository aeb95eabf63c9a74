#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "tallyhawk/utils/json.h"

namespace tallyhawk::utils {

enum class ErrorLevel { info, error };

// Logs a failure in one form under the logger named `component`:
// "Error in <component>: <exception text>". Never fails and never throws.
// The context name, data and tags travel with the record but are not printed.
void report_error(const std::exception& exception, std::string_view component,
                  std::string_view context_name = {}, const Json& context_data = Json::object(),
                  const std::map<std::string, std::string>& tags = {},
                  ErrorLevel level = ErrorLevel::error) noexcept;

// report_error under "file_handler"/"file_error" with the path and operation as context.
void report_file_error(const std::exception& exception, std::string_view file_path,
                       std::string_view operation = "read",
                       const Json& additional_context = Json::object()) noexcept;

}  // namespace tallyhawk::utils
