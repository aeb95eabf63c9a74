#include "tallyhawk/cli/main.h"

#include <ostream>

#include "tallyhawk/version.h"

namespace tallyhawk::cli {

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    for (const auto& arg : args) {
        if (arg == "--version" || arg == "-v") {
            out << "tallyhawk " << TALLYHAWK_VERSION << '\n';
            return 0;
        }
    }
    err << "tallyhawk: this run mode is not available in this build\n";
    return 1;
}

}  // namespace tallyhawk::cli
