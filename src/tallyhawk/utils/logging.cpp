/*
 * Routes records from named Logger objects through one process-wide state guarded by a mutex.
 * Until configure_logging runs, only WARNING and above are written, as bare messages, to a
 * swappable stream (standard error unless a ScopedUnconfiguredStream replaces it). Afterwards,
 * records at or above the threshold get a local timestamp, the logger name and the level, and go
 * to standard output, an appended file, or both. Configuration takes effect once per process,
 * reset_logging_for_tests clears it, and every record is flushed as it is written.
 */
#include "tallyhawk/utils/logging.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace tallyhawk::utils {

namespace {

// Settings shared by every Logger; each reader and writer holds `mutex`, so records from several
// threads never interleave within a line.
struct LoggingState {
    std::mutex mutex;
    bool configured = false;
    LogLevel threshold = LogLevel::info;
    bool console = false;
    std::unique_ptr<std::ofstream> file;
    // Pointer rather than reference so ScopedUnconfiguredStream can swap it and later put the
    // previous one back.
    std::ostream* unconfigured_stream = &std::cerr;
};

// Function-local static, built on first use, so a logger used from another file's static
// initialisation still finds it constructed.
LoggingState& state() {
    static LoggingState instance;
    return instance;
}

std::string local_timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Remainder of the epoch milliseconds: a count ending in ...1042 gives 42, printed as ",042".
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    // "YYYY-MM-DD HH:MM:SS" is 19 characters, and ",mmm" plus the terminator brings it to 24, well
    // inside 40.
    char buffer[40];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(buffer + length, sizeof buffer - length, ",%03d", static_cast<int>(millis));
    return buffer;
}

// The trace, when given, follows on its own line, and flushing each record keeps file and console
// current even if the process dies afterwards.
void write_record(std::ostream& out, const std::string& line, std::string_view trace) {
    out << line << '\n';
    if (!trace.empty()) {
        out << trace << '\n';
    }
    out.flush();
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
        case LogLevel::critical:
            return "CRITICAL";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to LogLevel.
    return "INFO";
}

std::optional<LogLevel> parse_level(std::string_view name) {
    // Upper-cases a copy so "warning" and "Warning" both match; the unsigned char cast keeps
    // toupper defined for bytes above 127, and names such as "WARN" give nullopt.
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error,
                           LogLevel::critical}) {
        if (level_name(level) == upper) {
            return level;
        }
    }
    return std::nullopt;
}

// Applies the same filters as log, so callers can skip building a costly message that would be
// dropped.
bool Logger::enabled_for(LogLevel level) const {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.configured) {
        return level >= LogLevel::warning;
    }
    // A configured logger with neither console nor file enables nothing.
    return level >= s.threshold && (s.console || s.file);
}

void Logger::log(LogLevel level, std::string_view message, std::string_view trace) const {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.configured) {
        if (level >= LogLevel::warning) {
            write_record(*s.unconfigured_stream, std::string(message), trace);
        }
        return;
    }
    if (level < s.threshold || (!s.console && !s.file)) {
        return;
    }
    std::string line = local_timestamp();
    line.append(" - ")
        .append(m_name)
        .append(" - ")
        .append(level_name(level))
        .append(" - ")
        .append(message);
    if (s.console) {
        write_record(std::cout, line, trace);
    }
    if (s.file) {
        write_record(*s.file, line, trace);
    }
}

// `configured` is set before the file is opened, so if opening throws, threshold and console are
// already applied, no file is kept, and later calls return false.
bool configure_logging(const LoggingConfig& config) {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.configured) {
        return false;
    }
    s.configured = true;
    s.threshold = config.threshold;
    s.console = config.console;
    if (config.file) {
        // Appends to an existing log instead of truncating it.
        auto file = std::make_unique<std::ofstream>(*config.file, std::ios::app);
        if (!*file) {
            throw std::runtime_error("cannot open log file " + config.file->string());
        }
        s.file = std::move(file);
    }
    return true;
}

bool logging_configured() {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    return s.configured;
}

ScopedUnconfiguredStream::ScopedUnconfiguredStream(std::ostream& stream) {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    // Remembering the previous stream lets nested scopes restore in reverse order.
    m_previous = s.unconfigured_stream;
    s.unconfigured_stream = &stream;
}

ScopedUnconfiguredStream::~ScopedUnconfiguredStream() {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    s.unconfigured_stream = m_previous;
}

// Leaves unconfigured_stream alone; a live ScopedUnconfiguredStream still owns it.
void reset_logging_for_tests() {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    s.configured = false;
    s.threshold = LogLevel::info;
    s.console = false;
    s.file.reset();
}

std::string describe_exception(const std::exception& error) {
    // typeid on a polymorphic reference gives the dynamic type, so a derived exception reports its
    // own name.
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle returns malloc'd memory, released with std::free; on failure the mangled name
    // is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    const std::string type = (status == 0 && demangled) ? demangled.get() : mangled;
    return type + ": " + error.what();
}

}  // namespace tallyhawk::utils
