#pragma once

#include <filesystem>
#include <string_view>

namespace tallyhawk::utils {

// How the temporary file beside the target is named (process 4242, target latest.json).
enum class TempNaming {
    append_pid,         // latest.json.4242.tmp
    replace_extension,  // latest.4242.tmp
};

std::filesystem::path temp_path_for(const std::filesystem::path& target, TempNaming naming);

// Writes `text` so that readers only ever see the old or the new whole file: missing
// parent directories are created, the text goes to a temporary file in the same directory
// named with the process id, and a rename replaces the target. On failure the temporary
// file is removed and std::filesystem::filesystem_error (or std::system_error) is thrown.
void write_file_atomically(const std::filesystem::path& target, std::string_view text,
                           TempNaming naming = TempNaming::append_pid);

// Reads a whole regular file (see open_regular_file); throws std::system_error when it cannot
// be opened or read, or is no regular file.
std::string read_file(const std::filesystem::path& path);

}  // namespace tallyhawk::utils
