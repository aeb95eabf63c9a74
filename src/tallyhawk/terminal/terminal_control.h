#pragma once

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#if __has_include(<termios.h>)
#include <termios.h>
#include <unistd.h>
#define TALLYHAWK_HAS_TERMIOS 1
#else
#define TALLYHAWK_HAS_TERMIOS 0
#endif

namespace tallyhawk::terminal {

#if TALLYHAWK_HAS_TERMIOS
using TerminalAttributes = ::termios;
inline constexpr int STANDARD_INPUT = STDIN_FILENO;
inline constexpr int STANDARD_OUTPUT = STDOUT_FILENO;
inline constexpr int STANDARD_ERROR = STDERR_FILENO;
#else
struct TerminalAttributes {};
inline constexpr int STANDARD_INPUT = 0;
inline constexpr int STANDARD_OUTPUT = 1;
inline constexpr int STANDARD_ERROR = 2;
#endif

inline constexpr std::string_view ENTER_ALTERNATE_SCREEN = "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l";
inline constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?25h\x1b[?1049l";

bool is_terminal(int fd);

// Switches echo and canonical mode of `input_fd` off (signal keys stay active). Returns the
// attributes as they were, or absent when `input_fd` is no terminal or the change fails.
std::optional<TerminalAttributes> setup_terminal(int input_fd = STANDARD_INPUT);

// A key already typed on `input_fd` (one byte), taken without waiting; absent when none is
// waiting or `input_fd` is no terminal.
std::optional<char> read_key(int input_fd = STANDARD_INPUT);

// Enter the alternate screen, clear it, cursor home, hide the cursor. Written always.
void enter_alternate_screen(std::ostream& out = std::cout);

// OSC 0 title, written only when `output_is_terminal`.
void set_terminal_title(std::string_view text, std::ostream& out = std::cout,
                        bool output_is_terminal = is_terminal(STANDARD_OUTPUT));

// Shows the cursor and leaves the alternate screen (always), then re-applies `saved` to
// `input_fd` when given and a terminal. A failure to re-apply is logged. Safe to repeat.
void restore_terminal(const std::optional<TerminalAttributes>& saved, std::ostream& out = std::cout,
                      int input_fd = STANDARD_INPUT);

// Restores and prints two line breaks and `message` in style info on `out`; the part of
// handle_cleanup_and_exit before it ends the process.
void handle_cleanup(const std::optional<TerminalAttributes>& saved,
                    std::string_view message = "Monitoring stopped.",
                    std::ostream& out = std::cout);
[[noreturn]] void handle_cleanup_and_exit(const std::optional<TerminalAttributes>& saved,
                                          std::string_view message = "Monitoring stopped.",
                                          std::ostream& out = std::cout);

// Restores, logs "Terminal error: <what>", writes "\n\nError: <what>\n" to `err`, reports it
// under "terminal_manager", then rethrows `error`.
[[noreturn]] void handle_error_and_exit(const std::optional<TerminalAttributes>& saved,
                                        std::exception_ptr error, std::ostream& out = std::cout,
                                        std::ostream& err = std::cerr);

// The one owner of the terminal state during a run: sets the modes up when made, enters the
// alternate screen on request, and restores on every way out (explicit restore, exception
// unwinding, normal end). Not copyable or movable.
class TerminalSession {
  public:
    explicit TerminalSession(std::ostream& out = std::cout, int input_fd = STANDARD_INPUT);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    void enter_alternate_screen();
    // Restores now; the destructor then restores only if the session was changed again.
    void restore();
    const std::optional<TerminalAttributes>& saved() const { return m_saved; }

  private:
    std::ostream* m_out;
    int m_input_fd;
    std::optional<TerminalAttributes> m_saved;
    bool m_needs_restore = true;
};

}  // namespace tallyhawk::terminal
