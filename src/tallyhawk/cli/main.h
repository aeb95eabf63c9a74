#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "tallyhawk/core/settings.h"

namespace tallyhawk::cli {

// The run modes that main hands a run to. Tests replace them to observe the dispatch.
struct Runners {
    using Runner = std::function<int(core::RunArgs&, std::ostream&, std::ostream&)>;
    Runner warehouse_report;
    Runner once;
    Runner monitoring;
    Runner table;  // the history tables; unset: they run in live mode's runner

    // The real run modes.
    static Runners standard();
};

// The engine: runs one command line and returns the process exit code. Writes only to
// `out` and `err`, never exits the process, and may be called many times in one process.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const Runners& runners);

}  // namespace tallyhawk::cli
