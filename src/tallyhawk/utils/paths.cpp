/*
 * Finds the user's home directory, expands a leading "~" against a given home, and places the
 * ".tallyhawk" config directory under it.
 */
#include "tallyhawk/utils/paths.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace tallyhawk::utils {

std::filesystem::path home_dir() {
    // HOME wins on every platform; an empty value is skipped.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
#if defined(_WIN32)
    if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
        return profile;
    }
#else
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
#endif
    // The current directory is the last resort when no home is known.
    return std::filesystem::current_path();
}

std::filesystem::path expand_user(std::string_view path, const std::filesystem::path& home) {
    if (path == "~") {
        return home;
    }
    // Only "~" alone or followed by a separator is expanded; "~name/x" stays literal.
    if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
        // "~/logs" becomes home / "logs".
        return home / std::filesystem::path(path.substr(2));
    }
    return std::filesystem::path(path);
}

std::filesystem::path config_dir(const std::filesystem::path& home) {
    return home / ".tallyhawk";
}

}  // namespace tallyhawk::utils
