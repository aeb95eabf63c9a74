#pragma once

#include <string>

#include "tallyhawk/utils/process.h"

namespace tallyhawk::app {

using utils::ProcessResult;
using utils::run_process;

// Opens `url` in the user's default browser through the platform's opener, never through a
// shell. Returns false when the opener could not be started.
bool open_in_browser(const std::string& url);

// The absolute path of the running executable; empty when it cannot be found.
std::string self_executable_path();

}  // namespace tallyhawk::app
