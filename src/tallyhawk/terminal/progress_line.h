#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "tallyhawk/utils/progress.h"

namespace tallyhawk::terminal {

// True when `stream` is the process's standard error and that is a terminal. An engine run
// inside the desktop window writes its error stream into a buffer, where a line drawn in
// place would only leave control characters.
bool is_error_terminal(const std::ostream& stream);

// "Reading usage logs: 12 of 340 files, 45.2 of 300.0 MB".
std::string progress_text(const utils::Progress& progress);

// One line on a terminal stream that shows how a slow read goes: nothing while the read is
// quick (under `delay`), then the figures, redrawn in place, and erased when the read is
// done. A stream that is no terminal gets nothing. Safe to update from any thread.
class ProgressLine {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds DEFAULT_DELAY{300};
    // A shown line is redrawn at most this often: a read of many small files reports each.
    static constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};

    ProgressLine(std::ostream& out, bool out_is_terminal,
                 Clock clock = std::chrono::steady_clock::now,
                 std::chrono::milliseconds delay = DEFAULT_DELAY);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Shows `progress` once the delay has passed since the line was made, then at most once
    // per REDRAW_INTERVAL; a complete read erases the line.
    void update(const utils::Progress& progress);
    // Erases the line if it is shown.
    void finish();
    // A function that hands its figures to update().
    utils::ProgressFunction reporter();

  private:
    void erase_locked();

    std::ostream* m_out;
    bool m_enabled;
    Clock m_clock;
    std::chrono::steady_clock::time_point m_shown_after;
    std::chrono::steady_clock::time_point m_drawn_at;
    bool m_shown = false;
    std::string m_last;
    std::mutex m_mutex;
};

}  // namespace tallyhawk::terminal
