#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tallyhawk::app {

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
// from the null device, standard output and error captured. A child still running after
// `limit` is killed.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Opens `url` in the user's default browser through the platform's opener, never through a
// shell. Returns false when the opener could not be started.
bool open_in_browser(const std::string& url);

// The absolute path of the running executable; empty when it cannot be found.
std::string self_executable_path();

}  // namespace tallyhawk::app
