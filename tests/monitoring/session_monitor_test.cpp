/*
 * Tests SessionMonitor by feeding it a series of AnalysisResult values built from SessionBlocks.
 * Each test records what the registered callbacks receive, then checks the monitor's session
 * count, current session id and start history. A callback is called with an event type, a block id
 * and a block pointer, which the first test expects to be null on a session end. The second test
 * checks that a callback that throws does not keep later callbacks from running, and that a
 * callback id can be unregistered only once.
 */
#include "tallyhawk/monitoring/session_monitor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tallyhawk::monitoring {
namespace {

using utils::Instant;

// Every block starts at this one instant, so the history's started_at can be compared with
// EXPECT_EQ.
const Instant START = Instant::from_epoch_seconds(1750000000);

// The large cache-creation figure is there to be left out: the first test expects 1200 tokens in
// the history, not 1200 plus 9000.
core::SessionBlock block(const std::string& id, bool active, std::int64_t tokens = 100,
                         double cost = 0.5) {
    core::SessionBlock block;
    block.id = id;
    block.is_active = active;
    block.start_time = START;
    block.token_counts.input_tokens = tokens;
    block.token_counts.cache_creation_tokens = 9000;  // not counted
    block.cost_usd = cost;
    return block;
}

data::AnalysisResult data_with(std::vector<core::SessionBlock> blocks) {
    data::AnalysisResult result;
    result.blocks = std::move(blocks);
    return result;
}

// has_block records whether the block pointer was non-null, which is how starts and ends are told
// apart.
struct Event {
    std::string type;
    std::string id;
    bool has_block;
    friend bool operator==(const Event&, const Event&) = default;
};

TEST(SessionMonitor, TracksSessionStartsAndEnds) {
    SessionMonitor monitor;
    std::vector<Event> events;
    monitor.register_callback(
        [&](std::string_view type, const std::string& id, const core::SessionBlock* b) {
            events.push_back({std::string(type), id, b != nullptr});
        });
    // Trace: the first update starts A and skips the inactive "old". Repeating it adds nothing.
    // The third update, with only B and C active, adds a start for B alone. The fourth, with B
    // inactive, ends B. No end for A and no start for C is expected.
    const data::AnalysisResult a = data_with({block("old", false), block("A", true, 1200, 1.5)});
    for (const data::AnalysisResult& data :
         {a, a, data_with({block("B", true), block("C", true)}), data_with({block("B", false)})}) {
        monitor.update(data);
    }
    EXPECT_EQ(events, (std::vector<Event>{{"session_start", "A", true},
                                          {"session_start", "B", true},
                                          {"session_end", "B", false}}));
    // The count covers A and B, the two sessions that were started.
    EXPECT_EQ(monitor.session_count(), 2);
    // After B's end no session is current, so the optional id is empty.
    EXPECT_FALSE(monitor.current_session_id());
    const SessionStart& first = monitor.session_history().at(0);
    EXPECT_EQ(first.id, "A");
    EXPECT_EQ(first.started_at, START);
    EXPECT_EQ(first.tokens, 1200);
    EXPECT_DOUBLE_EQ(first.cost, 1.5);
}

TEST(SessionMonitor, FailingCallbackDoesNotStopTheOthers) {
    SessionMonitor monitor;
    int later = 0;
    // The throwing callback is registered first, so it runs before the counting one.
    monitor.register_callback([](std::string_view, const std::string&, const core::SessionBlock*) {
        throw std::runtime_error("callback broke");
    });
    const CallbackId second = monitor.register_callback(
        [&](std::string_view, const std::string&, const core::SessionBlock*) { ++later; });
    // The monitor contains the exception: the second callback still runs, and A still becomes
    // current.
    monitor.update(data_with({block("A", true)}));
    EXPECT_EQ(later, 1);
    EXPECT_EQ(monitor.current_session_id(), "A");

    EXPECT_TRUE(monitor.unregister_callback(second));
    // The second removal of the same id reports false.
    EXPECT_FALSE(monitor.unregister_callback(second));
    monitor.update(data_with({block("B", true)}));
    // B's start no longer reaches the counter, and the throwing callback's exception is still
    // contained.
    EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace tallyhawk::monitoring
