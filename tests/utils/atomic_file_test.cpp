/*
 * Tests the file helpers: write_file_atomically and its streamed form, is_temp_name_for,
 * append_to_file and read_file. Each test works in its own TempDir and checks results through
 * read_text, names_in (the names in a directory) and mode_of (permission bits from lstat).
 * Failures are injected by passing a WriteCall that returns -1 with errno set, returns zero, or
 * writes only part of the data. The checks that recur are that the target ends fully replaced or
 * untouched, that no temporary file is left, and that links are never written through.
 */
#include "tallyhawk/utils/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace tallyhawk::utils {
namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Uses lstat so that a link's own mode is read, not its target's. The mask keeps the permission
// and setuid, setgid and sticky bits and drops the file-type bits.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // EXPECT rather than ASSERT: a failed lstat records a failure and the zero-filled struct gives
    // mode 0.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
  public:
    // umask returns the mask it replaces, which the destructor puts back. Copying is deleted so
    // the old mask is restored exactly once.
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t m_previous;
};

// The accepted form is a dot, the target name, a dot, exactly six letters or digits, then ".tmp".
// Each rejected case changes one part of that form.
TEST(AtomicFile, TempNamesAreRecognisedOnlyForTheirOwnTarget) {
    struct Case {
        const char* name;
        bool ours;
    };
    const Case cases[] = {
        {".latest.json.aZ09xQ.tmp", true},
        {".latest.json.aZ09x.tmp", false},    // five characters
        {".latest.json.aZ09xQQ.tmp", false},  // seven
        {".latest.json.aZ-9xQ.tmp", false},   // not a letter or digit
        {"latest.json.aZ09xQ.tmp", false},    // no leading dot
        {".latest.json.aZ09xQ.tmpx", false},
        {".other.json.aZ09xQ.tmp", false},
        {".latest.jsonXaZ09xQ.tmp", false},
        {"latest.json.4242.tmp", false},  // the names of earlier versions
        {"latest.json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_temp_name_for(c.name, "latest.json"), c.ours) << c.name;
    }
}

TEST(AtomicFile, CreatesParentsAndReplacesTheTargetLeavingNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "a" / "b" / "state.json";
    // The first write must create both missing parent directories. The second replaces the content
    // and leaves only the target in the directory.
    write_file_atomically(target, "first");
    write_file_atomically(target, "second");
    EXPECT_EQ(read_text(target), "second");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"state.json"});
}

TEST(AtomicFile, FilesArePrivateAndNewDirectoriesTooWhateverTheUmask) {
    TempDir dir;
    // With umask 0, a plain create would give 0666 files and 0777 directories, so 0600 and 0700
    // show that the modes are set explicitly.
    const ScopedUmask open_umask(0);
    const fs::path target = dir.path() / "made" / "deeper" / "usage.json";
    write_file_atomically(target, "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "made"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "made" / "deeper"), 0700u);

    // A directory that exists already keeps the mode its owner gave it.
    fs::permissions(dir.path() / "made", fs::perms(0755));
    // A second write through an existing parent must not reset that directory's mode.
    write_file_atomically(target, "{}");
    EXPECT_EQ(mode_of(dir.path() / "made"), 0755u);
}

TEST(AtomicFile, ASymlinkAtTheTargetIsReplacedAndWhatItPointsAtIsUntouched) {
    TempDir dir;
    const fs::path victim = dir.write("elsewhere/victim", "keep me");
    const fs::path target = dir.path() / "shared" / "state.json";
    fs::create_directories(target.parent_path());
    fs::create_symlink(victim, target);

    // The link at the target path is itself replaced by a regular file, so the file it pointed at
    // keeps its text.
    write_file_atomically(target, "ours");

    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text(target), "ours");
}

TEST(AtomicFile, SymlinksPlantedInTheDirectoryAreNeverWrittenThrough) {
    TempDir dir;
    const fs::path victim = dir.write("elsewhere/victim", "keep me");
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    // Every name an attacker could guess: the process-id names of earlier versions and
    // names of our own temporary form.
    const std::string pid = std::to_string(::getpid());
    // Links at the pid-based names and at two names of the six-character temporary form, all
    // pointing at the victim file.
    for (const std::string& name :
         {"state.json." + pid + ".tmp", "state." + pid + ".tmp", std::string("state.tmp"),
          std::string(".state.json.AAAAAA.tmp"), std::string(".state.json.zzzzzz.tmp")}) {
        fs::create_symlink(victim, shared / name);
    }
    // Twenty writes in a row. Each must leave the victim file unchanged and the last write's text
    // in the target.
    for (int i = 0; i < 20; ++i) {
        write_file_atomically(shared / "state.json", "ours " + std::to_string(i));
    }
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_EQ(read_text(shared / "state.json"), "ours 19");
}

TEST(AtomicFile, FailedWritesLeaveTheTargetAndNoTemporary) {
    struct Case {
        const char* name;
        WriteCall write_call;
    };
    const Case cases[] = {
        {"disk full after a part",
         [](int fd, const char* data, std::size_t size) -> long {
             // A nonzero offset means an earlier call already wrote. So for the 8-byte "new text",
             // the first call writes 4 bytes and the second fails with ENOSPC.
             if (::lseek(fd, 0, SEEK_CUR) > 0) {
                 errno = ENOSPC;
                 return -1;
             }
             return static_cast<long>(::write(fd, data, size / 2));
         }},
        {"input/output error at once",
         [](int, const char*, std::size_t) -> long {
             errno = EIO;
             return -1;
         }},
        {"no progress", [](int, const char*, std::size_t) -> long { return 0; }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path target = dir.write("state.json", "old");
        EXPECT_THROW(write_file_atomically(target, "new text", c.write_call), std::system_error)
            << c.name;
        EXPECT_EQ(read_text(target), "old") << c.name;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"}) << c.name;
    }
}

// A streamed write replaces the target only when the text differs (or there is none yet);
// a producer that fails leaves the target and no temporary file.
TEST(AtomicFile, StreamedWritesKeepAnEqualTargetAndStopCleanlyOnFailure) {
    struct Case {
        const char* name;
        const char* old_text;  // nullptr: no target yet
        std::vector<std::string> pieces;
        bool replaced;
    };
    // Each case gives the existing text (or none), the pieces the producer sends, and whether the
    // file is expected to be replaced. An empty piece must not count as a difference.
    const Case cases[] = {
        {"same text in pieces", "abcdef", {"ab", "", "cdef"}, false},
        {"longer", "abc", {"abc", "d"}, true},
        {"shorter", "abcd", {"abc"}, true},
        {"differs inside", "abcdef", {"abXdef"}, true},
        {"no target", nullptr, {"new"}, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path target = dir.path() / "usage.json";
        struct stat before {};
        if (c.old_text != nullptr) {
            dir.write("usage.json", c.old_text);
            ASSERT_EQ(::stat(target.c_str(), &before), 0);
        }
        const bool replaced = write_file_atomically_streamed(
            target,
            [&](const TextSink& sink) {
                for (const std::string& piece : c.pieces) {
                    sink(piece);
                }
            },
            true);
        EXPECT_EQ(replaced, c.replaced) << c.name;
        std::string all;
        for (const std::string& piece : c.pieces) {
            all += piece;
        }
        EXPECT_EQ(read_text(target), all) << c.name;
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        // The inode stays the same only when an old target existed and was kept. A replaced file
        // is a new inode, and with no target the zero-filled before never matches.
        EXPECT_EQ(after.st_ino == before.st_ino, c.old_text != nullptr && !c.replaced) << c.name;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"usage.json"}) << c.name;
    }

    TempDir dir;
    const fs::path target = dir.write("usage.json", "old");
    // The producer throws after sending part of the text. The same exception type comes out, and
    // the old text and a clean directory remain.
    EXPECT_THROW(write_file_atomically_streamed(
                     target,
                     [](const TextSink& sink) {
                         sink("half of it");
                         throw std::runtime_error("no more");
                     },
                     true),
                 std::runtime_error);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"usage.json"});
}

TEST(AtomicFile, ShortAndInterruptedWritesStillWriteEverything) {
    TempDir dir;
    const fs::path target = dir.path() / "state.json";
    const std::string text(10000, 'x');
    bool interrupted = false;
    // The first call fails with EINTR and later calls write at most 7 bytes, so the 10,000 bytes
    // take 1,429 successful calls. The retry loop must handle both the interruption and short
    // writes.
    write_file_atomically(target, text, [&](int fd, const char* data, std::size_t size) -> long {
        if (!interrupted) {
            interrupted = true;
            errno = EINTR;
            return -1;
        }
        return static_cast<long>(::write(fd, data, std::min<std::size_t>(size, 7)));
    });
    EXPECT_EQ(read_text(target), text);
}

TEST(AtomicFile, UnwritablePlacesFailWithoutTouchingAnything) {
    TempDir dir;
    const fs::path file = dir.write("plain", "a file");
    // A parent that is a file cannot hold the target.
    EXPECT_THROW(write_file_atomically(file / "state.json", "x"), std::system_error);
    EXPECT_EQ(read_text(file), "a file");

    // A target that is a directory is not replaced.
    const fs::path taken = dir.path() / "taken";
    fs::create_directories(taken / "inner");
    EXPECT_THROW(write_file_atomically(taken, "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(taken / "inner"));
    // Neither failure may leave a temporary file behind.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"plain", "taken"}));
}

TEST(AtomicFile, AReadOnlyDirectoryFailsAndKeepsTheTarget) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    TempDir dir;
    const fs::path target = dir.write("locked/state.json", "old");
    // Mode 0500 allows reading and entering the directory but not creating files in it, so the
    // temporary file cannot be made.
    fs::permissions(target.parent_path(), fs::perms(0500));
    EXPECT_THROW(write_file_atomically(target, "new"), std::system_error);
    // Restores write permission so the checks can list the directory and TempDir can remove it.
    fs::permissions(target.parent_path(), fs::perms(0700));
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"state.json"});
}

TEST(AtomicFile, StaleTemporariesOfTheSameTargetGoAfterASuccessfulWrite) {
    TempDir dir;
    const auto age = [&](const std::string& name, std::chrono::seconds old) {
        const fs::path path = dir.write(name, "left over");
        fs::last_write_time(path, fs::file_time_type::clock::now() - old);
    };
    // Only a regular file of the exact temporary form, for this target, and two hours old counts
    // as stale. The five-minute-old one may belong to a write still in progress.
    age(".state.json.Old123.tmp", std::chrono::hours(2));           // ours, stale
    age(".state.json.New123.tmp", std::chrono::minutes(5));         // ours, maybe still in use
    age(".other.json.Old123.tmp", std::chrono::hours(2));           // another target's
    age("state.json.4242.tmp", std::chrono::hours(2));              // not of our form
    age(".state.json.Old12345.tmp", std::chrono::hours(2));         // not of our form
    fs::create_directories(dir.path() / ".state.json.Dir123.tmp");  // not a file
    fs::last_write_time(dir.path() / ".state.json.Dir123.tmp",
                        fs::file_time_type::clock::now() - std::chrono::hours(2));

    // A failed write removes nothing.
    EXPECT_THROW(write_file_atomically(dir.path() / "state.json", "x",
                                       [](int, const char*, std::size_t) -> long {
                                           errno = ENOSPC;
                                           return -1;
                                       }),
                 std::system_error);
    EXPECT_TRUE(fs::exists(dir.path() / ".state.json.Old123.tmp"));

    // After a successful write only ".state.json.Old123.tmp" is gone, and every other entry stays.
    write_file_atomically(dir.path() / "state.json", "x");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"state.json", ".state.json.New123.tmp",
                                     ".other.json.Old123.tmp", "state.json.4242.tmp",
                                     ".state.json.Old12345.tmp", ".state.json.Dir123.tmp"}));
}

TEST(AppendToFile, AppendsWholeTextsCreatesWithOwnerOnlyModeAndRefusesLinks) {
    TempDir dir;
    const fs::path target = dir.path() / "history.jsonl";
    // Two appends must concatenate whole texts, and the created file must get owner read and write
    // only.
    append_to_file(target, "one\n");
    append_to_file(target, "two\n");
    EXPECT_EQ(read_text(target), "one\ntwo\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const fs::path elsewhere = dir.write("elsewhere", "kept");
    fs::create_symlink(elsewhere, dir.path() / "link.jsonl");
    // Appending through a link throws and leaves the linked file alone. A missing parent also
    // throws, since append_to_file does not create directories.
    EXPECT_ANY_THROW(append_to_file(dir.path() / "link.jsonl", "x\n"));
    EXPECT_EQ(read_text(elsewhere), "kept");
    EXPECT_ANY_THROW(append_to_file(dir.path() / "missing" / "history.jsonl", "x\n"));
}

TEST(ReadFile, ReadsBytesAndRejectsMissingFilesAndDirectories) {
    TempDir dir;
    const fs::path file = dir.write("f.bin", std::string("a\0b", 3));
    // read_file returns raw bytes, embedded NUL included. A missing path and a directory both
    // throw std::system_error.
    EXPECT_EQ(read_file(file), std::string("a\0b", 3));
    EXPECT_THROW(read_file(dir.path() / "missing"), std::system_error);
    EXPECT_THROW(read_file(dir.path()), std::system_error);
}

}  // namespace
}  // namespace tallyhawk::utils
