#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhawk::utils {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view level_name(LogLevel level);
// The level whose name equals `name` in upper case, or nullopt.
std::optional<LogLevel> parse_level(std::string_view name);

// A named source of log records ("tallyhawk.data.reader"). Cheap to create and copy.
class Logger {
  public:
    explicit Logger(std::string name) : m_name(std::move(name)) {}

    void log(LogLevel level, std::string_view message, std::string_view trace = {}) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void warning(std::string_view message) const { log(LogLevel::warning, message); }
    void error(std::string_view message, std::string_view trace = {}) const {
        log(LogLevel::error, message, trace);
    }
    bool enabled_for(LogLevel level) const;
    const std::string& name() const { return m_name; }

  private:
    std::string m_name;
};

inline Logger logger(std::string name) {
    return Logger(std::move(name));
}

struct LoggingConfig {
    LogLevel threshold = LogLevel::info;
    std::optional<std::filesystem::path> file;  // appended to
    bool console = false;                       // also write to standard output
};

// Configures the process's logging once; later calls change nothing and return false.
bool configure_logging(const LoggingConfig& config);
bool logging_configured();

// Before configuration, WARNING and above go as bare messages to this stream (standard
// error by default). The engine points it at the error stream it was given.
class ScopedUnconfiguredStream {
  public:
    explicit ScopedUnconfiguredStream(std::ostream& stream);
    ~ScopedUnconfiguredStream();
    ScopedUnconfiguredStream(const ScopedUnconfiguredStream&) = delete;
    ScopedUnconfiguredStream& operator=(const ScopedUnconfiguredStream&) = delete;

  private:
    std::ostream* m_previous;
};

// Forgets the configuration so a test can configure again.
void reset_logging_for_tests();

// A one-line description of an exception for trace lines: "<type>: <what>".
std::string describe_exception(const std::exception& error);

}  // namespace tallyhawk::utils
