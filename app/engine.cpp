/*
 * Runs the command-line engine on the standard streams, and builds the command re-running this
 * executable with "--engine", empty when its path is unknown.
 */
#include "engine.h"

#include <iostream>

#include "process.h"
#include "tallyhawk/cli/main.h"

namespace tallyhawk::app {

int run_engine(const std::vector<std::string>& args) {
    return tallyhawk::cli::main(args, std::cout, std::cerr);
}

std::vector<std::string> engine_cmd() {
    std::string self = self_executable_path();
    if (self.empty()) {
        return {};
    }
    return {std::move(self), "--engine"};
}

}  // namespace tallyhawk::app
