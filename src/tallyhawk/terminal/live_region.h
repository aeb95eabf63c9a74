#pragma once

#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tallyhawk/terminal/markup.h"

namespace tallyhawk::terminal {

// Where each frame starts: at the top-left corner of the screen (for a live region that owns
// the alternate screen), or where the previous frame started (cursor moved back up).
enum class LiveAnchor { screen_home, previous_frame };

struct LiveOptions {
    bool auto_refresh = true;
    double refresh_per_second = 0.75;
    LiveAnchor anchor = LiveAnchor::previous_frame;
    // Terminal columns, used to count the rows of lines that wrap (previous_frame only);
    // a function returning 0 or less counts every line as one row.
    std::function<int()> columns;
};

// A region of the terminal that shows the last content handed to it and redraws it on its
// own timer, at most once per period, when content waits to be drawn. Content may come from
// any thread at any time. Each frame is built in one buffer and written once, wrapped in
// synchronized output (ESC[?2026h ... ESC[?2026l); a frame equal to the last one written is
// skipped. Content taller than the terminal is written in full, never cropped.
class LiveRegion {
  public:
    using Sink = std::function<void(std::string_view)>;

    LiveRegion(Sink sink, LiveOptions options = {});
    // Writes to `out`, flushing after each frame.
    LiveRegion(std::ostream& out, LiveOptions options = {});
    ~LiveRegion();
    LiveRegion(const LiveRegion&) = delete;
    LiveRegion& operator=(const LiveRegion&) = delete;

    // Draws the current content and starts the timer (when auto_refresh). Idempotent.
    void start();
    // Stops the timer, draws the last content once more if it changed, and ends with a line
    // break so later output starts below the region. Idempotent; the destructor calls it.
    void stop();
    bool started() const;

    // Hands over new content; drawn by the timer (at once when its last frame is a period
    // old), or at once with `refresh_now`.
    void update(Lines content, bool refresh_now = false);
    // Draws now (when started).
    void refresh();

    // Frames written so far (skipped frames not counted).
    std::size_t frames_written() const;

  private:
    void run(std::stop_token stop);
    void draw_locked();
    std::string frame_locked() const;

    Sink m_sink;
    LiveOptions m_options;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::vector<std::string> m_content;  // ANSI form of each line
    std::vector<int> m_widths;           // cells of each line
    std::vector<std::string> m_shown;    // the content of the last frame written
    int m_shown_rows = 0;
    bool m_has_shown = false;
    bool m_pending = false;  // content handed over and not drawn yet
    bool m_started = false;
    std::size_t m_frames = 0;
    std::jthread m_timer;
};

}  // namespace tallyhawk::terminal
