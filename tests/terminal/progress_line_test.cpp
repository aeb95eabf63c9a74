#include "tallyhawk/terminal/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tallyhawk::terminal {
namespace {

using namespace std::chrono_literals;
using utils::Progress;

constexpr std::uint64_t MB = 1024 * 1024;

// A clock that moves only when the test says so.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    ProgressLine::Clock function() {
        return [this] { return now; };
    }
};

TEST(ProgressText, FilesAndMegabytesOfTheTotal) {
    EXPECT_EQ(progress_text({12, 340, 45 * MB + MB / 5, 300 * MB}),
              "Reading usage logs: 12 of 340 files, 45.2 of 300.0 MB");
    EXPECT_EQ(progress_text({0, 1, 0, 512}), "Reading usage logs: 0 of 1 files, 0.0 of 0.0 MB");
}

TEST(ProgressLine, QuietWhileQuickThenShownInPlaceAndErasedWhenDone) {
    FakeClock clock;
    std::ostringstream err;
    ProgressLine line(err, true, clock.function());
    line.update({1, 4, 10 * MB, 40 * MB});
    clock.now += 299ms;
    line.update({2, 4, 20 * MB, 40 * MB});
    EXPECT_EQ(err.str(), "");  // a quick read shows nothing

    clock.now += 1ms;
    line.update({3, 4, 30 * MB, 40 * MB});
    const std::string shown = "\r\x1b[KReading usage logs: 3 of 4 files, 30.0 of 40.0 MB";
    EXPECT_EQ(err.str(), shown);
    clock.now += 99ms;
    line.update({3, 5, 35 * MB, 45 * MB});  // too soon after the last drawing
    EXPECT_EQ(err.str(), shown);
    clock.now += 1ms;
    line.update({3, 4, 30 * MB, 40 * MB});  // the same figures are not written again
    EXPECT_EQ(err.str(), shown);

    line.update({4, 4, 40 * MB, 40 * MB});
    EXPECT_EQ(err.str(), shown + "\r\x1b[K");
    line.finish();  // already erased
    EXPECT_EQ(err.str(), shown + "\r\x1b[K");
}

TEST(ProgressLine, ErasedWhenTheReadEndsEarlyAndSilentOffATerminal) {
    FakeClock clock;
    std::ostringstream err;
    {
        ProgressLine line(err, true, clock.function());
        clock.now += 1s;
        line.reporter()({0, 2, 0, 2 * MB});
    }  // a failed read never reports completion: the line goes with its owner
    EXPECT_EQ(err.str(), "\r\x1b[KReading usage logs: 0 of 2 files, 0.0 of 2.0 MB\r\x1b[K");

    std::ostringstream pipe;
    ProgressLine quiet(pipe, false, clock.function());
    clock.now += 1s;
    quiet.update({1, 2, MB, 2 * MB});
    quiet.finish();
    EXPECT_EQ(pipe.str(), "");
}

}  // namespace
}  // namespace tallyhawk::terminal
