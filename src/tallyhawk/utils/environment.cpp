#include "tallyhawk/utils/environment.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#if defined(_WIN32)
#include <date/tz.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tallyhawk::utils {

namespace {

#if !defined(_WIN32)

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard input and output of the process, restored to their saved modes on request.
class PosixTerminal final : public TerminalChannel {
  public:
    void enter_raw() override {
        termios attributes{};
        if (::tcgetattr(STDIN_FILENO, &attributes) != 0) {
            throw_errno("tcgetattr");
        }
        m_saved = attributes;
        ::cfmakeraw(&attributes);
        // TCSAFLUSH discards input nobody has read yet, so only the reply is read below.
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &attributes) != 0) {
            throw_errno("tcsetattr");
        }
    }
    void write(std::string_view text) override {
        while (!text.empty()) {
            const ssize_t put = ::write(STDOUT_FILENO, text.data(), text.size());
            if (put < 0 && errno != EINTR) {
                throw_errno("write");
            }
            text.remove_prefix(put > 0 ? static_cast<std::size_t>(put) : 0);
        }
        ::tcdrain(STDOUT_FILENO);
    }
    bool wait_readable(std::chrono::milliseconds timeout) override {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        return ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0 && (fd.revents & POLLIN);
    }
    bool set_nonblocking(bool on) override {
        const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0) {
            return false;
        }
        const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return ::fcntl(STDIN_FILENO, F_SETFL, wanted) == 0;
    }
    std::optional<char> read_char() override {
        char c = 0;
        if (::read(STDIN_FILENO, &c, 1) == 1) {
            return c;
        }
        return std::nullopt;
    }
    void restore() override {
        if (m_saved && ::tcsetattr(STDIN_FILENO, TCSADRAIN, &*m_saved) != 0) {
            throw_errno("tcsetattr");
        }
    }

  private:
    std::optional<termios> m_saved;
};

#endif

}  // namespace

Platform current_platform() {
#if defined(__APPLE__)
    return Platform::macos;
#elif defined(_WIN32)
    return Platform::windows;
#elif defined(__linux__)
    return Platform::linux_os;
#else
    return Platform::other;
#endif
}

#if defined(_WIN32)

std::optional<CommandResult> run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return std::nullopt;
    }
    // _popen hands the line to cmd.exe: every argument is quoted, and arguments that could
    // leave their quotes or expand variables there are refused rather than run.
    std::string line;
    for (const auto& arg : argv) {
        if (arg.find_first_of("\"%\r\n") != std::string::npos) {
            return std::nullopt;
        }
        line += (line.empty() ? "\"" : " \"") + arg + "\"";
    }
    FILE* pipe = ::_popen((line + " 2>NUL").c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    CommandResult result;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.output.append(buffer, got);
    }
    result.exit_status = ::_pclose(pipe);
    return result;
}

#else

std::optional<CommandResult> run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return std::nullopt;
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    ::posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    CommandResult result;
    result.output = read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    result.exit_status = wait_for(pid);
    // posix_spawnp reports a missing program through the child's exit status 127.
    if (result.exit_status == 127 && result.output.empty()) {
        return std::nullopt;
    }
    return result;
}

#endif

std::optional<std::string> Environment::get(std::string_view name) const {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool Environment::file_exists(const std::filesystem::path& path) const {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::optional<std::string> Environment::read_file(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

std::optional<LocaleTimeFormats> Environment::time_locale() const {
#if defined(_WIN32)
    return std::nullopt;
#else
    if (std::setlocale(LC_TIME, "") == nullptr) {
        return std::nullopt;
    }
    return LocaleTimeFormats{::nl_langinfo(T_FMT_AMPM), ::nl_langinfo(D_T_FMT)};
#endif
}

std::unique_ptr<TerminalChannel> Environment::open_terminal() const {
#if defined(_WIN32)
    return nullptr;
#else
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        return nullptr;
    }
    return std::make_unique<PosixTerminal>();
#endif
}

#if defined(_WIN32)

std::optional<std::string> Environment::windows_timezone() const {
    try {
        return std::string(date::current_zone()->name());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> Environment::windows_time_format() const {
    char buffer[128];
    DWORD size = sizeof buffer;
    if (::RegGetValueA(HKEY_CURRENT_USER, "Control Panel\\International", "sTimeFormat",
                       RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::string(buffer);
}

#else

std::optional<std::string> Environment::windows_timezone() const {
    return std::nullopt;
}

std::optional<std::string> Environment::windows_time_format() const {
    return std::nullopt;
}

#endif

const Environment& system_environment() {
    static const Environment environment;
    return environment;
}

namespace {

// The machine as system_environment reads it, except for what would change the process.
class IsolatedEnvironment final : public Environment {
  public:
    // The locale's formats through a locale object of our own: the process keeps its LC_TIME.
    std::optional<LocaleTimeFormats> time_locale() const override {
#if defined(_WIN32)
        return std::nullopt;
#else
        const locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
        if (locale == static_cast<locale_t>(0)) {
            return std::nullopt;
        }
        LocaleTimeFormats formats{::nl_langinfo_l(T_FMT_AMPM, locale),
                                  ::nl_langinfo_l(D_T_FMT, locale)};
        ::freelocale(locale);
        return formats;
#endif
    }
    // No terminal query: the terminal, if any, is not ours to switch into raw mode.
    std::unique_ptr<TerminalChannel> open_terminal() const override {
        return nullptr;
    }
};

}  // namespace

const Environment& isolated_environment() {
    static const IsolatedEnvironment environment;
    return environment;
}

}  // namespace tallyhawk::utils
