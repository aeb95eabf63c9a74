/*
 * Shell helpers for tests that run built programs: they single-quote paths, capture a command's
 * output through popen, or redirect the standard streams into scratch files and read them back.
 */
#include "support/process_run.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace tallyhawk::testing {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        // Reads in 4096-byte chunks until fread returns zero; the status from pclose is discarded.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return text;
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
    // A normal exit yields its exit code; any other ending, such as death by a signal, yields -1.
    return ProcessResult{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
}

}  // namespace tallyhawk::testing
