#include "tallyhawk/cli/live_runner.h"

#include <ostream>

namespace tallyhawk::cli {

int run_monitoring(core::RunArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    err << "tallyhawk: live mode is not available in this build\n";
    return 1;
}

}  // namespace tallyhawk::cli
