#include "tallyhawk/cli/stop_signals.h"

#include <chrono>
#include <thread>

#if TALLYHAWK_HAS_SIGWAIT
#include <pthread.h>

#include <cerrno>
#include <ctime>
#endif

namespace tallyhawk::cli {

#if TALLYHAWK_HAS_SIGWAIT

StopSignals::StopSignals() {
    sigemptyset(&m_stop_set);
    sigaddset(&m_stop_set, SIGINT);
    sigaddset(&m_stop_set, SIGTERM);
    m_watched_set = m_stop_set;
    sigaddset(&m_watched_set, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &m_watched_set, &m_previous);
}

StopSignals::~StopSignals() {
    // A second Ctrl+C pressed while the run was cleaning up would otherwise end the process
    // by the default action the moment the mask is lifted.
    while (take_pending()) {
    }
    const timespec no_wait{0, 0};
    while (sigtimedwait(&m_watched_set, nullptr, &no_wait) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

SignalEvent StopSignals::wait_for(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return SignalEvent::timeout;
        }
        const timespec wait{static_cast<std::time_t>(left.count() / 1'000'000'000),
                            static_cast<long>(left.count() % 1'000'000'000)};
        const int signal_number = sigtimedwait(&m_watched_set, nullptr, &wait);
        if (signal_number == SIGWINCH) {
            return SignalEvent::resize;
        }
        if (signal_number > 0) {
            return SignalEvent::stop;
        }
        if (errno != EINTR) {
            return SignalEvent::timeout;
        }
    }
}

int StopSignals::wait() const {
    int signal_number = 0;
    while (sigwait(&m_stop_set, &signal_number) != 0) {
    }
    return signal_number;
}

std::optional<int> StopSignals::take_pending() const {
    const timespec no_wait{0, 0};
    while (true) {
        const int signal_number = sigtimedwait(&m_stop_set, nullptr, &no_wait);
        if (signal_number > 0) {
            return signal_number;
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

#else

StopSignals::StopSignals() = default;
StopSignals::~StopSignals() = default;

int StopSignals::wait() const {
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::optional<int> StopSignals::take_pending() const {
    return std::nullopt;
}

SignalEvent StopSignals::wait_for(std::chrono::milliseconds timeout) const {
    std::this_thread::sleep_for(timeout);
    return SignalEvent::timeout;
}

#endif

}  // namespace tallyhawk::cli
