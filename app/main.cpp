// zentrel: the desktop quota window, or with "--engine" first the tallyhawk command itself.
#include <string>
#include <vector>

#include "tallyhawk/cli/bootstrap.h"
#include "window.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--engine") {
        return tallyhawk::cli::run_engine({args.begin() + 1, args.end()});
    }
    return tallyhawk::app::run_desktop();
}
