#pragma once

#include <filesystem>

#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::output {

// <home>/.tallyhawk/state/latest.json
std::filesystem::path default_state_path(const std::filesystem::path& home = utils::home_dir());

// Writes the snapshot's JSON document (format_json) to `path` atomically (latest.json.<pid>.tmp,
// then a rename), creating missing parent directories. The text is serialised before any file is
// touched. Every failure is thrown to the caller (utils::JsonWriteError, std::filesystem errors);
// a failed write leaves the previous state file as it was.
void write_state_file(const UsageSnapshot& snapshot, const std::filesystem::path& path);

}  // namespace tallyhawk::output
