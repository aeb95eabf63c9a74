#pragma once

#include <chrono>
#include <optional>

#if __has_include(<signal.h>) && __has_include(<pthread.h>) && !defined(_WIN32)
#include <signal.h>
#define TALLYHAWK_HAS_SIGWAIT 1
#else
#define TALLYHAWK_HAS_SIGWAIT 0
#endif

namespace tallyhawk::cli {

// What ended a wait of StopSignals::wait_for.
enum class SignalEvent { stop, resize, input, timeout };

// Turns Ctrl+C (SIGINT) and SIGTERM into a request that the main thread waits for, instead
// of an interruption of whatever thread the kernel picks. A terminal resize (SIGWINCH) is
// caught the same way, for the dashboard to redraw at the new size.
//
// Made on the main thread before any other thread starts: the signals are blocked in the
// calling thread, and every thread started from it afterwards inherits the block, so no
// thread is ever interrupted in the middle of a write. Destroying the object drops a stop
// signal still pending (the run is ending anyway) and restores the previous signal mask.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Blocks without using the processor until a stop signal arrives; returns its number.
    // Where the platform cannot wait for a signal, sleeps in one-second steps forever.
    int wait() const;
    // The stop signal that arrived while nobody waited, taken out of the queue; absent when
    // none is pending.
    std::optional<int> take_pending() const;
    // Waits at most `timeout` for a stop signal or a resize. Where the platform cannot wait
    // for a signal, sleeps for `timeout` and reports a time-out.
    SignalEvent wait_for(std::chrono::milliseconds timeout) const;
    // The same, also woken by input on `input_fd` (a terminal), reported as `input`. On Linux
    // the wait sleeps until one of them happens; elsewhere it wakes every INPUT_STEP and
    // reports `input` for the caller to look. Input that has ended is no longer waited for.
    SignalEvent wait_for(std::chrono::milliseconds timeout, int input_fd) const;
    static constexpr std::chrono::milliseconds INPUT_STEP{50};

  private:
#if TALLYHAWK_HAS_SIGWAIT
    sigset_t m_stop_set{};
    sigset_t m_watched_set{};  // the stop signals and SIGWINCH
    sigset_t m_previous{};
#endif
    int m_signal_fd = -1;                // the watched signals as a readable file (Linux)
    mutable bool m_input_ended = false;  // the input hung up: waits no longer watch it
};

}  // namespace tallyhawk::cli
