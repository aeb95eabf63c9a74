#pragma once

#include <string>
#include <vector>

namespace tallyhawk::app {

// Runs the command-line engine with `args` on the process's standard streams and returns its
// exit code, which the packaged program then exits with.
int run_engine(const std::vector<std::string>& args);

// The command that starts the engine as a child process: this executable and "--engine".
std::vector<std::string> engine_cmd();

}  // namespace tallyhawk::app
