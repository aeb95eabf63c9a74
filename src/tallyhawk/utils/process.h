#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tallyhawk::utils {

// What a child process left behind. `started` is false when it could not be run at all;
// `failure` then says why. A child stopped at its time limit has `timed_out` set.
struct ProcessResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
    std::string failure;
};

// Runs `argv` (argv[0] is a path or a name looked up in PATH) without a shell, standard input
// from the null device, standard output and error captured, and waits for it. A child still
// running after `limit` is killed; without a limit it is waited for however long it takes.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Starts `argv` the same way without capturing anything and returns at once; the child is
// reaped on the side. False when it could not be started.
bool start_process(const std::vector<std::string>& argv);

}  // namespace tallyhawk::utils
