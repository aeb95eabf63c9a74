// The engine module that the `tallyhawk` launcher opens for every run mode but the status-line
// hook.

#include <iostream>
#include <string>
#include <vector>

#include "tallyhawk/cli/main.h"

#if defined(_WIN32)
#define TALLYHAWK_EXPORT __declspec(dllexport)
#else
#define TALLYHAWK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" TALLYHAWK_EXPORT int tallyhawk_engine_main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return tallyhawk::cli::main(args, std::cout, std::cerr);
}
