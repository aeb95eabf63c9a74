#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyhawk::utils {

// The distribution names in the raw output of "wsl --list --quiet": UTF-16 little-endian
// when that decodes to some text, else UTF-8; one name per line, NUL characters and blanks
// removed, empty lines dropped.
std::vector<std::string> decode_distro_list(std::string_view raw_output);

// The raw standard output of "wsl --list --quiet", or nullopt when the command cannot be
// started (always nullopt outside Windows). `error` receives the reason.
std::optional<std::string> run_wsl_list(std::string& error);

// The home directories "<root>\<distribution>\home\<user>" of one distribution under the
// network roots "\\wsl$" and "\\wsl.localhost", in that order (none outside Windows).
// Roots that cannot be listed are logged at DEBUG and skipped.
std::vector<std::filesystem::path> wsl_user_homes(const std::string& distribution);

}  // namespace tallyhawk::utils
