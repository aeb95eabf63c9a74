/*
 * Finds the file of the running program by asking the platform. Windows uses GetModuleFileNameW,
 * macOS uses _NSGetExecutablePath, and other systems read the /proc/self/exe link.
 * running_program_path then resolves the reported path with canonical, and keeps the unresolved
 * path when that fails.
 */
#include "tallyhawk/utils/program_path.h"

#include <cstdint>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tallyhawk::utils {

namespace {

std::optional<std::filesystem::path> reported_path() {
#if defined(_WIN32)
    std::wstring buffer(MAX_PATH, L'\0');
    // A length equal to the buffer size means the name was cut short, so the buffer doubles and
    // the call repeats.
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return std::nullopt;
    }
    // Bytes after the terminating NUL are cut.
    buffer.resize(buffer.find('\0'));
    return std::filesystem::path(buffer);
#else
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::nullopt : std::optional(path);
#endif
}

}  // namespace

std::optional<std::filesystem::path> running_program_path() {
    auto path = reported_path();
    if (!path) {
        return std::nullopt;
    }
    std::error_code error;
    const auto resolved = std::filesystem::canonical(*path, error);
    // A path that canonical cannot resolve is still returned as it was reported.
    return error ? path : resolved;
}

}  // namespace tallyhawk::utils
