#include "tallyhawk/cli/launcher.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "tallyhawk/utils/program_path.h"
#include "tallyhawk/utils/shared_library.h"

#ifndef TALLYHAWK_ENGINE_INSTALL_DIR
#define TALLYHAWK_ENGINE_INSTALL_DIR "../lib/tallyhawk"
#endif

namespace tallyhawk::cli {

namespace {

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
}

// The file name CMake gives a loadable module on each system (".so" on macOS too).
constexpr const char* engine_module_name() {
#if defined(_WIN32)
    return "tallyhawk_engine.dll";
#else
    return "libtallyhawk_engine.so";
#endif
}

}  // namespace

bool runs_statusline_hook(const std::vector<std::string>& args) {
    return has_arg(args, "--statusline") && !has_arg(args, "--version") && !has_arg(args, "-v");
}

std::vector<std::filesystem::path> engine_module_candidates(const std::filesystem::path& program) {
    const auto directory = program.parent_path();
    return {directory / engine_module_name(),
            (directory / TALLYHAWK_ENGINE_INSTALL_DIR / engine_module_name()).lexically_normal()};
}

int run_engine_module(int argc, char** argv, std::ostream& err) {
    const auto program = utils::running_program_path();
    const auto candidates =
        engine_module_candidates(program.value_or(std::filesystem::path(argv[0])));
    std::string reasons;
    for (const auto& candidate : candidates) {
        const std::string name = candidate.string();
        const auto module = utils::SharedLibrary::open_first({name.c_str()});
        EngineEntry entry = nullptr;
        if (module && module->bind(ENGINE_ENTRY, entry)) {
            return entry(argc, argv);
        }
        // A module that exists but does not open (a library it needs is missing) says why.
        if (std::error_code error; std::filesystem::exists(candidate, error)) {
            reasons += "\n  " + utils::SharedLibrary::last_error();
        }
    }
    err << "tallyhawk: cannot open its engine module; looked for";
    for (const auto& candidate : candidates) {
        err << ' ' << candidate.string();
    }
    err << reasons << '\n' << std::flush;
    return 1;
}

}  // namespace tallyhawk::cli
