/*
 * Tests LiveRegion, which redraws a block of lines in place, either from its own timer or on
 * request. StringSink records writes under a mutex because the timer writes from another thread,
 * and frame builds the exact bytes expected for one redraw. manual turns the timer off, so frames
 * come only from start, refresh or a forced update, while timed lets the timer run. The tests pin
 * down cursor movement between frames, pacing, the skipping of unchanged frames and the closing
 * line break that stop writes.
 */
#include "tallyhawk/terminal/live_region.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyhawk::terminal {
namespace {

constexpr std::string_view BEGIN = "\x1b[?2026h";
constexpr std::string_view END = "\x1b[?2026l";

// Collects every write, and lets a test wait (boundedly) for a number of writes.
class StringSink {
  public:
    LiveRegion::Sink sink() {
        // Captures this, so the StringSink must outlive every region given this sink.
        return [this](std::string_view text) {
            std::lock_guard lock(m_mutex);
            m_writes.emplace_back(text);
            m_changed.notify_all();
        };
    }

    bool wait_for_writes(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // Bounded to ten seconds, so a missing frame fails the assertion instead of hanging the
        // test.
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_writes.size() >= count; });
    }

    std::vector<std::string> writes() const {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_writes;
};

Lines plain_lines(std::initializer_list<std::string_view> texts) {
    Lines lines;
    for (std::string_view text : texts) {
        lines.emplace_back(text);
    }
    return lines;
}

std::string frame(std::string_view move, std::string_view body) {
    // The move is empty for the first frame. After that it is a carriage return plus a cursor-up
    // by one less than the previous frame's row count.
    return std::string(BEGIN) + std::string(move) + "\x1b[J" + std::string(body) + std::string(END);
}

LiveOptions manual(LiveAnchor anchor = LiveAnchor::previous_frame, int columns = 80) {
    LiveOptions options;
    // With the timer off, update draws only when its second argument is true.
    options.auto_refresh = false;
    options.anchor = anchor;
    options.columns = [columns] { return columns; };
    return options;
}

// Redrawn by its timer `rate` times a second, on a terminal 80 columns wide.
LiveOptions timed(double rate) {
    LiveOptions options;
    options.refresh_per_second = rate;
    options.columns = [] { return 80; };
    return options;
}

TEST(LiveRegion, TimerRedrawsContentHandedOverFromAnotherThread) {
    StringSink sink;
    LiveRegion region(sink.sink(), timed(50));
    // Content set before start is drawn by start itself as the first frame.
    region.update(plain_lines({"loading"}));
    region.start();
    ASSERT_TRUE(sink.wait_for_writes(1));

    std::thread monitor([&] { region.update(plain_lines({"a1", "a2", "a3"})); });
    monitor.join();
    ASSERT_TRUE(sink.wait_for_writes(2));
    region.stop();

    const auto writes = sink.writes();
    // stop adds the final newline, which frames_written does not count.
    ASSERT_EQ(writes.size(), 3u);  // two frames, then the closing line break
    EXPECT_EQ(writes[0], frame("", "loading"));
    EXPECT_EQ(writes[1], frame("\r", "a1\na2\na3"));
    EXPECT_EQ(writes[2], "\n");
    EXPECT_EQ(region.frames_written(), 2u);
}

// Content handed over in bursts (the loading screen's progress) must not flood the terminal:
// the timer draws the first at once when it was idle, and the rest one period later at most.
TEST(LiveRegion, TimerDrawsAtMostOneFramePerPeriod) {
    StringSink sink;
    // At 0.5 frames a second the period is two seconds, so the 250 ms pause below stays within one
    // period.
    LiveRegion region(sink.sink(), timed(0.5));
    region.update(plain_lines({"loading"}));
    region.start();
    region.update(plain_lines({"10%"}));
    ASSERT_TRUE(sink.wait_for_writes(2));
    region.update(plain_lines({"20%"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a timer without pace draws
    region.update(plain_lines({"30%"}));
    // Still two: 30% replaced 20% before the period ran out, so 20% is never drawn.
    EXPECT_EQ(region.frames_written(), 2u);
    ASSERT_TRUE(sink.wait_for_writes(3));
    region.stop();

    const auto writes = sink.writes();
    // Four writes: loading, 10%, 30% and the closing newline, because stop finds nothing new to
    // draw.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1], frame("\r", "10%"));
    EXPECT_EQ(writes[2], frame("\r", "30%"));
}

TEST(LiveRegion, SkipsAFrameThatDidNotChange) {
    StringSink sink;
    LiveRegion region(sink.sink(), manual());
    region.update(plain_lines({"same"}));
    region.start();
    // Refreshing or force-updating with identical content writes nothing.
    region.refresh();
    region.update(plain_lines({"same"}), true);
    EXPECT_EQ(region.frames_written(), 1u);
    region.update(plain_lines({"new", "two"}), true);
    region.update(plain_lines({"three", "lines", "now"}), true);
    EXPECT_EQ(region.frames_written(), 3u);
    const auto writes = sink.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1], frame("\r", "new\ntwo"));
    // The previous frame had two rows, so the cursor goes up one; after the one-row frame, a bare
    // carriage return was enough.
    EXPECT_EQ(writes[2], frame("\r\x1b[1A", "three\nlines\nnow"));
}

TEST(LiveRegion, ContentTallerThanTheTerminalIsWrittenInFull) {
    StringSink sink;
    LiveRegion region(sink.sink(), manual(LiveAnchor::previous_frame, 20));
    Lines tall;
    std::string body;
    for (int i = 0; i < 200; ++i) {
        tall.emplace_back("line " + std::to_string(i));
        body += (i ? "\n" : "") + ("line " + std::to_string(i));
    }
    tall.emplace_back(std::string(45, 'x'));  // wraps onto three rows of 20
    body += "\n" + std::string(45, 'x');
    region.update(tall);
    region.start();
    region.update(plain_lines({"short"}), true);
    const auto writes = sink.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], frame("", body));
    // 200 rows plus 45 characters folded into 3 rows of 20 make 203 rows, so the next frame moves
    // up 202.
    EXPECT_EQ(writes[1], frame("\r\x1b[202A", "short"));
}

TEST(LiveRegion, ScreenHomeAnchorStartsEveryFrameTopLeft) {
    StringSink sink;
    LiveRegion region(sink.sink(), manual(LiveAnchor::screen_home));
    const StyleSheet sheet;
    region.update({parse_markup("[bold]A[/] b", sheet)});
    region.start();
    region.update(plain_lines({"c"}), true);
    const auto writes = sink.writes();
    ASSERT_EQ(writes.size(), 2u);
    // With the screen_home anchor, every frame begins with the home sequence instead of a relative
    // move, and the bold run comes out as SGR 1 followed by a reset.
    EXPECT_EQ(writes[0], frame("\x1b[H", "\x1b[1mA\x1b[0m b"));
    EXPECT_EQ(writes[1], frame("\x1b[H", "c"));
}

TEST(LiveRegion, StopDrawsTheLastContentAndIsIdempotent) {
    StringSink sink;
    {
        LiveRegion region(sink.sink(), manual());
        // start draws the still-empty content at once; the later update is not forced, so nothing
        // more appears until stop.
        region.start();
        region.update(plain_lines({"final"}));
        region.stop();
        region.stop();
        EXPECT_FALSE(region.started());
    }  // the destructor stops again and writes nothing more
    const auto writes = sink.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], frame("", ""));
    EXPECT_EQ(writes[1], frame("\r", "final"));
    EXPECT_EQ(writes[2], "\n");
}

TEST(LiveRegion, UpdatesRacingTheTimerAlwaysYieldWholeFrames) {
    StringSink sink;
    LiveRegion region(sink.sink(), timed(200));
    region.start();
    std::thread monitor([&] {
        for (int i = 0; i < 300; ++i) {
            // Every 50th update is forced, so forced draws race the timer's own draws.
            region.update(plain_lines({"update", std::to_string(i)}), i % 50 == 0);
        }
    });
    monitor.join();
    region.stop();
    const auto writes = sink.writes();
    ASSERT_GE(writes.size(), 3u);
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        // Every write but the last must be a whole frame, never a fragment split by the race.
        EXPECT_TRUE(writes[i].starts_with(BEGIN) && writes[i].ends_with(END)) << writes[i];
    }
    // stop draws the last update, 299, before the closing newline.
    EXPECT_TRUE(writes[writes.size() - 2].ends_with("update\n299" + std::string(END)));
    EXPECT_EQ(writes.back(), "\n");
}

}  // namespace
}  // namespace tallyhawk::terminal
