/*
 * Checks MonitoringOrchestrator. force_refresh runs one cycle through an injected analysis and the
 * data manager, builds a MonitoringUpdate with a token limit based on the plan and with session
 * fields, and hands it to the registered callbacks. Further tests check that failing analyses and
 * throwing callbacks are contained, and that session callbacks see start and end events as a block
 * changes state. The loop tests start the background thread, wait on a Counter that callbacks bump
 * from that thread, and check how stop ends it: during the wait, from inside a callback, or by
 * giving up on a slow cycle after its time-out.
 */
#include "tallyhawk/monitoring/orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "tallyhawk/core/plans.h"

namespace tallyhawk::monitoring {
namespace {

using namespace std::chrono_literals;
using data::AnalysisResult;

// Builds a block whose only limit-relevant count is its input tokens, with a fixed cost.
core::SessionBlock block(const std::string& id, bool active, std::int64_t tokens) {
    core::SessionBlock block;
    block.id = id;
    block.is_active = active;
    block.token_counts.input_tokens = tokens;
    block.token_counts.cache_read_tokens = 5000;  // not counted toward a limit
    block.cost_usd = 0.25;
    return block;
}

// Wraps blocks into an AnalysisResult, the only field these tests need.
AnalysisResult analysis(std::vector<core::SessionBlock> blocks) {
    AnalysisResult result;
    result.blocks = std::move(blocks);
    return result;
}

// Counts events and lets a test wait for the n-th one without sleeping longer than needed.
class Counter {
  public:
    // The count changes under the lock; notify_all after release wakes every waiter to recheck its
    // target.
    void bump() {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_all();
    }
    // Returns false if the count has not reached n within the limit (5 s by default), so a stuck
    // thread fails the test instead of hanging it. The predicate also guards against spurious
    // wake-ups.
    bool wait_for(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count >= n; });
    }
    int count() const {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

  private:
    // Mutable so that the const count() can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// Every call returns the same copy of data, whatever options it gets.
AnalyzeFunction constant(std::optional<AnalysisResult> data) {
    return [data](const data::AnalyzeOptions&) { return data; };
}

TEST(Orchestrator, ForceRefreshBuildsTheUpdate) {
    MonitoringOrchestrator orchestrator(10s, std::vector<std::string>{"/logs"},
                                        constant(analysis({block("A", true, 500)})));
    int calls = 0;
    orchestrator.register_update_callback([&](const MonitoringUpdate&) { ++calls; });
    const auto update = orchestrator.force_refresh();
    ASSERT_TRUE(update);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(update->data->blocks.at(0).id, "A");
    // With no options set, the update carries the default limit and no options.
    EXPECT_EQ(update->token_limit, core::DEFAULT_TOKEN_LIMIT);
    EXPECT_FALSE(update->options);
    EXPECT_EQ(update->session_id, "A");
    EXPECT_EQ(update->session_count, 1);
    EXPECT_EQ(orchestrator.data_manager().data_path(), std::vector<std::string>{"/logs"});
    // The data manager's time-to-live is 5 seconds here, although the cycle interval is 10.
    EXPECT_EQ(orchestrator.data_manager().cache_ttl(), 5);
    // A successful force_refresh also counts as first data, so a zero wait returns true at once.
    EXPECT_TRUE(orchestrator.wait_for_initial_data(0s));
}

TEST(Orchestrator, TokenLimitByPlan) {
    // completed has three finished blocks and one active block; one_completed has a single
    // finished block.
    const AnalysisResult completed = analysis({block("a", false, 10000), block("b", false, 20000),
                                               block("c", false, 30000), block("d", true, 10)});
    const AnalysisResult one_completed = analysis({block("a", false, 20000), block("d", true, 10)});
    struct Case {
        const char* plan;  // nullptr: no options
        AnalysisResult data;
        std::int64_t limit;
    };
    // pro and max20 map to fixed limits. The custom plan derives its limit from completed blocks,
    // uses its own limit when there are no blocks, and falls back to the default when the estimate
    // fails.
    const Case cases[] = {
        {nullptr, completed, core::DEFAULT_TOKEN_LIMIT},
        {"pro", completed, 19000},
        {"max20", completed, 220000},
        {"custom", completed, 37000},     // P90 of 20,000 and 30,000 (the hits)
        {"custom", analysis({}), 44000},  // no blocks: the custom plan's own limit
        {"custom", one_completed, core::DEFAULT_TOKEN_LIMIT},  // estimate fails
    };
    for (const auto& c : cases) {
        MonitoringOrchestrator orchestrator(10s, std::nullopt, constant(c.data));
        if (c.plan != nullptr) {
            MonitoringOptions options;
            options.plan = c.plan;
            orchestrator.set_options(options);
        }
        const auto update = orchestrator.force_refresh();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->token_limit, c.limit) << (c.plan ? c.plan : "no options");
        EXPECT_EQ(static_cast<bool>(update->options), c.plan != nullptr);
    }
}

TEST(Orchestrator, SetOptionsConfiguresTheDataManager) {
    data::AnalyzeOptions seen;
    // The analyzer keeps what the data manager passes, so the options can be read after one
    // refresh.
    MonitoringOrchestrator orchestrator(10s, std::nullopt, [&](const data::AnalyzeOptions& o) {
        seen = o;
        return analysis({});
    });
    MonitoringOptions options;
    options.filter_models = "anthropic";
    options.write_warehouse = true;
    options.warehouse_file = "/w.json";
    options.warehouse_retention_days = 9;
    orchestrator.set_options(options);
    orchestrator.force_refresh();
    EXPECT_EQ(seen.filter_models, "anthropic");
    EXPECT_TRUE(seen.write_warehouse);
    EXPECT_EQ(seen.warehouse_file, "/w.json");
    EXPECT_EQ(seen.warehouse_retention_days, 9);
    // hours_back arrives as 192 without being set in the options.
    EXPECT_EQ(seen.hours_back, 192);
}

TEST(Orchestrator, FailedCyclesReachNoCallback) {
    // Both kinds of failure: an empty result and a thrown exception.
    const AnalyzeFunction failures[] = {
        constant(std::nullopt),
        [](const data::AnalyzeOptions&) -> std::optional<AnalysisResult> {
            throw std::runtime_error("unreadable");
        },
    };
    for (const AnalyzeFunction& failure : failures) {
        MonitoringOrchestrator orchestrator(10s, std::nullopt, failure);
        // A no-op sleeper, so the retries after the throw do not wait.
        orchestrator.data_manager().set_sleeper([](auto) {});
        int calls = 0;
        orchestrator.register_update_callback([&](const MonitoringUpdate&) { ++calls; });
        EXPECT_FALSE(orchestrator.force_refresh());
        EXPECT_EQ(calls, 0);
        // A failed refresh does not count as first data.
        EXPECT_FALSE(orchestrator.wait_for_initial_data(10ms));
    }
}

TEST(Orchestrator, FailingCallbackDoesNotStopTheOthers) {
    MonitoringOrchestrator orchestrator(10s, std::nullopt, constant(analysis({})));
    int failing = 0;
    int healthy = 0;
    // The throwing callback is registered first, so the second callback runs only if each
    // callback's exception is caught separately.
    orchestrator.register_update_callback([&](const MonitoringUpdate&) {
        ++failing;
        throw std::runtime_error("display broke");
    });
    orchestrator.register_update_callback([&](const MonitoringUpdate&) { ++healthy; });
    // Both refreshes still succeed, and each callback runs once per refresh.
    EXPECT_TRUE(orchestrator.force_refresh());
    EXPECT_TRUE(orchestrator.force_refresh());
    EXPECT_EQ(failing, 2);
    EXPECT_EQ(healthy, 2);
}

TEST(Orchestrator, SessionCallbacksSeeTheEvents) {
    // Block A goes from active to inactive between the two refreshes, which yields a start event
    // and then an end event.
    std::vector<AnalysisResult> script = {analysis({block("A", true, 1)}),
                                          analysis({block("A", false, 1)})};
    std::size_t step = 0;
    MonitoringOrchestrator orchestrator(
        10s, std::nullopt, [&](const data::AnalyzeOptions&) { return script[step++]; });
    std::vector<std::string> events;
    orchestrator.register_session_callback(
        [&](std::string_view type, const std::string& id, const core::SessionBlock*) {
            events.push_back(std::string(type) + " " + id);
        });
    orchestrator.force_refresh();
    const auto update = orchestrator.force_refresh();
    EXPECT_EQ(events, (std::vector<std::string>{"session_start A", "session_end A"}));
    // After the end no session is current, yet the count stays at 1.
    EXPECT_FALSE(update->session_id);
    EXPECT_EQ(update->session_count, 1);
}

TEST(Orchestrator, LoopRunsCyclesOnItsNamedThreadUntilStopped) {
    Counter cycles;
    // Atomic because the callback writes it on the loop thread while the test thread reads it.
    std::atomic<bool> on_other_thread = true;
    std::string thread_name;
    const auto main_thread = std::this_thread::get_id();
    // A 20 ms interval makes three cycles arrive quickly.
    MonitoringOrchestrator orchestrator(20ms, std::nullopt, constant(analysis({})));
    orchestrator.register_update_callback([&](const MonitoringUpdate&) {
        if (std::this_thread::get_id() == main_thread) {
            on_other_thread = false;
        }
#if defined(__linux__)
        char name[32] = {};
        // Linux keeps at most 15 characters of a thread name, so the expected name is 15
        // characters long.
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
#endif
        cycles.bump();
    });
    orchestrator.start();
    orchestrator.start();  // already running: ignored
    EXPECT_TRUE(orchestrator.wait_for_initial_data(5s));
    EXPECT_TRUE(cycles.wait_for(3));
    EXPECT_FALSE(orchestrator.force_refresh());  // refused while the thread runs
    orchestrator.stop();
    // Read after stop so that the later wait counts only cycles of the new start.
    const int after_stop = cycles.count();
    EXPECT_FALSE(orchestrator.is_running());
    EXPECT_FALSE(orchestrator.wait_for_initial_data(0s));  // cleared by stop
    EXPECT_TRUE(on_other_thread);
#if defined(__linux__)
    EXPECT_EQ(thread_name, "MonitoringThrea");
#endif
    // A new start runs a new thread with a fresh first-data wait.
    orchestrator.start();
    EXPECT_TRUE(cycles.wait_for(after_stop + 1));
    EXPECT_TRUE(orchestrator.wait_for_initial_data(5s));
    orchestrator.stop();
}

TEST(Orchestrator, StopDuringTheWaitEndsWithoutAnotherCycle) {
    Counter cycles;
    // With an hour-long interval, a second cycle would come only if the wait woke early.
    MonitoringOrchestrator orchestrator(1h, std::nullopt, constant(analysis({})));
    orchestrator.register_update_callback([&](const MonitoringUpdate&) { cycles.bump(); });
    orchestrator.start();
    ASSERT_TRUE(cycles.wait_for(1));
    const auto before = std::chrono::steady_clock::now();
    orchestrator.stop();
    // The stop event wakes the hour-long wait at once.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    EXPECT_EQ(cycles.count(), 1);
}

TEST(Orchestrator, StopFromACallbackEndsTheLoop) {
    Counter cycles;
    MonitoringOrchestrator orchestrator(10ms, std::nullopt, constant(analysis({})));
    orchestrator.register_update_callback([&](const MonitoringUpdate&) {
        // stop is called on the loop's own thread; it must return there, after which the loop
        // ends.
        orchestrator.stop();
        cycles.bump();
    });
    orchestrator.start();
    ASSERT_TRUE(cycles.wait_for(1));
    EXPECT_FALSE(orchestrator.is_running());
    // The loop sees the cleared flag after this cycle; no further cycle follows.
    EXPECT_FALSE(cycles.wait_for(2, 100ms));
}

TEST(Orchestrator, StopGivesUpOnASlowCycleAfterItsTimeOut) {
    // The gate outlives the test: the abandoned cycle may still be waiting on it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        Counter entered;
        Counter finished;
    };
    // The shared_ptr copy held by the analyzer keeps the gate alive after the orchestrator is
    // destroyed.
    auto gate = std::make_shared<Gate>();
    auto orchestrator = std::make_unique<MonitoringOrchestrator>(
        20ms, std::nullopt, [gate](const data::AnalyzeOptions&) {
            gate->entered.bump();
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
            gate->finished.bump();
            return std::optional<AnalysisResult>(analysis({}));
        });
    // Caps at 50 ms how long stop waits for a running cycle.
    orchestrator->set_stop_timeout(50ms);
    orchestrator->start();
    ASSERT_TRUE(gate->entered.wait_for(1));
    orchestrator->stop();  // returns after 50 ms although the cycle still runs
    EXPECT_FALSE(orchestrator->is_running());
    EXPECT_EQ(gate->finished.count(), 0);
    orchestrator.reset();  // the abandoned thread keeps its own state alive
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    // Opening the gate lets the abandoned cycle finish, which shows it outlived reset.
    EXPECT_TRUE(gate->finished.wait_for(1));
}

}  // namespace
}  // namespace tallyhawk::monitoring
