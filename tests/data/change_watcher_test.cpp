/*
 * Tests ChangeWatcher, which answers whether watched directories of logs changed since it was last
 * asked. The Linux tests build a fresh temporary tree, watch it, act on it, and expect changed()
 * or changes() to answer yes once and then reset to no. The remaining tests cover which
 * file-system type numbers count as changed elsewhere, and the answer given before anything is
 * watched.
 */
#include "tallyhawk/data/change_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace tallyhawk::data {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

#if defined(__linux__)

void write(const fs::path& file, const std::string& text, std::ios::openmode mode) {
    // The temporary stream closes at the end of the statement, so the write is complete before the
    // watcher is asked; trunc replaces the file and app appends to it.
    std::ofstream(file, std::ios::binary | mode) << text;
}

// A watched tree: a data directory with one project directory holding one log.
struct WatchedTree {
    TempDir dir;
    fs::path root = dir.path() / "projects";
    fs::path project = root / "p";
    fs::path log = project / "s.jsonl";
    // A one-hour recheck period, long enough that within a test only real changes make changed()
    // answer yes.
    ChangeWatcher watcher{std::chrono::hours{1}};

    WatchedTree() {
        fs::create_directories(project);
        write(log, "{}\n", std::ios::trunc);
        // Both the data directory and the project are watched, so new projects are seen as well as
        // changes to the log.
        watcher.watch({root, project});
        EXPECT_TRUE(watcher.changed());  // newly watched: its changes so far were not seen
        // Asking again right away must give no, because each answer clears what it reported.
        EXPECT_FALSE(watcher.changed());
    }
};

TEST(ChangeWatcher, WritesToTheLogsCountAndReadsDoNot) {
    const struct {
        const char* name;
        std::function<void(const WatchedTree&)> act;
        bool changed;
    } cases[] = {
        {"nothing", [](const WatchedTree&) {}, false},
        {"the log read",
         [](const WatchedTree& t) {
             std::ifstream in(t.log);
             std::string line;
             std::getline(in, line);
         },
         false},
        {"the directories listed",
         [](const WatchedTree& t) {
             for ([[maybe_unused]] const auto& item : fs::recursive_directory_iterator(t.root)) {
             }
         },
         false},
        {"a line appended", [](const WatchedTree& t) { write(t.log, "{}\n", std::ios::app); },
         true},
        {"the log truncated", [](const WatchedTree& t) { fs::resize_file(t.log, 0); }, true},
        {"its time set back",
         [](const WatchedTree& t) {
             fs::last_write_time(t.log, fs::last_write_time(t.log) - std::chrono::hours{1});
         },
         true},
        {"a new log", [](const WatchedTree& t) { write(t.project / "n.jsonl", "", std::ios::app); },
         true},
        {"the log removed", [](const WatchedTree& t) { fs::remove(t.log); }, true},
        {"the log replaced by rename",
         [](const WatchedTree& t) {
             write(t.project / "tmp", "{}\n{}\n", std::ios::trunc);
             fs::rename(t.project / "tmp", t.log);
         },
         true},
        {"a new project", [](const WatchedTree& t) { fs::create_directory(t.root / "q"); }, true},
        {"the project renamed",
         [](const WatchedTree& t) { fs::rename(t.project, t.root / "moved"); }, true},
    };
    for (const auto& c : cases) {
        // A fresh tree per case, so each action is judged on its own.
        WatchedTree tree;
        c.act(tree);
        EXPECT_EQ(tree.watcher.changed(), c.changed) << c.name;
        EXPECT_FALSE(tree.watcher.changed()) << c.name << ": asked again";
    }
}

TEST(ChangeWatcher, NamesTheFilesWhenOnlyFilesWereWrittenTo) {
    WatchedTree tree;
    write(tree.log, "{}\n", std::ios::app);
    // Two writes to the same log still list it only once.
    fs::last_write_time(tree.log, fs::last_write_time(tree.log) - std::chrono::hours{1});
    ChangeWatcher::Changes changes = tree.watcher.changes();
    EXPECT_TRUE(changes.anything);
    EXPECT_EQ(changes.written, std::vector<fs::path>{tree.log});

    write(tree.log, "{}\n", std::ios::app);
    write(tree.project / "n.jsonl", "{}\n", std::ios::app);  // a new file: more than writes
    changes = tree.watcher.changes();
    EXPECT_TRUE(changes.anything);
    // A new file leaves written empty while anything stays true: written names files only when
    // nothing but writes happened.
    EXPECT_TRUE(changes.written.empty());
    EXPECT_FALSE(tree.watcher.changes().anything);
}

TEST(ChangeWatcher, ADirectoryGoneAndMadeAgainIsWatchedAgain) {
    WatchedTree tree;
    fs::remove_all(tree.project);
    // Removing the watched project counts as a change.
    EXPECT_TRUE(tree.watcher.changed());
    fs::create_directories(tree.project);
    EXPECT_TRUE(tree.watcher.changed());  // its parent saw it made
    // The remade directory must be passed to watch() again, which reports yes once for what
    // happened before.
    tree.watcher.watch({tree.root, tree.project});
    EXPECT_TRUE(tree.watcher.changed());  // watched anew: what happened before was not seen
    write(tree.log, "{}\n", std::ios::app);
    EXPECT_TRUE(tree.watcher.changed());
}

TEST(ChangeWatcher, WhatCannotBeWatchedAnswersYesUntilItIs) {
    WatchedTree tree;
    const fs::path later = tree.root / "later";
    tree.watcher.watch({later});  // not there yet
    EXPECT_TRUE(tree.watcher.changed());
    EXPECT_FALSE(tree.watcher.changed());
    fs::create_directory(later);
    // Creating the missing directory is reported as a change.
    EXPECT_TRUE(tree.watcher.changed());
    tree.watcher.watch({later});
    EXPECT_TRUE(tree.watcher.changed());
    write(later / "s.jsonl", "{}\n", std::ios::app);
    EXPECT_TRUE(tree.watcher.changed());
    EXPECT_FALSE(tree.watcher.changed());
}

TEST(ChangeWatcher, AnswersYesAtLeastOnceEveryRecheck) {
    TempDir dir;
    // A zero recheck period makes every call answer yes, even when nothing changed.
    ChangeWatcher watcher(std::chrono::seconds{0});
    watcher.watch({dir.path()});
    EXPECT_TRUE(watcher.changed());
    EXPECT_TRUE(watcher.changed());
}

#endif

TEST(ChangeWatcher, NetworkAndUserSpaceFileSystemsAreChangedElsewhere) {
    const struct {
        const char* name;
        std::uint64_t type;
        bool elsewhere;
    } cases[] = {
        {"NFS", 0x6969, true},          {"CIFS", 0xFF534D42, true},   {"SMB2", 0xFE534D42, true},
        {"FUSE", 0x65735546, true},     {"9P", 0x01021997, true},     {"ext4", 0xEF53, false},
        {"tmpfs", 0x01021994, false},   {"btrfs", 0x9123683E, false}, {"xfs", 0x58465342, false},
        {"overlay", 0x794C7630, false},
    };
    for (const auto& c : cases) {
        // changes_elsewhere takes a file-system type number: the network and user-space types in
        // the table give true, and the local disk and in-memory ones give false.
        EXPECT_EQ(changes_elsewhere(c.type), c.elsewhere) << c.name;
    }
}

TEST(ChangeWatcher, AnswersYesBeforeAnythingIsWatched) {
    ChangeWatcher watcher;
    // With nothing watched, every call answers yes.
    EXPECT_TRUE(watcher.changed());
    EXPECT_TRUE(watcher.changed());
}

}  // namespace
}  // namespace tallyhawk::data
