#pragma once

#include <filesystem>
#include <optional>

namespace tallyhawk::utils {

// The file of the running program, symbolic links resolved; nullopt when the system does not
// say.
std::optional<std::filesystem::path> running_program_path();

}  // namespace tallyhawk::utils
