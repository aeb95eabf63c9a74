#include "tallyhawk/cli/bootstrap.h"

#include <cstdlib>
#include <iostream>

#include "tallyhawk/cli/main.h"
#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/paths.h"
#include "tallyhawk/utils/program_path.h"
#include "tallyhawk/utils/timezone.h"
#include "tallyhawk/version.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tallyhawk::cli {

namespace {

#if defined(_WIN32)
void set_default_env(const char* name, const std::string& value) {
    if (std::getenv(name) == nullptr) {
        _putenv_s(name, value.c_str());
    }
}
#endif

// True when both standard streams write UTF-8 after the call. POSIX streams write the
// bytes they are given, and every text we write is UTF-8 already.
bool switch_streams_to_utf8() {
#if defined(_WIN32)
    return ::SetConsoleOutputCP(CP_UTF8) != 0;
#else
    return true;
#endif
}

}  // namespace

std::string get_version() {
    const std::string version = TALLYHAWK_VERSION;
    return version.empty() ? "unknown" : version;
}

void setup_environment() {
    const bool utf8 = switch_streams_to_utf8();
#if defined(_WIN32)
    if (!utf8) {
        set_default_env("TALLYHAWK_ASCII", "1");
    }
#else
    (void)utf8;
#endif
}

void ensure_directories(const std::filesystem::path& home) {
    const auto config = utils::config_dir(home);
    for (const auto& dir : {config, config / "cache"}) {
        utils::create_private_directories(dir);
    }
}

void ensure_directories() {
    ensure_directories(utils::home_dir());
}

void setup_logging(std::string_view level, const std::optional<std::filesystem::path>& log_file,
                   bool disable_console) {
    utils::LoggingConfig config;
    config.threshold = utils::parse_level(level).value_or(utils::LogLevel::info);
    config.file = log_file;
    config.console = !disable_console;
    utils::configure_logging(config);
}

void init_timezone(std::string_view name) {
    if (name != "Europe/Warsaw") {
        // The handler looks the name up and warns about an unknown one; nothing is kept.
        [[maybe_unused]] const utils::TimezoneHandler handler(name);
    }
}

int run_engine(const std::vector<std::string>& args) {
    return main(args, std::cout, std::cerr);
}

std::vector<std::string> engine_cmd() {
    return {utils::running_program_path().value_or("tallyhawk").string(), "--engine"};
}

}  // namespace tallyhawk::cli
