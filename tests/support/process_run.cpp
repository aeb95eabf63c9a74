#include "support/process_run.h"

#include <sys/wait.h>

#include <cstdlib>

namespace tallyhawk::testing {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

ProcessResult run_shell(const std::string& command, const TempDir& scratch,
                        const std::string* input) {
    const auto out = scratch.path() / "stdout.txt";
    const auto err = scratch.path() / "stderr.txt";
    std::string line = command + " > " + quoted(out) + " 2> " + quoted(err);
    if (input != nullptr) {
        line += " < " + quoted(scratch.write("stdin.txt", *input));
    }
    const int raw = std::system(line.c_str());
    return ProcessResult{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
}

}  // namespace tallyhawk::testing
