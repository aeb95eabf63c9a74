#include "tallyhawk/utils/process.h"

#if defined(_WIN32)
#include <cstdio>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

namespace tallyhawk::utils {

#if defined(_WIN32)

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> /*limit*/) {
    ProcessResult result;
    if (argv.empty()) {
        result.failure = "no program to run";
        return result;
    }
    // _popen hands the line to cmd.exe: every argument is quoted, and arguments that could
    // leave their quotes or expand variables there are refused rather than run.
    std::string line;
    for (const auto& arg : argv) {
        if (arg.find_first_of("\"%\r\n") != std::string::npos) {
            result.failure = "an argument cannot be passed safely: " + arg;
            return result;
        }
        line += (line.empty() ? "\"" : " \"") + arg + "\"";
    }
    FILE* pipe = ::_popen((line + " 2>NUL").c_str(), "r");
    if (pipe == nullptr) {
        result.failure = "cannot start " + argv.front();
        return result;
    }
    result.started = true;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.out.append(buffer, got);
    }
    result.exit_code = ::_pclose(pipe);
    return result;
}

bool start_process(const std::vector<std::string>& /*argv*/) {
    return false;
}

#else

extern "C" char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }

    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Close-on-exec pipes, so that a child started by another thread at the same moment does not
// inherit our ends and keep them open.
bool make_pipe(Pipe& pipe, std::string& failure) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    pipe.read_end = Fd(fds[0]);
    pipe.write_end = Fd(fds[1]);
    return true;
}

// posix_spawn takes a mutable NULL-terminated array of C strings.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> result;
    result.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        result.push_back(const_cast<char*>(arg.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void null_stdin() {
        posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    void redirect(int from, int to) { posix_spawn_file_actions_adddup2(&m_actions, from, to); }
    const posix_spawn_file_actions_t* get() const { return &m_actions; }

  private:
    posix_spawn_file_actions_t m_actions;
};

// Spawns argv with the given file actions; returns the pid or -1 with `failure` set.
pid_t spawn(const std::vector<std::string>& argv, const SpawnActions& actions,
            std::string& failure) {
    if (argv.empty() || argv.front().empty()) {
        failure = "no program to run";
        return -1;
    }
    auto args = c_argv(argv);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) {
        failure = "cannot start " + argv.front() + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

// Milliseconds to the deadline for poll(); a deadline without end waits in long steps.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()))
                    : 0;
}

// Reads whatever is available on `fd` into `sink`; closes it at end of file or on error.
void drain(Fd& fd, std::string& sink) {
    std::array<char, 8192> buffer;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        fd.reset();
    }
}

// Collects both streams until they close or the deadline passes; false on timeout.
bool collect(Fd& out_fd, Fd& err_fd, ProcessResult& result, Clock::time_point deadline) {
    while (out_fd.open() || err_fd.open()) {
        std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
        const int wait = remaining_ms(deadline);
        if (wait == 0) {
            return false;
        }
        const int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (fds[0].revents != 0) {
            drain(out_fd, result.out);
        }
        if (fds[1].revents != 0) {
            drain(err_fd, result.err);
        }
    }
    return true;
}

// Waits for the child to end, but not past the deadline; false when it is still running.
bool reap(pid_t pid, ProcessResult& result, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (done < 0 && errno != EINTR) {
            return true;  // already reaped elsewhere; nothing left to wait for
        }
        if (remaining_ms(deadline) == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string describe(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return std::to_string(limit.count() / 1000) + " seconds";
    }
    return std::to_string(limit.count()) + " ms";
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> limit) {
    ProcessResult result;
    Pipe out_pipe;
    Pipe err_pipe;
    if (!make_pipe(out_pipe, result.failure) || !make_pipe(err_pipe, result.failure)) {
        return result;
    }
    SpawnActions actions;
    actions.null_stdin();
    actions.redirect(out_pipe.write_end.get(), STDOUT_FILENO);
    actions.redirect(err_pipe.write_end.get(), STDERR_FILENO);
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    const pid_t pid = spawn(argv, actions, result.failure);
    if (pid < 0) {
        return result;
    }
    result.started = true;
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();
    if (!collect(out_pipe.read_end, err_pipe.read_end, result, deadline) ||
        !reap(pid, result, deadline)) {
        kill_and_reap(pid);
        result.timed_out = true;
        result.failure = argv.front() + " did not finish within " + describe(*limit);
    }
    return result;
}

bool start_process(const std::vector<std::string>& argv) {
    SpawnActions actions;
    actions.null_stdin();
    std::string failure;
    const pid_t pid = spawn(argv, actions, failure);
    if (pid < 0) {
        return false;
    }
    // Such a child usually hands its work on and ends at once; it is reaped on the side so
    // that it leaves no zombie behind and the caller never waits for it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

#endif

}  // namespace tallyhawk::utils
