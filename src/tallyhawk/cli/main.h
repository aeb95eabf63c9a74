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
    Runner table;  // the history tables (daily, weekly, monthly, blocks, projects)
    Runner warehouse_import;

    // The real run modes.
    static Runners standard();
};

// Who runs the engine. The command-line program owns its process and sets it up (the
// environment variables of start-up, the locale, the terminal background query); the
// desktop window runs the engine inside its own process, which the engine must leave as it
// found it.
enum class Host { command_line, embedded };

// The engine: runs one command line and returns the process exit code. Writes only to
// `out` and `err`, never exits the process, and may be called many times in one process.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         Host host = Host::command_line);
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const Runners& runners, Host host = Host::command_line);

// The engine's main for a C caller (the engine module's exported entry) over
// argv[1..argc). No exception leaves it: one that escapes main is reported on `err` and
// ends the run like any failed run, with 30 when "--once" is among the arguments, else 1.
int main_from_c(int argc, char** argv, std::ostream& out, std::ostream& err) noexcept;
int main_from_c(int argc, char** argv, std::ostream& out, std::ostream& err,
                const Runners& runners) noexcept;

}  // namespace tallyhawk::cli
