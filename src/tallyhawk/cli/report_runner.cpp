/*
 * Runs the two warehouse commands. The report builds a view from the configured warehouse and
 * writes it as JSON or CSV. The import copies another warehouse file into the configured one and
 * prints the copied counts. Both open the warehouse through configured_warehouse and turn any
 * std::exception into one line on err with exit code 30. On success they flush out and return 0.
 */
#include "tallyhawk/cli/report_runner.h"

#include <ostream>

#include "tallyhawk/data/reports.h"
#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/data/warehouse_import.h"
#include "tallyhawk/ui/table_views.h"
#include "tallyhawk/utils/paths.h"

namespace tallyhawk::cli {

namespace {

constexpr int EXIT_REPORT_FAILED = 30;

// The path is --warehouse-file with the user's home expanded, or the default warehouse path. The
// retention days are narrowed to int for the constructor.
data::UsageWarehouse configured_warehouse(const core::RunArgs& args) {
    return data::UsageWarehouse(args.warehouse_file ? utils::expand_user(*args.warehouse_file)
                                                    : data::default_warehouse_path(),
                                static_cast<int>(args.warehouse_retention_days));
}

}  // namespace

int run_warehouse_report(core::RunArgs& args, std::ostream& out, std::ostream& err) {
    // Checked before the warehouse is opened, so any other output form fails without touching the
    // file.
    if (args.output != "json" && args.output != "csv") {
        err << "Warehouse report views require --output json or --output csv.\n";
        return EXIT_REPORT_FAILED;
    }
    try {
        const data::UsageWarehouse warehouse = configured_warehouse(args);
        const data::WarehouseReport report =
            data::build_report(warehouse, args.view, std::nullopt, args.plan, ui::filters_of(args));
        // Written straight from the typed rows: a year of entries is too large to hold twice.
        if (args.output == "csv") {
            data::write_report_csv(report, out);
        } else {
            data::write_report_json(report, out);
        }
    } catch (const std::exception& error) {
        err << "Failed to build warehouse report: " << error.what() << '\n';
        return EXIT_REPORT_FAILED;
    }
    out.flush();
    return 0;
}

int run_warehouse_import(core::RunArgs& args, std::ostream& out, std::ostream& err) {
    try {
        data::UsageWarehouse warehouse = configured_warehouse(args);
        // Without --warehouse-import, the source is an empty path.
        const auto source = utils::expand_user(args.warehouse_import.value_or(""));
        const data::ImportCounts copied = data::import_warehouse(source, warehouse);
        // The message names the expanded source and the configured warehouse's path.
        out << "Imported " << copied.records << " records and " << copied.limit_events
            << " limit events from " << source.string() << " into " << warehouse.path().string()
            << "\n";
    } catch (const std::exception& error) {
        err << "Failed to import warehouse: " << error.what() << '\n';
        return EXIT_REPORT_FAILED;
    }
    out.flush();
    return 0;
}

}  // namespace tallyhawk::cli
