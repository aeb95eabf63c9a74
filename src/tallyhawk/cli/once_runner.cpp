#include "tallyhawk/cli/once_runner.h"

#include <ostream>

namespace tallyhawk::cli {

int run_once(core::RunArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    err << "tallyhawk: one-shot mode is not available in this build\n";
    return 1;
}

}  // namespace tallyhawk::cli
