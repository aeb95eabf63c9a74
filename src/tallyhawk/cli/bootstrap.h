#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyhawk::cli {

// The version the build carries, or "unknown" when it carries none.
std::string get_version();

// Switches the standard streams to UTF-8 where the platform needs it (Windows; elsewhere
// they write bytes as given) and sets TALLYHAWK_ASCII on Windows when that fails, unless the
// user set it already.
void setup_environment();

// Creates ~/.tallyhawk and its cache directory (with missing parents,
// mode 0700; existing ones stay as they are).
// Throws std::filesystem::filesystem_error when one cannot be created.
void ensure_directories(const std::filesystem::path& home);
void ensure_directories();

// Configures logging once per process: threshold `level` (unknown names give INFO), the
// file `log_file` opened for appending, standard output unless `disable_console`.
// Throws when the log file cannot be opened.
void setup_logging(std::string_view level = "INFO",
                   const std::optional<std::filesystem::path>& log_file = std::nullopt,
                   bool disable_console = false);

// Looks the zone up and warns "Unknown timezone '<name>', using UTC" when the database
// does not know it. Keeps nothing.
void init_timezone(std::string_view name = "Europe/Warsaw");

// Runs the engine's main with the process's standard streams and returns its exit code,
// which the caller makes the process's exit status.
int run_engine(const std::vector<std::string>& args);

// The command that starts the engine as a child process: this executable and "--engine".
std::vector<std::string> engine_cmd();

}  // namespace tallyhawk::cli
