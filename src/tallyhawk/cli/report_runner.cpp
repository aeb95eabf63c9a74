#include "tallyhawk/cli/report_runner.h"

#include <ostream>

namespace tallyhawk::cli {

int run_warehouse_report(core::RunArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    err << "tallyhawk: the warehouse report is not available in this build\n";
    return 1;
}

}  // namespace tallyhawk::cli
