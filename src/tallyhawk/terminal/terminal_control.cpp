/*
 * Switches the terminal into the state a full-screen view needs and back out of it. setup_terminal
 * turns off echo and canonical mode on the input descriptor and returns the attributes that were
 * in place. restore_terminal leaves the alternate screen and reapplies those attributes. The
 * cleanup and error handlers wrap restore_terminal with a message and then end the process or
 * rethrow. TerminalSession ties setup in its constructor to restore in restore() or its
 * destructor, with m_needs_restore preventing a needless second restore. Without termios the
 * terminal calls do nothing and return absent results.
 */
#include "tallyhawk/terminal/terminal_control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#if __has_include(<poll.h>)
#include <poll.h>
#endif

#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/error_handling.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::terminal {

namespace {

// A function-local static, created on first use.
const utils::Logger& log() {
    static const utils::Logger logger("tallyhawk.terminal.terminal_control");
    return logger;
}

// Flushing makes each control sequence reach the terminal at once instead of waiting in the stream
// buffer.
void write_flushed(std::ostream& out, std::string_view text) {
    out << text;
    out.flush();
}

// `error` must not be null, since std::rethrow_exception requires a live exception. Anything not
// derived from std::exception is described as "unknown error".
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A non-standard exception is replaced by a runtime_error, so report_error always gets a
// std::exception, tagged with the cleanup phase.
void report(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        utils::report_error(e, "terminal_manager", "terminal", utils::Json{{"phase", "cleanup"}},
                            {{"exit_type", "error_handler"}});
    } catch (...) {
        const std::runtime_error unknown("unknown error");
        utils::report_error(unknown, "terminal_manager", "terminal",
                            utils::Json{{"phase", "cleanup"}}, {{"exit_type", "error_handler"}});
    }
}

}  // namespace

bool is_terminal(int fd) {
#if TALLYHAWK_HAS_TERMIOS
    return ::isatty(fd) == 1;
#else
    (void)fd;
    return false;
#endif
}

std::optional<char> read_key(int input_fd) {
#if TALLYHAWK_HAS_TERMIOS && __has_include(<poll.h>)
    if (!is_terminal(input_fd)) {
        return std::nullopt;
    }
    // A zero timeout makes poll return at once, and the byte is read only when one is ready, so
    // this never blocks. A multi-byte key arrives one byte per call.
    pollfd waiting{input_fd, POLLIN, 0};
    char key = 0;
    if (::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0 &&
        ::read(input_fd, &key, 1) == 1) {
        return key;
    }
#else
    (void)input_fd;
#endif
    return std::nullopt;
}

std::optional<TerminalAttributes> setup_terminal(int input_fd) {
#if TALLYHAWK_HAS_TERMIOS
    if (!is_terminal(input_fd)) {
        return std::nullopt;
    }
    TerminalAttributes kept{};
    if (::tcgetattr(input_fd, &kept) != 0) {
        return std::nullopt;
    }
    // Only the ECHO and ICANON bits of the copy are cleared; `kept` stays untouched so it can be
    // restored. A failed change returns nothing, so nothing is reapplied later.
    TerminalAttributes changed = kept;
    changed.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    if (::tcsetattr(input_fd, TCSANOW, &changed) != 0) {
        return std::nullopt;
    }
    return kept;
#else
    (void)input_fd;
    return std::nullopt;
#endif
}

void enter_alternate_screen(std::ostream& out) {
    write_flushed(out, ENTER_ALTERNATE_SCREEN);
}

void set_terminal_title(std::string_view text, std::ostream& out, bool output_is_terminal) {
    if (!output_is_terminal) {
        return;
    }
    write_flushed(out, "\x1b]0;" + std::string(text) + "\x07");
}

void restore_terminal(const std::optional<TerminalAttributes>& saved, std::ostream& out,
                      int input_fd) {
    write_flushed(out, LEAVE_ALTERNATE_SCREEN);
#if TALLYHAWK_HAS_TERMIOS
    // Short-circuiting tries tcsetattr only with saved attributes and a terminal descriptor; errno
    // is read straight after the failing call.
    if (saved && is_terminal(input_fd) && ::tcsetattr(input_fd, TCSANOW, &*saved) != 0) {
        log().warning("Failed to restore terminal settings: " + std::string(std::strerror(errno)));
    }
#else
    (void)saved;
    (void)input_fd;
#endif
}

void handle_cleanup(const std::optional<TerminalAttributes>& saved, std::string_view message,
                    std::ostream& out) {
    restore_terminal(saved, out);
    print_themed("\n\n" + std::string(message), "info", out);
}

void handle_cleanup_and_exit(const std::optional<TerminalAttributes>& saved,
                             std::string_view message, std::ostream& out) {
    handle_cleanup(saved, message, out);
    // std::exit does not unwind the stack, so destructors of local objects, such as a
    // TerminalSession, do not run.
    std::exit(0);
}

void handle_error_and_exit(const std::optional<TerminalAttributes>& saved, std::exception_ptr error,
                           std::ostream& out, std::ostream& err) {
    // Restoring first leaves the alternate screen, so the error text is written to the normal
    // screen.
    restore_terminal(saved, out);
    const std::string text = describe(error);
    log().error("Terminal error: " + text);
    write_flushed(err, "\n\nError: " + text + "\n");
    report(error);
    // Rethrowing hands the original exception, with its type, on to the caller.
    std::rethrow_exception(error);
}

// m_needs_restore starts true, so the destructor restores even if the alternate screen was never
// entered.
TerminalSession::TerminalSession(std::ostream& out, int input_fd)
    : m_out(&out), m_input_fd(input_fd), m_saved(setup_terminal(input_fd)) {}

TerminalSession::~TerminalSession() {
    if (!m_needs_restore) {
        return;
    }
    try {
        restore();
    } catch (...) {  // a destructor on an unwinding path must not throw
    }
}

void TerminalSession::enter_alternate_screen() {
    terminal::enter_alternate_screen(*m_out);
    // Setting the flag again makes the destructor restore once more after an earlier restore().
    m_needs_restore = true;
}

void TerminalSession::restore() {
    restore_terminal(m_saved, *m_out, m_input_fd);
    m_needs_restore = false;
}

}  // namespace tallyhawk::terminal
