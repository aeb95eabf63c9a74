/*
 * Keeps the latest content handed over as ANSI strings and writes it as whole frames to a sink,
 * each drawn over the one before. update() stores content under the mutex and either draws at once
 * or marks it pending and wakes the timer thread. run() waits for pending content and spaces its
 * draws by one period, and stop() joins that thread before drawing the final frame. Every draw
 * goes through draw_locked(), which needs m_mutex held and skips content equal to the last frame
 * written.
 */
#include "tallyhawk/terminal/live_region.h"

#include <chrono>
#include <ostream>

#include "tallyhawk/terminal/console.h"

namespace tallyhawk::terminal {

namespace {

constexpr std::string_view BEGIN_SYNC = "\x1b[?2026h";
constexpr std::string_view END_SYNC = "\x1b[?2026l";
constexpr std::string_view CURSOR_HOME = "\x1b[H";
constexpr std::string_view ERASE_BELOW = "\x1b[J";

// Rows a frame takes on a terminal `columns` wide, lines that overflow wrapping.
int rows_of(const std::vector<int>& widths, int columns) {
    int rows = 0;
    for (const int width : widths) {
        // Each line takes at least one row, and a longer one as many rows as its cells need:
        // widths {100, 20} on 80 columns give 2 + 1 = 3 rows.
        rows += columns > 0 && width > columns ? (width + columns - 1) / columns : 1;
    }
    // An empty frame still counts as one row, the line the cursor stands on.
    return std::max(rows, 1);
}

}  // namespace

LiveRegion::LiveRegion(Sink sink, LiveOptions options)
    : m_sink(std::move(sink)), m_options(std::move(options)) {
    // Without a columns function, the terminal's own width is read at each draw, so a resized
    // terminal is measured anew.
    if (!m_options.columns) {
        m_options.columns = terminal_columns;
    }
}

LiveRegion::LiveRegion(std::ostream& out, LiveOptions options)
    : LiveRegion(
          [&out](std::string_view text) {
              out << text;
              out.flush();
          },
          std::move(options)) {}

LiveRegion::~LiveRegion() {
    stop();
}

void LiveRegion::start() {
    {
        std::lock_guard lock(m_mutex);
        if (m_started) {
            return;
        }
        m_started = true;
        // The first frame is drawn at once, before any timer tick.
        draw_locked();
    }
    // A rate of zero or less starts no thread, since run() derives its period from 1 / rate.
    if (m_options.auto_refresh && m_options.refresh_per_second > 0) {
        m_timer = std::jthread([this](std::stop_token stop) { run(stop); });
    }
}

void LiveRegion::stop() {
    // The timer is joined before the mutex is taken: run() holds the mutex except while it waits,
    // so joining while holding it could wait forever.
    if (m_timer.joinable()) {
        m_timer.request_stop();
        m_timer.join();
    }
    std::lock_guard lock(m_mutex);
    if (!m_started) {
        return;
    }
    // draw_locked() writes only when the content differs from the last frame; the line break then
    // leaves the cursor below it.
    draw_locked();
    m_sink("\n");
    m_started = false;
    // Resetting m_has_shown makes a later start() draw a fresh frame instead of moving up over
    // this one.
    m_has_shown = false;
}

bool LiveRegion::started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}

void LiveRegion::update(Lines content, bool refresh_now) {
    // Lines are converted and measured before the lock is taken, so the timer thread waits only
    // for the swap.
    std::vector<std::string> ansi;
    std::vector<int> widths;
    ansi.reserve(content.size());
    widths.reserve(content.size());
    for (const StyledLine& line : content) {
        ansi.push_back(line.to_ansi());
        widths.push_back(line.width());
    }
    std::lock_guard lock(m_mutex);
    m_content = std::move(ansi);
    m_widths = std::move(widths);
    // Without refresh_now, or before start(), the content only waits as pending, and the timer or
    // start() draws it.
    if (refresh_now && m_started) {
        draw_locked();
    } else {
        m_pending = true;
        m_wake.notify_one();
    }
}

void LiveRegion::refresh() {
    std::lock_guard lock(m_mutex);
    if (m_started) {
        draw_locked();
    }
}

std::size_t LiveRegion::frames_written() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

void LiveRegion::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / m_options.refresh_per_second));
    // min() marks that nothing has been drawn yet, so the first pending content is drawn without
    // waiting a period.
    auto last_tick = Clock::time_point::min();
    std::unique_lock lock(m_mutex);
    while (true) {
        // Asleep while the screen shows the last content: a timer that ticked regardless would
        // only find nothing to draw, and on a virtual machine every wake-up costs a lot.
        if (!m_wake.wait(lock, stop, [this] { return m_pending; })) {
            return;
        }
        if (last_tick != Clock::time_point::min()) {
            // The predicate never holds, so this waits until a full period has passed since the
            // last draw or a stop is asked for; updates made meanwhile replace the content, and
            // only the latest is drawn.
            m_wake.wait_until(lock, stop, last_tick + period, [] { return false; });
        }
        if (stop.stop_requested()) {
            return;
        }
        last_tick = Clock::now();
        draw_locked();
    }
}

void LiveRegion::draw_locked() {
    // Pending is cleared even when the frame is skipped, so the timer goes back to sleep.
    m_pending = false;
    if (m_has_shown && m_content == m_shown) {
        return;
    }
    m_sink(frame_locked());
    m_shown = m_content;
    // Rows are counted at draw time with the current column count, for the next frame to move back
    // up over.
    m_shown_rows = rows_of(m_widths, m_options.columns());
    m_has_shown = true;
    ++m_frames;
}

std::string LiveRegion::frame_locked() const {
    std::string frame(BEGIN_SYNC);
    if (m_options.anchor == LiveAnchor::screen_home) {
        frame += CURSOR_HOME;
    } else if (m_has_shown) {
        // A frame ends on its last line without a line break, so after the carriage return a frame
        // of 3 rows moves up 2 (ESC[2A) to reach its first row.
        frame += '\r';
        if (m_shown_rows > 1) {
            frame += "\x1b[" + std::to_string(m_shown_rows - 1) + "A";
        }
    }
    // Clearing first, not after the last line: erasing from a cursor that waits at the right
    // edge of a full-width line would take that line's last cell with it.
    frame += ERASE_BELOW;
    for (std::size_t i = 0; i < m_content.size(); ++i) {
        frame += m_content[i];
        if (i + 1 < m_content.size()) {
            frame += '\n';
        }
    }
    frame += END_SYNC;
    return frame;
}

}  // namespace tallyhawk::terminal
