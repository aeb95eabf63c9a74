/*
 * Tests the terminal helpers that write control sequences, switch a terminal's input mode and read
 * single keys. Output goes to string streams, and real input comes from a pseudo-terminal opened
 * with openpty. setup_terminal returns the saved attributes only when its descriptor is a
 * terminal, and restore_terminal reapplies those attributes and writes its sequences.
 * TerminalSession pairs the two so that restoring happens once, whether it is called explicitly,
 * runs at scope exit or runs during exception unwinding. The cleanup and error handlers restore
 * first and then print.
 */
#include "tallyhawk/terminal/terminal_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tallyhawk/utils/logging.h"

namespace tallyhawk::terminal {
namespace {

// A pseudo-terminal pair; the tests use its secondary side as standard input.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        // If openpty fails, both descriptors are set to -1, so ok() reports false and the
        // destructor closes nothing.
        if (::openpty(&m_primary, &m_secondary, nullptr, nullptr, nullptr) != 0) {
            m_primary = m_secondary = -1;
        }
    }
    ~PseudoTerminal() {
        // Both descriptors are opened together, so checking one is enough before closing both.
        if (m_primary >= 0) {
            ::close(m_primary);
            ::close(m_secondary);
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return m_secondary >= 0; }
    // Types `keys` on the terminal's keyboard.
    void type(std::string_view keys) const {
        // Bytes written to the primary side arrive as keyboard input on the secondary side, which
        // is the side the tests read.
        EXPECT_EQ(::write(m_primary, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    int fd() const { return m_secondary; }
    tcflag_t local_flags() const {
        termios attributes{};
        ::tcgetattr(m_secondary, &attributes);
        // c_lflag holds the ECHO, ICANON and ISIG bits that the tests check.
        return attributes.c_lflag;
    }

  private:
    int m_primary = -1;
    int m_secondary = -1;
};

TEST(TerminalControl, WritesTheExactSequences) {
    std::ostringstream out;
    // With no saved attributes there is nothing to reapply, so only the output sequences are
    // written.
    restore_terminal(std::nullopt, out);
    EXPECT_EQ(out.str(), "\x1b[?25h\x1b[?1049l");

    // Emptying the buffer makes each check see only what the next call writes.
    out.str("");
    enter_alternate_screen(out);
    EXPECT_EQ(out.str(), "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l");

    out.str("");
    // The third argument says the stream is a terminal; the next test passes false and gets no
    // output.
    set_terminal_title("tallyhawk 42%", out, true);
    EXPECT_EQ(out.str(), "\x1b]0;tallyhawk 42%\x07");
}

TEST(TerminalControl, TitleIsWrittenOnlyToATerminal) {
    std::ostringstream out;
    set_terminal_title("ignored", out, false);
    EXPECT_EQ(out.str(), "");
}

TEST(TerminalControl, SetupOnInputThatIsNoTerminalChangesNothing) {
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    // /dev/null is not a terminal, so nothing is changed and no attributes come back for a later
    // restore.
    EXPECT_FALSE(setup_terminal(file).has_value());
    ::close(file);
}

TEST(TerminalControl, SetupClearsEchoAndCanonicalModeAndRestoreReappliesThem) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const tcflag_t before = pty.local_flags();
    // A fresh pseudo-terminal must start with echo and canonical mode on, or the clearing checked
    // below would prove nothing.
    ASSERT_TRUE(before & ECHO);
    ASSERT_TRUE(before & ICANON);

    const auto saved = setup_terminal(pty.fd());
    ASSERT_TRUE(saved.has_value());
    // The returned copy holds the flags from before setup, which is what restore puts back.
    EXPECT_EQ(saved->c_lflag, before);
    // Only ECHO and ICANON are cleared; every other local flag stays as it was.
    EXPECT_EQ(pty.local_flags(), before & ~static_cast<tcflag_t>(ECHO | ICANON));
    EXPECT_TRUE(pty.local_flags() & ISIG);  // Ctrl+C still interrupts

    std::ostringstream out;
    restore_terminal(saved, out, pty.fd());
    // A second restore reapplies the same attributes and writes the sequences again, which is why
    // they appear twice below.
    restore_terminal(saved, out, pty.fd());  // safe to repeat
    EXPECT_EQ(pty.local_flags(), before);
    EXPECT_EQ(out.str(), "\x1b[?25h\x1b[?1049l\x1b[?25h\x1b[?1049l");
}

TEST(TerminalControl, ReadKeyTakesTypedKeysWithoutWaiting) {
    // A negative descriptor gives no key instead of an error or a wait.
    EXPECT_EQ(read_key(-1), std::nullopt) << "no terminal";
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const auto saved = setup_terminal(pty.fd());
    ASSERT_TRUE(saved.has_value());
    // With nothing typed, read_key returns at once with no value, so the polling loop below can
    // retry.
    EXPECT_EQ(read_key(pty.fd()), std::nullopt) << "nothing typed yet";
    pty.type("qx");
    // The terminal hands the keys over shortly after they are typed.
    std::optional<char> first;
    // The loop polls up to 200 times at 10 ms intervals, so it waits about two seconds before the
    // test fails.
    for (int attempt = 0; attempt < 200 && !first; ++attempt) {
        first = read_key(pty.fd());
        if (!first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(first, 'q');
    // Each call returns one key, in the order the keys were typed.
    EXPECT_EQ(read_key(pty.fd()), 'x');
    EXPECT_EQ(read_key(pty.fd()), std::nullopt);
    std::ostringstream out;
    restore_terminal(saved, out, pty.fd());
}

TEST(TerminalSession, RestoresWhenAnExceptionLeavesTheScope) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const tcflag_t before = pty.local_flags();
    std::ostringstream out;
    try {
        // The constructor runs setup on the descriptor, so echo is already off inside the scope.
        TerminalSession session(out, pty.fd());
        EXPECT_FALSE(pty.local_flags() & ECHO);
        session.enter_alternate_screen();
        throw std::runtime_error("dashboard failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(pty.local_flags(), before);
    // Exactly one enter and one leave sequence appear, so unwinding restored the terminal once and
    // the constructor wrote nothing.
    EXPECT_EQ(out.str(), std::string(ENTER_ALTERNATE_SCREEN) + std::string(LEAVE_ALTERNATE_SCREEN));
}

TEST(TerminalSession, ExplicitRestoreIsNotRepeatedByTheDestructor) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    std::ostringstream out;
    {
        TerminalSession session(out, pty.fd());
        session.enter_alternate_screen();
        // After an explicit restore the destructor writes no second leave sequence.
        session.restore();
    }
    EXPECT_EQ(out.str(), std::string(ENTER_ALTERNATE_SCREEN) + std::string(LEAVE_ALTERNATE_SCREEN));
}

TEST(TerminalControl, CleanupRestoresThenPrintsTheMessageBelow) {
    std::ostringstream out;
    handle_cleanup(std::nullopt, "Monitoring stopped.", out);
    const std::string text = out.str();
    // Restoring comes first, then two newlines; only the start and end of the coloured message are
    // checked, so its exact colour code is left open.
    EXPECT_TRUE(text.starts_with("\x1b[?25h\x1b[?1049l\n\n\x1b[")) << text;
    EXPECT_TRUE(text.ends_with("mMonitoring stopped.\x1b[0m\n")) << text;
}

TEST(TerminalControl, ErrorExitRestoresReportsAndRaisesTheSameError) {
    std::ostringstream out;
    std::ostringstream err;
    std::ostringstream log;
    // Log output is sent to the log stream so the test can search it afterwards.
    utils::ScopedUnconfiguredStream capture(log);
    const auto error = std::make_exception_ptr(std::runtime_error("screen broke"));
    try {
        // handle_error_and_exit is expected to rethrow the given exception after restoring,
        // printing to err and logging.
        handle_error_and_exit(std::nullopt, error, out, err);
        FAIL() << "the error was swallowed";
    } catch (const std::runtime_error& raised) {
        EXPECT_STREQ(raised.what(), "screen broke");
    }
    EXPECT_EQ(out.str(), "\x1b[?25h\x1b[?1049l");
    EXPECT_EQ(err.str(), "\n\nError: screen broke\n");
    EXPECT_NE(log.str().find("Terminal error: screen broke"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace tallyhawk::terminal
