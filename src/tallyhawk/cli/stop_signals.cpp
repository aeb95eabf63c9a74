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
    pthread_sigmask(SIG_BLOCK, &m_stop_set, &m_previous);
}

StopSignals::~StopSignals() {
    // A second Ctrl+C pressed while the run was cleaning up would otherwise end the process
    // by the default action the moment the mask is lifted.
    while (take_pending()) {
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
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

#endif

}  // namespace tallyhawk::cli
