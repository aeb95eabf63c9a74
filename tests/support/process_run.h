#pragma once

#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace tallyhawk::testing {

// What a finished process left behind.
struct ProcessResult {
    int status = -1;  // exit code; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// `path` in single quotes for a shell command line (test paths hold no quotes).
std::string quoted(const std::filesystem::path& path);

// The standard output of the shell command line `command` (empty when it cannot start).
std::string output_of(const std::string& command);

// Runs the shell command line `command` with its standard output and error captured in files
// below `scratch`, and standard input from `input` when given.
ProcessResult run_shell(const std::string& command, const TempDir& scratch,
                        const std::string* input = nullptr);

}  // namespace tallyhawk::testing
