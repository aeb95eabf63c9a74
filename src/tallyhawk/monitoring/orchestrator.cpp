/*
 * Drives the monitoring refresh cycle, either once on the caller's thread or repeatedly on a
 * background thread. All mutable state lives in a shared State. run_cycle fetches through the data
 * manager, feeds the session monitor, computes the token limit and hands a MonitoringUpdate to the
 * registered callbacks. start bumps a generation counter and launches run_loop, which runs a cycle
 * at once and then one per interval until stop sets the stop event. stop waits up to stop_timeout
 * for the loop to end, then joins the thread or detaches it; the generation counter and
 * cycle_mutex keep a detached loop from clashing with a later start or forced refresh.
 */
#include "tallyhawk/monitoring/orchestrator.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#if __has_include(<pthread.h>)
#include <pthread.h>
#endif

#include "tallyhawk/core/plans.h"
#include "tallyhawk/utils/error_handling.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::monitoring {

namespace {

// Built on first use, so every function in this file logs under the same name.
const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.monitoring.orchestrator");
    return instance;
}

void name_current_thread() {
#if defined(__linux__)
    // Only the first 15 characters are copied, so the buffer's final zero ends the name within the
    // length Linux accepts.
    char name[16] = {};  // the kernel keeps 15 characters and the terminator
    std::copy_n(MONITORING_THREAD_NAME, 15, name);
    pthread_setname_np(pthread_self(), name);
#elif defined(__APPLE__)
    // The macOS variant names only the calling thread, so it takes no thread handle.
    pthread_setname_np(MONITORING_THREAD_NAME);
#endif
}

// Whole intervals print without decimals, e.g. 10.0 seconds as "10". Others, such as 2.5, go
// through utils::format_float.
std::string interval_text(Seconds interval) {
    const double seconds = interval.count();
    return seconds == static_cast<double>(static_cast<std::int64_t>(seconds))
               ? std::to_string(static_cast<std::int64_t>(seconds))
               : utils::format_float(seconds);
}

}  // namespace

// Everything a cycle touches. The monitoring thread holds its own reference, so a thread
// that outlives stop's time-out (and even the orchestrator) never sees freed memory.
struct MonitoringOrchestrator::State {
    // The data manager's cache lives 5 seconds and reads 192 hours back. At the default 10-second
    // interval, each timed cycle finds the cache expired and analyzes anew.
    State(Seconds interval, std::optional<std::vector<std::string>> data_paths)
        : update_interval(interval), data_manager(5, 192, std::move(data_paths)) {}

    std::optional<MonitoringUpdate> run_cycle(bool force);
    void run_loop(std::uint64_t generation);
    void deliver(const MonitoringUpdate& update);

    const Seconds update_interval;
    Seconds stop_timeout{5.0};
    DataManager data_manager;
    SessionMonitor session_monitor;
    std::vector<std::pair<CallbackId, UpdateCallback>> callbacks;
    CallbackId next_callback_id = 1;
    // Replaced whole by set_options. Updates share the pointer, so a later set_options does not
    // alter options already handed out.
    std::shared_ptr<const MonitoringOptions> options;
    // Held for a whole cycle: a loop left running past stop's time-out finishes its cycle
    // before a new start or a forced refresh touches the data manager.
    std::mutex cycle_mutex;

    // The stop event, the first-data event and the loop's end, guarded by one mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool stop_event = false;
    bool first_data = false;
    // True whenever no loop of the current generation is alive. start clears it, and only the loop
    // of the matching generation, or stop after a time-out, sets it again.
    bool loop_ended = true;
    std::uint64_t generation = 0;  // tells a late thread of an earlier start to finish
    std::thread::id loop_thread;   // the thread of the current loop
};

std::int64_t cycle_token_limit(const MonitoringOptions* options, const data::AnalysisResult& data) {
    if (options == nullptr) {
        return core::DEFAULT_TOKEN_LIMIT;
    }
    try {
        // An empty plan counts as "pro". Only "custom" passes the result's blocks, so that limit
        // is estimated from them.
        const std::string plan = options->plan.empty() ? "pro" : options->plan;
        if (plan == "custom") {
            return core::get_token_limit(plan, data.blocks);
        }
        return core::get_token_limit(plan);
    } catch (const std::exception& error) {
        logger().error(std::string("Error calculating token limit: ") + error.what(),
                       utils::describe_exception(error));
        return core::DEFAULT_TOKEN_LIMIT;
    }
}

std::optional<MonitoringUpdate> MonitoringOrchestrator::State::run_cycle(bool force) {
    // Taken before anything else, so a forced refresh and a loop left over from an earlier start
    // never use the data manager or session monitor at the same time.
    std::lock_guard cycle_lock(cycle_mutex);
    const auto started = std::chrono::steady_clock::now();
    try {
        AnalysisPtr data = data_manager.get_data(force);
        // A null result means the analysis failed and no fresh cached result was left; the cycle
        // yields nothing and no callbacks run.
        if (!data) {
            logger().warning("No data fetched");
            return std::nullopt;
        }
        session_monitor.update(*data);
        MonitoringUpdate update;
        update.token_limit = cycle_token_limit(options.get(), *data);
        update.data = std::move(data);
        update.options = options;
        update.session_id = session_monitor.current_session_id();
        update.session_count = session_monitor.session_count();
        {
            // Set before the callbacks run, so wait_for_initial_data can return while they are
            // still being delivered.
            std::lock_guard lock(mutex);
            first_data = true;
        }
        changed.notify_all();
        // Callbacks run with cycle_mutex held but not the state mutex, so a callback may call
        // stop, which locks the state mutex.
        deliver(update);
        const Seconds took = std::chrono::steady_clock::now() - started;
        logger().debug("Data processing completed in " + utils::format_fixed(took.count(), 3) +
                       "s");
        return update;
    } catch (const std::exception& error) {
        logger().error(std::string("Error in monitoring cycle: ") + error.what(),
                       utils::describe_exception(error));
        utils::report_error(error, "orchestrator", "monitoring_cycle");
        return std::nullopt;
    }
}

// Callbacks run in registration order. A throwing callback is logged and reported, and the rest
// still run; anything not derived from std::exception is reported as a runtime_error with a fixed
// message.
void MonitoringOrchestrator::State::deliver(const MonitoringUpdate& update) {
    for (const auto& [id, callback] : callbacks) {
        try {
            callback(update);
        } catch (const std::exception& error) {
            logger().error(std::string("Callback error: ") + error.what(),
                           utils::describe_exception(error));
            utils::report_error(error, "orchestrator", "callback_error");
        } catch (...) {
            const std::runtime_error error("unknown exception");
            logger().error("Callback error: unknown exception");
            utils::report_error(error, "orchestrator", "callback_error");
        }
    }
}

void MonitoringOrchestrator::State::run_loop(std::uint64_t my_generation) {
    name_current_thread();
    {
        // Recorded so stop can tell when it is called from a callback on this very thread.
        std::lock_guard lock(mutex);
        loop_thread = std::this_thread::get_id();
    }
    logger().info("Monitoring loop started");
    // The first cycle runs at once, before any wait.
    run_cycle(false);
    while (true) {
        {
            std::unique_lock lock(mutex);
            if (!running || generation != my_generation) {
                break;
            }
            // Returns true on a wake-up by stop or by a newer start, and false on a time-out,
            // which leads to the next cycle. Because the running and generation checks are made
            // under the same lock, a stop issued during a cycle ends the loop before it waits.
            const bool stopped = changed.wait_for(
                lock, update_interval, [&] { return stop_event || generation != my_generation; });
            if (stopped && (!running || generation != my_generation)) {
                break;
            }
        }
        run_cycle(false);
    }
    logger().info("Monitoring loop ended");
    {
        std::lock_guard lock(mutex);
        // A loop detached by stop finds the generation already bumped and leaves loop_ended alone,
        // since a new start may have cleared it for its own loop.
        if (generation == my_generation) {
            loop_ended = true;
        }
    }
    // Wakes stop's wait for loop_ended.
    changed.notify_all();
}

MonitoringOrchestrator::MonitoringOrchestrator(Seconds update_interval,
                                               std::optional<std::vector<std::string>> data_paths,
                                               AnalyzeFunction analyze)
    : m_state(std::make_shared<State>(update_interval, std::move(data_paths))) {
    if (analyze) {
        m_state->data_manager.set_analyzer(std::move(analyze));
    }
}

// After stop, m_thread's own destructor joins any thread still held, such as a loop stopped from
// its own callback.
MonitoringOrchestrator::~MonitoringOrchestrator() {
    stop();
}

void MonitoringOrchestrator::set_options(const MonitoringOptions& options) {
    // Copied into a new shared object rather than modified in place, so earlier updates keep the
    // options they were built with.
    m_state->options = std::make_shared<const MonitoringOptions>(options);
    DataManager& manager = m_state->data_manager;
    // An empty filter is replaced by "all".
    manager.set_filter_models(options.filter_models.empty() ? "all" : options.filter_models);
    manager.set_write_warehouse(options.write_warehouse);
    manager.set_warehouse_file(options.warehouse_file);
    manager.set_warehouse_retention_days(options.warehouse_retention_days);
}

CallbackId MonitoringOrchestrator::register_update_callback(UpdateCallback callback) {
    // Ids start at 1 and are never reused within one orchestrator.
    const CallbackId id = m_state->next_callback_id++;
    m_state->callbacks.emplace_back(id, std::move(callback));
    logger().debug("Registered update callback");
    return id;
}

CallbackId MonitoringOrchestrator::register_session_callback(SessionCallback callback) {
    return m_state->session_monitor.register_callback(std::move(callback));
}

void MonitoringOrchestrator::start() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_state->mutex);
        // A second start while running changes nothing.
        if (m_state->running) {
            logger().warning("Monitoring already running");
            return;
        }
        logger().info("Starting monitoring with " + interval_text(m_state->update_interval) +
                      "s interval");
        m_state->running = true;
        m_state->stop_event = false;
        m_state->loop_ended = false;
        // Each start gets a new generation number, which the loop compares against to learn
        // whether it is still the current loop.
        generation = ++m_state->generation;
    }
    // The lambda holds its own State reference. Assigning to m_thread uses std::jthread's move
    // assignment, which joins any thread still held, so a loop that was stopped from its own
    // callback is joined here.
    m_thread = std::jthread([state = m_state, generation] { state->run_loop(generation); });
}

void MonitoringOrchestrator::stop() {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->running) {
            return;
        }
        logger().info("Stopping monitoring");
        m_state->running = false;
        m_state->stop_event = true;
        if (m_state->loop_thread == std::this_thread::get_id()) {
            // Called from a callback on the monitoring thread, which cannot wait for itself:
            // the loop ends after this cycle and the thread is joined by the next start or
            // by the destructor.
            m_state->first_data = false;
            return;
        }
    }
    // Wakes the loop from its interval wait so that it sees running is false.
    m_state->changed.notify_all();
    bool ended = false;
    {
        std::unique_lock lock(m_state->mutex);
        // True when loop_ended became true within stop_timeout (at most 5 seconds by default);
        // false after a time-out.
        ended = m_state->changed.wait_for(lock, m_state->stop_timeout,
                                          [&] { return m_state->loop_ended; });
    }
    if (m_thread.joinable()) {
        if (ended) {
            m_thread.join();
        } else {
            m_thread.detach();  // left to finish its cycle on its own
        }
    }
    std::lock_guard lock(m_state->mutex);
    // Cleared on every stop, so wait_for_initial_data after a restart waits for a cycle of the new
    // run.
    m_state->first_data = false;
    if (!ended) {
        ++m_state->generation;  // a late loop must not mistake a new start for its own
        m_state->loop_ended = true;
    }
}

std::optional<MonitoringUpdate> MonitoringOrchestrator::force_refresh() {
    // Refused only while running. A loop detached by an earlier stop may still be finishing; in
    // that case cycle_mutex makes this call wait for it.
    if (is_running()) {
        logger().warning("force_refresh refused while the monitoring thread runs");
        return std::nullopt;
    }
    return m_state->run_cycle(true);
}

bool MonitoringOrchestrator::wait_for_initial_data(Seconds timeout) {
    std::unique_lock lock(m_state->mutex);
    // Returns at once when a cycle of this run has already succeeded; returns false if the
    // time-out passes first.
    return m_state->changed.wait_for(lock, timeout, [&] { return m_state->first_data; });
}

bool MonitoringOrchestrator::is_running() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

void MonitoringOrchestrator::set_stop_timeout(Seconds timeout) {
    m_state->stop_timeout = timeout;
}

Seconds MonitoringOrchestrator::update_interval() const {
    return m_state->update_interval;
}

DataManager& MonitoringOrchestrator::data_manager() {
    return m_state->data_manager;
}

SessionMonitor& MonitoringOrchestrator::session_monitor() {
    return m_state->session_monitor;
}

}  // namespace tallyhawk::monitoring
