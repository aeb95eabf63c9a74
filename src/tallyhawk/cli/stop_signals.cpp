/*
 * StopSignals on POSIX blocks SIGINT, SIGTERM and SIGWINCH in the constructing thread and takes
 * them synchronously with sigwait and sigtimedwait. On Linux it also reads them through a signalfd
 * that poll can watch together with a terminal's input. m_stop_set serves wait and take_pending,
 * and m_watched_set adds SIGWINCH for wait_for. Without sigwait support, every method only sleeps
 * and never reports a signal. The destructor drains whatever is queued before restoring the
 * previous mask, so a late signal cannot take its default action.
 */
#include "tallyhawk/cli/stop_signals.h"

#include <algorithm>
#include <chrono>
#include <thread>

#if TALLYHAWK_HAS_SIGWAIT
#include <pthread.h>

#include <cerrno>
#include <ctime>
#endif
#if defined(__linux__)
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

namespace tallyhawk::cli {

#if TALLYHAWK_HAS_SIGWAIT

StopSignals::StopSignals() {
    sigemptyset(&m_stop_set);
    sigaddset(&m_stop_set, SIGINT);
    sigaddset(&m_stop_set, SIGTERM);
    m_watched_set = m_stop_set;
    sigaddset(&m_watched_set, SIGWINCH);
    // The old mask is kept for the destructor. Blocking must come before signalfd, which only
    // receives signals that are blocked.
    pthread_sigmask(SIG_BLOCK, &m_watched_set, &m_previous);
#if defined(__linux__)
    // On failure signalfd returns -1, leaving m_signal_fd at -1, so wait_for falls back to
    // sigtimedwait in short steps.
    m_signal_fd = ::signalfd(-1, &m_watched_set, SFD_CLOEXEC | SFD_NONBLOCK);
#endif
}

StopSignals::~StopSignals() {
    // A second Ctrl+C pressed while the run was cleaning up would otherwise end the process
    // by the default action the moment the mask is lifted.
    while (take_pending()) {
    }
    // The zero timeout makes sigtimedwait return at once. This loop also drains a queued SIGWINCH,
    // which take_pending leaves alone.
    const timespec no_wait{0, 0};
    while (sigtimedwait(&m_watched_set, nullptr, &no_wait) > 0) {
    }
    // The mask is lifted only once both queues are empty.
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
#if defined(__linux__)
    if (m_signal_fd >= 0) {
        ::close(m_signal_fd);
    }
#endif
}

SignalEvent StopSignals::wait_for(std::chrono::milliseconds timeout) const {
    // A fixed steady-clock deadline keeps EINTR retries from stretching the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return SignalEvent::timeout;
        }
        // Splits the remaining nanoseconds for timespec. For example, 1.5 s left gives {1,
        // 500000000}.
        const timespec wait{static_cast<std::time_t>(left.count() / 1'000'000'000),
                            static_cast<long>(left.count() % 1'000'000'000)};
        const int signal_number = sigtimedwait(&m_watched_set, nullptr, &wait);
        if (signal_number == SIGWINCH) {
            return SignalEvent::resize;
        }
        if (signal_number > 0) {
            return SignalEvent::stop;
        }
        // Any failure other than EINTR, including the time-out's EAGAIN, is reported as a
        // time-out. EINTR retries with the time left.
        if (errno != EINTR) {
            return SignalEvent::timeout;
        }
    }
}

int StopSignals::wait() const {
    int signal_number = 0;
    // sigwait returns an error number rather than setting errno, so the loop repeats until it
    // returns 0.
    while (sigwait(&m_stop_set, &signal_number) != 0) {
    }
    return signal_number;
}

std::optional<int> StopSignals::take_pending() const {
    const timespec no_wait{0, 0};
    while (true) {
        // Only the stop set is polled, so a pending SIGWINCH stays queued for wait_for.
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
    // Never returns.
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

#if defined(__linux__) && TALLYHAWK_HAS_SIGWAIT
namespace {

// Sleeps until a watched signal can be read from `signal_fd`, `input_fd` (-1: none) has
// input, or `timeout` has passed (a wait cut short by another signal reports a time-out).
SignalEvent wait_on_files(int signal_fd, int input_fd, std::chrono::milliseconds timeout,
                          bool& input_ended) {
    pollfd files[2] = {{signal_fd, POLLIN, 0}, {input_fd, POLLIN, 0}};
    // With input_fd at -1, a count of 1 leaves the second entry out of the poll.
    const nfds_t count = input_fd >= 0 ? 2 : 1;
    const int ready =
        ::poll(files, count, static_cast<int>(std::max<long long>(timeout.count(), 0)));
    if (ready > 0 && (files[0].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        // The signal file is checked first, so a signal wins over input arriving in the same poll.
        // A short read falls through and is treated as a time-out.
        if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            return info.ssi_signo == SIGWINCH ? SignalEvent::resize : SignalEvent::stop;
        }
    }
    // Events without POLLIN mean the input hung up or failed. The flag, kept in m_input_ended
    // through the reference, makes later waits drop the descriptor.
    if (ready > 0 && count == 2 && files[1].revents != 0) {
        if ((files[1].revents & POLLIN) == 0) {
            input_ended = true;  // hung up: it would wake every wait at once from now on
            return SignalEvent::timeout;
        }
        return SignalEvent::input;
    }
    return SignalEvent::timeout;
}

}  // namespace
#endif

SignalEvent StopSignals::wait_for(std::chrono::milliseconds timeout, int input_fd) const {
    // Once the input has ended, the descriptor is ignored for every later wait.
    if (m_input_ended) {
        input_fd = -1;
    }
#if defined(__linux__) && TALLYHAWK_HAS_SIGWAIT
    if (m_signal_fd >= 0) {
        return wait_on_files(m_signal_fd, input_fd, timeout, m_input_ended);
    }
#endif
    // Without a file for the signals: short waits, after each of which input may be there.
    const SignalEvent event = wait_for(std::min(timeout, INPUT_STEP));
    // Caps the wait at INPUT_STEP and reports a time-out as input so the caller looks. For
    // example, a timeout of 1000 ms with an input descriptor returns `input` after 50 ms.
    return event == SignalEvent::timeout && input_fd >= 0 ? SignalEvent::input : event;
}

}  // namespace tallyhawk::cli
