#include <iostream>
#include <string>
#include <vector>

#include "tallyhawk/cli/main.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return tallyhawk::cli::main(args, std::cout, std::cerr);
}
