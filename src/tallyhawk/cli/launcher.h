#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

// The `tallyhawk` command is a small launcher. Claude Code starts its status-line command on
// every redraw and cancels a run that is still going, so the hook must start as fast as a
// native program can: the launcher answers it itself, linked against nothing but the C and
// C++ runtimes. Every other run mode lives in the engine module, which the launcher opens
// with the libraries it needs (simdjson, the time-zone database, utf8proc).

namespace tallyhawk::cli {

// The exported entry of the engine module: the engine's main over argv[1..argc).
inline constexpr const char* ENGINE_ENTRY = "tallyhawk_engine_main";
using EngineEntry = int (*)(int argc, char** argv);

// True when these arguments run the status-line hook (the version request comes first).
bool runs_statusline_hook(const std::vector<std::string>& args);

// Where the engine module may lie for a program at `program`, in the order tried: beside the
// program (the build tree), then in the library directory of an installation.
std::vector<std::filesystem::path> engine_module_candidates(const std::filesystem::path& program);

// Opens the engine module and runs its main; a module that cannot be opened is reported on
// `err` with exit code 1.
int run_engine_module(int argc, char** argv, std::ostream& err);

}  // namespace tallyhawk::cli
