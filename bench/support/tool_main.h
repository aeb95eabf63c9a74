#pragma once

#include <functional>

namespace tallyhawk::bench {

// The main of a measuring tool: logging silenced (the code under measurement would write its
// warnings between the figures), then `body`. Bad arguments (std::invalid_argument) end it
// with 2, any other failure with 1, both said on standard error after the tool's name.
int run_tool(const char* name, const std::function<int()>& body);

}  // namespace tallyhawk::bench
