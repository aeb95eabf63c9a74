/*
 * Checks NotificationManager, which keeps per-key triggered flags and timestamps in memory and
 * mirrors them to notification_states.json in the directory it is given. A FakeClock supplies the
 * wall time, so cooldown edges are tested to the second. Loading never writes, and each
 * mark_notified saves the whole map. Keys first met through should_notify reach the file only at
 * that save. Broken files fall back to three default keys, failed saves only log, and a symlink at
 * the file's path is replaced rather than followed.
 */
#include "tallyhawk/ui/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::ui {
namespace {

using utils::WallClock;
using utils::WallClockTime;

using namespace std::chrono_literals;
using tallyhawk::testing::TempDir;

// Builds a local wall-clock time from calendar fields; the microseconds let tests check fractional
// timestamps.
WallClockTime wall(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    using namespace std::chrono;
    return WallClockTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch()} + hours{h} +
           minutes{mi} + seconds{s} + microseconds{us};
}

// A clock the test moves by hand.
struct FakeClock {
    // The pointer is shared so that every function() copy and advance() see one time, even through
    // a const FakeClock.
    std::shared_ptr<WallClockTime> now =
        std::make_shared<WallClockTime>(wall(2025, 1, 15, 9, 30, 0));
    WallClock function() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::microseconds by) const { *now += by; }
};

std::filesystem::path states_file(const TempDir& dir) {
    return dir.path() / "notification_states.json";
}

TEST(NotificationManager, MarkWritesTheWholeMapInItsExactForm) {
    const TempDir dir;
    const FakeClock clock;
    NotificationManager manager(dir.path(), clock.function());
    EXPECT_FALSE(std::filesystem::exists(states_file(dir))) << "loading writes nothing";
    EXPECT_TRUE(manager.should_notify("exceed_max_limit"));
    manager.mark_notified("exceed_max_limit");

    // The file holds the three default keys in a fixed order, with two-space indentation, null for
    // unset timestamps and no trailing newline.
    EXPECT_EQ(tallyhawk::testing::read_text(states_file(dir)),
              "{\n"
              "  \"switch_to_custom\": {\n"
              "    \"triggered\": false,\n"
              "    \"timestamp\": null\n"
              "  },\n"
              "  \"exceed_max_limit\": {\n"
              "    \"triggered\": true,\n"
              "    \"timestamp\": \"2025-01-15T09:30:00\"\n"
              "  },\n"
              "  \"tokens_will_run_out\": {\n"
              "    \"triggered\": false,\n"
              "    \"timestamp\": null\n"
              "  }\n"
              "}");
}

TEST(NotificationManager, CooldownGovernsShouldNotifyButNotActivity) {
    const TempDir dir;
    const FakeClock clock;
    NotificationManager manager(dir.path(), clock.function());
    manager.mark_notified("exceed_max_limit");

    struct Step {
        std::chrono::microseconds advance;
        bool should_notify;
    };
    // The default cooldown is 24 hours, and its boundary counts as passed: 23:59:59 after the mark
    // is still quiet, and one second more notifies again.
    const Step steps[] = {{0us, false}, {23h + 59min + 59s, false}, {1s, true}, {24h * 6, true}};
    for (const auto& step : steps) {
        clock.advance(step.advance);
        EXPECT_EQ(manager.should_notify("exceed_max_limit"), step.should_notify);
        EXPECT_TRUE(manager.is_notification_active("exceed_max_limit")) << "marks never expire";
    }
    manager.mark_notified("exceed_max_limit");
    EXPECT_FALSE(manager.should_notify("exceed_max_limit"));
    // A cooldown argument of 0 allows a notification right after the mark.
    EXPECT_TRUE(manager.should_notify("exceed_max_limit", 0)) << "no cooldown";
    EXPECT_FALSE(manager.is_notification_active("switch_to_custom"));
}

TEST(NotificationManager, NewKeysAreAddedInMemoryAndReachTheFileAtTheNextSave) {
    const TempDir dir;
    const FakeClock clock;
    NotificationManager manager(dir.path(), clock.function());
    // Looking up an unknown key returns an empty state without storing it.
    EXPECT_EQ(manager.get_notification_state("cost_will_exceed"), NotificationState{});
    EXPECT_EQ(manager.states().size(), 3u) << "a plain look-up adds nothing";

    // should_notify on an unknown key adds it in memory, fourth after the defaults, but writes
    // nothing.
    EXPECT_TRUE(manager.should_notify("cost_will_exceed"));
    EXPECT_EQ(manager.states().size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(states_file(dir)));

    // Marking another key saves the whole map, which carries the added key to the file in its
    // position.
    manager.mark_notified("exceed_max_limit");
    const NotificationManager reloaded(dir.path(), clock.function());
    ASSERT_EQ(reloaded.states().size(), 4u);
    EXPECT_EQ(reloaded.states()[3].first, "cost_will_exceed");
    EXPECT_EQ(reloaded.states()[3].second, NotificationState{});
    EXPECT_EQ(reloaded.get_notification_state("exceed_max_limit"),
              (NotificationState{true, wall(2025, 1, 15, 9, 30, 0)}));
}

TEST(NotificationManager, FractionOfTheTimestampOnlyWhenNotZero) {
    const TempDir dir;
    const FakeClock clock;
    *clock.now = wall(2025, 3, 1, 23, 5, 7, 250);
    NotificationManager manager(dir.path(), clock.function());
    // 250 microseconds keep six fraction digits, .000250; a zero fraction is left off, as the
    // other tests show.
    manager.mark_notified("tokens_will_run_out");
    EXPECT_NE(
        tallyhawk::testing::read_text(states_file(dir)).find("\"2025-03-01T23:05:07.000250\""),
        std::string::npos);
}

TEST(NotificationManager, LoadsTheStoredStatesInFileOrder) {
    const TempDir dir;
    // Stored keys keep file order, and the defaults are not merged in. All four keys come from the
    // file, yet switch_to_custom still reads as untriggered.
    dir.write(
        "notification_states.json",
        R"({"exceed_max_limit": {"triggered": true, "timestamp": "2025-01-08T09:30:00.500000"},
                  "custom": {"triggered": 1},
                  "spaced": {"triggered": true, "timestamp": "2025-01-14 10:00:00"},
                  "empty": {"triggered": true, "timestamp": ""}})");
    const FakeClock clock;
    NotificationManager manager(dir.path(), clock.function());
    ASSERT_EQ(manager.states().size(), 4u);
    EXPECT_EQ(manager.states()[0].first, "exceed_max_limit");
    EXPECT_EQ(manager.get_notification_state("exceed_max_limit"),
              (NotificationState{true, wall(2025, 1, 8, 9, 30, 0, 500000)}));
    EXPECT_TRUE(manager.is_notification_active("exceed_max_limit")) << "a week old, still active";
    EXPECT_TRUE(manager.should_notify("exceed_max_limit"));
    // A triggered value of 1 counts as true. With no timestamp the key is not active, yet it may
    // notify.
    EXPECT_EQ(manager.get_notification_state("custom"), (NotificationState{true, std::nullopt}));
    EXPECT_FALSE(manager.is_notification_active("custom"));
    EXPECT_TRUE(manager.should_notify("custom")) << "triggered without timestamp";
    // The space-separated timestamp parses; it is 23.5 hours before the 09:30 clock, within the
    // cooldown.
    EXPECT_FALSE(manager.should_notify("spaced"));
    EXPECT_FALSE(manager.is_notification_active("empty"));
    EXPECT_FALSE(manager.get_notification_state("switch_to_custom").triggered);
}

TEST(NotificationManager, BrokenFilesMeanTheDefaultsAndAreReplacedWholeAtTheNextMark) {
    // Invalid JSON, a non-object, bad timestamps and a non-object entry each discard the whole
    // file in favour of the three defaults.
    const std::string broken[] = {
        "{",
        "[1, 2]",
        R"({"exceed_max_limit": {"triggered": true, "timestamp": "yesterday"}})",
        R"({"exceed_max_limit": {"triggered": true, "timestamp": 5}})",
        R"({"exceed_max_limit": true})",
        "",
    };
    for (const auto& text : broken) {
        const TempDir dir;
        dir.write("notification_states.json", text);
        const FakeClock clock;
        NotificationManager manager(dir.path(), clock.function());
        ASSERT_EQ(manager.states().size(), 3u) << text;
        EXPECT_FALSE(manager.is_notification_active("exceed_max_limit")) << text;
        EXPECT_EQ(tallyhawk::testing::read_text(states_file(dir)), text)
            << "loading leaves the file alone";

        // The next mark overwrites the broken file with a valid map of the three defaults.
        manager.mark_notified("switch_to_custom");
        const NotificationManager reloaded(dir.path(), clock.function());
        EXPECT_EQ(reloaded.states().size(), 3u);
        EXPECT_TRUE(reloaded.is_notification_active("switch_to_custom")) << text;
    }
}

TEST(NotificationManager, FailedSaveIsAWarningAndKeepsTheMemory) {
    const TempDir dir;
    // A file where the directory should be: saving cannot create it.
    const auto missing = dir.write("not", "a file") / "there";
    std::ostringstream log;
    const utils::ScopedUnconfiguredStream capture(log);
    const FakeClock clock;
    // The state directory would sit under a regular file, so the save fails. The manager logs a
    // warning naming the file path and keeps its in-memory mark.
    NotificationManager manager(missing, clock.function());
    manager.mark_notified("exceed_max_limit");
    EXPECT_TRUE(manager.is_notification_active("exceed_max_limit"));
    EXPECT_NE(log.str().find("Failed to save notification states to " +
                             (missing / "notification_states.json").string() + ": "),
              std::string::npos)
        << log.str();
}

TEST(NotificationManager, ASymlinkedStateFileIsReplacedNotWrittenThrough) {
    const TempDir dir;
    const auto victim = dir.write("elsewhere/victim", "keep me");
    const auto config = dir.path() / "config";
    std::filesystem::create_directories(config);
    std::filesystem::create_symlink(victim, config / "notification_states.json");
    const FakeClock clock;
    NotificationManager manager(config, clock.function());
    // Saving replaces the symlink at the state path with a regular file and leaves the link's
    // target unchanged; a new manager reads the mark back.
    manager.mark_notified("exceed_max_limit");
    EXPECT_EQ(tallyhawk::testing::read_text(victim), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(config / "notification_states.json"));
    EXPECT_TRUE(
        NotificationManager(config, clock.function()).is_notification_active("exceed_max_limit"));
}

}  // namespace
}  // namespace tallyhawk::ui
