#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tallyhawk::cli {

// The engine: runs one command line and returns the process exit code. Writes only to
// `out` and `err`, never exits the process, and may be called many times in one process.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tallyhawk::cli
