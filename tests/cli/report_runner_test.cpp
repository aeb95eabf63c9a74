#include "tallyhawk/cli/report_runner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/cli/main.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::cli {
namespace {

using tallyhawk::testing::read_text;
using tallyhawk::testing::TempHome;

constexpr const char* WAREHOUSE = R"({
  "schema_version": "1.0",
  "records": [
    {"record_version": 1, "timestamp": "2025-06-20T09:00:00+00:00", "day": "2025-06-20", "project": "/work/a, b",
     "model": "claude-sonnet-4-5", "message_id": "m1", "request_id": "r1",
     "source": {"kind": "claude_code_jsonl", "account": null}, "input_tokens": 100, "output_tokens": 50,
     "cache_creation_tokens": 0, "cache_read_tokens": 0, "total_tokens": 150, "cost_usd": 0.25, "key": "k1"}
  ],
  "limit_events": []
})";

struct EngineRun {
    int code;
    std::string out;
    std::string err;
};

EngineRun run(std::vector<std::string> args) {
    utils::reset_logging_for_tests();
    std::ostringstream out, err;
    const int code = cli::main(args, out, err);
    utils::reset_logging_for_tests();
    return {code, out.str(), err.str()};
}

TEST(ReportRunner, RunsBeforeOnceAndNeedsJsonOrCsv) {
    TempHome home;
    const EngineRun r = run({"--view", "entries", "--once", "--output", "text"});
    EXPECT_EQ(r.code, 30);
    EXPECT_EQ(r.err, "Warehouse report views require --output json or --output csv.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(run({"--view", "sessions"}).code, 30);
}

TEST(ReportRunner, MissingWarehouseGivesAnEmptyReport) {
    TempHome home;
    const EngineRun r = run({"--view", "sessions", "--output", "json", "--plan", "max5"});
    ASSERT_EQ(r.code, 0) << r.err;
    const utils::Json report = utils::parse_json(r.out);
    EXPECT_EQ(report["view"], "sessions");
    EXPECT_EQ(report["plan"], "max5");
    EXPECT_EQ(report["sessions"], utils::Json::array());
    EXPECT_EQ(report["plan_recommendation"]["recommended_plan"], "pro");
    EXPECT_EQ(report["source"]["path"], (home.path() / ".tallyhawk/warehouse/usage.json").string());
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(ReportRunner, CsvOfAStoredWarehouse) {
    TempHome home;
    home.write("wh.json", WAREHOUSE);
    const EngineRun r =
        run({"--view", "entries", "--output", "csv", "--warehouse-file", "~/wh.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "timestamp,day,project,model,source_kind,source_account,input_tokens,output_tokens,"
        "cache_creation_tokens,cache_read_tokens,total_tokens,cost_usd,message_id,request_id\r\n"
        "2025-06-20T09:00:00+00:00,2025-06-20,\"/work/a, "
        "b\",claude-sonnet-4-5,claude_code_jsonl,,100,50,0,0,"
        "150,0.25,m1,r1\r\n");
}

TEST(ReportRunner, BrokenWarehouseFailsAndStaysUntouched) {
    TempHome home;
    const auto file = home.write(".tallyhawk/warehouse/usage.json",
                                 R"({"schema_version": "2.0", "records": []})");
    const EngineRun r = run({"--view", "burn-rate", "--output", "json"});
    EXPECT_EQ(r.code, 30);
    EXPECT_EQ(r.err,
              "Failed to build warehouse report: Unsupported warehouse schema_version: 2.0 "
              "(warehouse file " +
                  file.string() + ")\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(file), R"({"schema_version": "2.0", "records": []})");
}

}  // namespace
}  // namespace tallyhawk::cli
