/*
 * Draws a read's progress as one line, in place, on a terminal stream, with a mutex so that
 * reports from reading threads and finish() do not interleave. update() filters by the start
 * delay, the redraw interval and unchanged text before writing, and erase_locked() clears the line
 * once the read completes, on finish() or on destruction.
 */
#include "tallyhawk/terminal/progress_line.h"

#include <iostream>
#include <ostream>

#include "tallyhawk/terminal/terminal_control.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::terminal {

namespace {

// Carriage return, then erase to the end of the line: the line is redrawn where it stands.
constexpr std::string_view CLEAR_LINE = "\r\x1b[K";

std::string megabytes(std::uint64_t bytes) {
    // Binary megabytes to one decimal: 1572864 bytes give "1.5".
    return utils::format_fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1);
}

}  // namespace

bool is_error_terminal(const std::ostream& stream) {
    // Only the identity of std::cerr counts; another stream on the same descriptor gets false.
    return &stream == &std::cerr && is_terminal(STANDARD_ERROR);
}

std::string progress_text(const utils::Progress& progress) {
    return "Reading usage logs: " + std::to_string(progress.files_done) + " of " +
           std::to_string(progress.files_total) + " files, " + megabytes(progress.bytes_done) +
           " of " + megabytes(progress.bytes_total) + " MB";
}

ProgressLine::ProgressLine(std::ostream& out, bool out_is_terminal, Clock clock,
                           std::chrono::milliseconds delay)
    : m_out(&out),
      m_enabled(out_is_terminal),
      m_clock(std::move(clock)),
      m_shown_after(m_clock() + delay) {}

ProgressLine::~ProgressLine() {
    try {
        // Exceptions are caught here because a destructor must not throw.
        finish();
    } catch (...) {  // a stream that fails while the line is erased is left as it is
    }
}

void ProgressLine::update(const utils::Progress& progress) {
    const std::lock_guard lock(m_mutex);
    if (!m_enabled) {
        return;
    }
    // A complete read erases at once, even before the delay or the interval would allow a draw.
    if (progress.complete()) {
        erase_locked();
        return;
    }
    const auto now = m_clock();
    // m_drawn_at is read only while the line is shown.
    if (now < m_shown_after || (m_shown && now - m_drawn_at < REDRAW_INTERVAL)) {
        return;
    }
    std::string text = progress_text(progress);
    if (m_shown && text == m_last) {
        return;
    }
    *m_out << CLEAR_LINE << text << std::flush;
    m_shown = true;
    m_drawn_at = now;
    m_last = std::move(text);
}

void ProgressLine::finish() {
    const std::lock_guard lock(m_mutex);
    erase_locked();
}

utils::ProgressFunction ProgressLine::reporter() {
    // The function holds this, so the ProgressLine must outlive every call of it.
    return [this](const utils::Progress& progress) { update(progress); };
}

void ProgressLine::erase_locked() {
    if (m_shown) {
        *m_out << CLEAR_LINE << std::flush;
        m_shown = false;
    }
}

}  // namespace tallyhawk::terminal
