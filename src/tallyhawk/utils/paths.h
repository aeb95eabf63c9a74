#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallyhawk::utils {

// The user's home directory: $HOME, else the password database, else the current directory.
std::filesystem::path home_dir();

// Replaces a leading "~" (alone or followed by a separator) with `home`.
std::filesystem::path expand_user(std::string_view path,
                                  const std::filesystem::path& home = home_dir());

// The system's own directory under the home directory: <home>/.tallyhawk.
std::filesystem::path config_dir(const std::filesystem::path& home = home_dir());

}  // namespace tallyhawk::utils
