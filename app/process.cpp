/*
 * Launches the platform opener, "open" on macOS and "xdg-open" elsewhere, with the address as its
 * own argument, and gives this executable's path as text, empty if unknown.
 */
#include "process.h"

#include <vector>

#include "tallyhawk/utils/program_path.h"

namespace tallyhawk::app {

bool open_in_browser(const std::string& url) {
#if defined(__APPLE__)
    const std::vector<std::string> argv{"open", url};
#else
    const std::vector<std::string> argv{"xdg-open", url};
#endif
    return utils::start_process(argv);
}

std::string self_executable_path() {
    const auto path = tallyhawk::utils::running_program_path();
    return path ? path->string() : std::string();
}

}  // namespace tallyhawk::app
