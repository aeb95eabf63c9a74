#include "tallyhawk/monitoring/session_monitor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tallyhawk::monitoring {
namespace {

using utils::Json;

Json block(const std::string& id, bool active, Json tokens = 100, Json cost = 0.5) {
    return Json{{"id", id},
                {"isActive", active},
                {"startTime", id + "-start"},
                {"totalTokens", tokens},
                {"costUSD", cost}};
}

Json data_with(std::vector<Json> blocks) {
    return Json{{"blocks", blocks}};
}

TEST(SessionMonitorValidation, Messages) {
    struct Case {
        const char* name;
        Json data;
        std::vector<std::string> errors;
    };
    Json second_broken = block("b", false, "many");
    second_broken.erase("costUSD");
    Json no_fields = Json::object();
    const Case cases[] = {
        {"valid", data_with({block("a", true)}), {}},
        {"empty list", data_with({}), {}},
        {"not a map", Json::array(), {"Data must be a dictionary"}},
        {"no blocks", Json{{"other", 1}}, {"Missing required key: blocks"}},
        {"blocks not a list", Json{{"blocks", "x"}}, {"blocks must be a list"}},
        {"second block broken",
         data_with({block("a", true), second_broken}),
         {"Block 1 missing required field: costUSD", "Block 1 totalTokens must be numeric"}},
        {"block not a map", data_with({Json(3)}), {"Block 0 must be a dictionary"}},
        {"all fields missing",
         data_with({no_fields}),
         {"Block 0 missing required field: id", "Block 0 missing required field: isActive",
          "Block 0 missing required field: totalTokens",
          "Block 0 missing required field: costUSD"}},
        {"wrong types",
         data_with(
             {Json{{"id", "x"}, {"isActive", "yes"}, {"totalTokens", true}, {"costUSD", "1"}}}),
         {"Block 0 totalTokens must be numeric", "Block 0 costUSD must be numeric",
          "Block 0 isActive must be boolean"}},
    };
    for (const auto& c : cases) {
        const ValidationResult result = SessionMonitor::validate_data(c.data);
        EXPECT_EQ(result.valid, c.errors.empty()) << c.name;
        EXPECT_EQ(result.errors, c.errors) << c.name;
    }
}

TEST(SessionMonitorValidation, JoinsMessagesAsAList) {
    EXPECT_EQ(join_errors({"a", "b"}), "[a, b]");
    EXPECT_EQ(join_errors({}), "[]");
}

struct Event {
    std::string type;
    std::string id;
    bool has_block;
    friend bool operator==(const Event&, const Event&) = default;
};

TEST(SessionMonitor, TracksSessionStartsAndEnds) {
    SessionMonitor monitor;
    std::vector<Event> events;
    monitor.register_callback([&](std::string_view type, const std::string& id, const Json* b) {
        events.push_back({std::string(type), id, b != nullptr});
    });
    const Json a = data_with({block("old", false), block("A", true, 1200, 1.5)});
    for (const Json& data :
         {a, a, data_with({block("B", true), block("C", true)}), data_with({block("B", false)})}) {
        EXPECT_TRUE(monitor.update(data).valid);
    }
    EXPECT_EQ(events, (std::vector<Event>{{"session_start", "A", true},
                                          {"session_start", "B", true},
                                          {"session_end", "B", false}}));
    EXPECT_EQ(monitor.session_count(), 2);
    EXPECT_FALSE(monitor.current_session_id());
    EXPECT_EQ(monitor.session_history()[0],
              (Json{{"id", "A"}, {"started_at", "A-start"}, {"tokens", 1200}, {"cost", 1.5}}));
}

TEST(SessionMonitor, InvalidDataChangesNothing) {
    SessionMonitor monitor;
    monitor.update(data_with({block("A", true)}));
    const ValidationResult result = monitor.update(Json{{"blocks", 1}});
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(monitor.current_session_id(), "A");
    EXPECT_EQ(monitor.session_count(), 1);
}

TEST(SessionMonitor, FailingCallbackDoesNotStopTheOthers) {
    SessionMonitor monitor;
    int later = 0;
    monitor.register_callback([](std::string_view, const std::string&, const Json*) {
        throw std::runtime_error("callback broke");
    });
    const CallbackId second = monitor.register_callback(
        [&](std::string_view, const std::string&, const Json*) { ++later; });
    monitor.update(data_with({block("A", true)}));
    EXPECT_EQ(later, 1);
    EXPECT_EQ(monitor.current_session_id(), "A");

    EXPECT_TRUE(monitor.unregister_callback(second));
    EXPECT_FALSE(monitor.unregister_callback(second));
    monitor.update(data_with({block("B", true)}));
    EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace tallyhawk::monitoring
