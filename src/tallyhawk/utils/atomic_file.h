#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tallyhawk::utils {

// A temporary file of ours this old belongs to a writer that was killed: no write takes
// anywhere near this long.
inline constexpr std::chrono::seconds STALE_TEMP_AGE{3600};

// One call shaped like write(2): bytes written, or -1 with errno set. Tests inject short
// writes and failures (a full disk) through it.
using WriteCall = std::function<long(int fd, const char* data, std::size_t size)>;

// True when `name` has the form of our temporary files for a target named `target_name`:
// "." + target_name + "." + six letters or digits + ".tmp".
bool is_temp_name_for(std::string_view name, std::string_view target_name);

// Creates `dir` and its missing ancestors with mode 0700 (the files below may hold project
// paths and account figures); existing directories are left as they are. Throws
// std::filesystem::filesystem_error when one cannot be created.
void create_private_directories(const std::filesystem::path& dir);

// The one way every file of ours is written, so that readers see only the old or the new
// whole file and nobody else's file is ever touched: missing parent directories are created
// (mode 0700); the text goes to a new file of mode 0600 with an unpredictable name in the
// target's directory (created exclusively, never through a symbolic link), is flushed to
// disk and renamed over the target, and the directory is flushed. A symbolic link at the
// target is replaced, not followed. On failure the temporary file is removed, the target
// is untouched and std::system_error (or std::filesystem::filesystem_error) is thrown.
// After a successful write, temporary files left for the same target by killed writers
// (older than STALE_TEMP_AGE) are removed.
void write_file_atomically(const std::filesystem::path& target, std::string_view text);
void write_file_atomically(const std::filesystem::path& target, std::string_view text,
                           const WriteCall& write_call);

// Hands the text of a streamed write on, piece by piece, in order.
using TextSink = std::function<void(std::string_view)>;

// As write_file_atomically, for texts too large to build in memory first: `produce` hands the
// text to the sink piece by piece. When `keep_if_same` is set and the target already holds
// exactly the produced text, the target is left as it is (not even its modification time
// changes) and false is returned; otherwise the target is replaced and true returned. If
// `produce` throws, the target is untouched and the exception passes on.
bool write_file_atomically_streamed(const std::filesystem::path& target,
                                    const std::function<void(const TextSink&)>& produce,
                                    bool keep_if_same);

// Appends `text` with one write to the end of `path` (created with mode 0600 when missing),
// so that lines appended by several processes at once never interleave. Throws
// std::system_error when the file cannot be opened or the write is short.
void append_to_file(const std::filesystem::path& path, std::string_view text);

// Reads a whole regular file (see open_regular_file); throws std::system_error when it cannot
// be opened or read, or is no regular file.
std::string read_file(const std::filesystem::path& path);

}  // namespace tallyhawk::utils
