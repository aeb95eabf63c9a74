#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyhawk::utils {

enum class Platform { linux_os, macos, windows, other };

// The platform this program was built for.
Platform current_platform();

struct CommandResult {
    int exit_status = 0;
    std::string output;  // standard output only
};

// Runs `argv` (looked up in PATH) with standard output captured and standard error
// discarded, and waits for it. Absent when the program cannot be started.
std::optional<CommandResult> run_command(const std::vector<std::string>& argv);

// The locale's clock formats (nl_langinfo T_FMT_AMPM and D_T_FMT).
struct LocaleTimeFormats {
    std::string t_fmt_ampm;
    std::string d_t_fmt;
};

// Standard input and output of an interactive terminal, as the background query needs
// them. Methods report failures by throwing std::system_error.
class TerminalChannel {
  public:
    virtual ~TerminalChannel() = default;
    // Saves the input's attributes and switches it to raw mode.
    virtual void enter_raw() = 0;
    // Writes `text` to the output and flushes it.
    virtual void write(std::string_view text) = 0;
    virtual bool wait_readable(std::chrono::milliseconds timeout) = 0;
    // Switches non-blocking input on or off; false when that cannot be done.
    virtual bool set_nonblocking(bool on) = 0;
    // One character, or absent at end of input or when nothing is ready.
    virtual std::optional<char> read_char() = 0;
    // Restores the saved attributes once pending output is written; nothing when none saved.
    virtual void restore() = 0;
};

// What the detections read from the machine. Every piece is virtual so tests can fake
// the environment, files, commands, locale and terminal.
class Environment {
  public:
    virtual ~Environment() = default;
    virtual Platform platform() const { return current_platform(); }
    virtual std::optional<std::string> get(std::string_view name) const;
    virtual bool file_exists(const std::filesystem::path& path) const;
    // The file's content; absent when it cannot be read.
    virtual std::optional<std::string> read_file(const std::filesystem::path& path) const;
    virtual std::optional<CommandResult> run(const std::vector<std::string>& argv) const {
        return run_command(argv);
    }
    // Sets the process's LC_TIME from the environment and returns its clock formats;
    // absent when the locale cannot be set.
    virtual std::optional<LocaleTimeFormats> time_locale() const;
    // Standard input and output when both are terminals with POSIX control, else null.
    virtual std::unique_ptr<TerminalChannel> open_terminal() const;
    // Windows: the system zone in IANA naming; absent elsewhere or on failure.
    virtual std::optional<std::string> windows_timezone() const;
    // Windows: HKCU\Control Panel\International\sTimeFormat; absent elsewhere or on failure.
    virtual std::optional<std::string> windows_time_format() const;
};

// The real machine.
const Environment& system_environment();
// The real machine read without changing anything process-wide, for an engine that runs
// inside another program: the locale is read through a private locale object and no
// terminal is queried.
const Environment& isolated_environment();

}  // namespace tallyhawk::utils
