/*
 * Reads the machine for the detections: platform, environment variables, files, commands, the
 * locale's clock formats, the Windows zone and time format, and a raw-mode channel on the
 * terminal. system_environment serves the Environment methods as written. isolated_environment
 * overrides the two methods that change process state: it reads the locale through a private
 * locale object and never opens a terminal. Both are function-local statics built once on first
 * use.
 */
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
#include <termios.h>
#include <unistd.h>
#endif

#include "tallyhawk/utils/process.h"

namespace tallyhawk::utils {

namespace {

#if !defined(_WIN32)

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Standard input and output of the process, restored to their saved modes on request.
class PosixTerminal final : public TerminalChannel {
  public:
    void enter_raw() override {
        termios attributes{};
        if (::tcgetattr(STDIN_FILENO, &attributes) != 0) {
            throw_errno("tcgetattr");
        }
        // Saved before cfmakeraw changes the copy, so restore brings back the mode the input had
        // at the latest enter_raw.
        m_saved = attributes;
        ::cfmakeraw(&attributes);
        // TCSAFLUSH discards input nobody has read yet, so only the reply is read below.
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &attributes) != 0) {
            throw_errno("tcsetattr");
        }
    }
    void write(std::string_view text) override {
        while (!text.empty()) {
            // write may accept fewer bytes than asked. The loop drops what was written and retries
            // the rest, and an interrupted call (EINTR) removes nothing and is repeated.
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
        // A timeout, a poll error, or readiness without POLLIN all give false.
        return ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0 && (fd.revents & POLLIN);
    }
    bool set_nonblocking(bool on) override {
        const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0) {
            return false;
        }
        // Keeps the other status flags and changes only O_NONBLOCK.
        const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return ::fcntl(STDIN_FILENO, F_SETFL, wanted) == 0;
    }
    std::optional<char> read_char() override {
        char c = 0;
        // read returns 0 at end of input and -1 when non-blocking input has nothing ready; both
        // become nullopt.
        if (::read(STDIN_FILENO, &c, 1) == 1) {
            return c;
        }
        return std::nullopt;
    }
    void restore() override {
        // TCSADRAIN waits for pending output before switching back. When enter_raw never saved
        // anything, nothing changes.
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

std::optional<CommandResult> run_command(const std::vector<std::string>& argv) {
    const ProcessResult run = run_process(argv);
    // A missing program can also show as a child that exits 127 before it writes anything.
    if (!run.started || (run.exit_code == 127 && run.out.empty())) {
        return std::nullopt;
    }
    // A program that exits 127 after writing output still counts as a result.
    return CommandResult{run.exit_code, run.out};
}

std::optional<std::string> Environment::get(std::string_view name) const {
    // The name is copied into a std::string to get a terminating null. A variable set to the empty
    // string yields an empty string, not nullopt.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool Environment::file_exists(const std::filesystem::path& path) const {
    std::error_code ignored;
    // The error_code overload makes a path that cannot be checked report false instead of
    // throwing.
    return std::filesystem::exists(path, ignored);
}

std::optional<std::string> Environment::read_file(const std::filesystem::path& path) const {
    // Binary mode keeps the bytes as stored, with no newline translation. An empty file yields an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // bad() catches a read error partway through the copy.
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

std::optional<LocaleTimeFormats> Environment::time_locale() const {
#if defined(_WIN32)
    return std::nullopt;
#else
    // Passing "" takes LC_TIME from the environment for the whole process. The nl_langinfo results
    // are copied into strings at once, since later locale calls may overwrite them.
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
    // Both ends must be terminals, because the channel writes to one and reads the reply from the
    // other.
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        return nullptr;
    }
    return std::make_unique<PosixTerminal>();
#endif
}

#if defined(_WIN32)

std::optional<std::string> Environment::windows_timezone() const {
    try {
        // current_zone throws when the system zone cannot be mapped; that becomes nullopt.
        return std::string(date::current_zone()->name());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> Environment::windows_time_format() const {
    char buffer[128];
    DWORD size = sizeof buffer;
    // A value longer than the 128-byte buffer makes the call fail, which gives nullopt.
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
    // Built once on first call; C++ makes that initialisation thread-safe.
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
        // The strings from nl_langinfo_l belong to the locale object, so they are copied into
        // formats before freelocale runs.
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
