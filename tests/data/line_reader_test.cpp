/*
 * Checks LineReader, which reads a file, or a byte range of it, and hands each line to a callback
 * until the callback returns false. The tests vary the read size down to a single byte and cut one
 * file into ranges that must join back to every line exactly once. They also stop early from the
 * callback, watch the buffer capacity grow past a long line and shrink afterwards, and route lines
 * over a length limit to a second handler in their place. Missing files, directories and
 * non-regular files are expected to throw std::system_error.
 */
#include "tallyhawk/data/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "support/temp_home.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace tallyhawk::data {
namespace {

// Collects every line of the range into owned strings, since each string_view is only valid during
// its callback. Returning true keeps reading, and an end of nullopt reads to the end of the file.
std::vector<std::string> read_lines(LineReader& reader, const std::filesystem::path& path,
                                    std::uint64_t begin = 0,
                                    std::optional<std::uint64_t> end = std::nullopt) {
    std::vector<std::string> out;
    reader.read(path, begin, end, [&](std::string_view line) {
        out.emplace_back(line);
        return true;
    });
    return out;
}

TEST(LineReader, SplitsLinesAcrossReadsOfAnySize) {
    const testing::TempDir dir;
    const std::string long_line(5000, 'x');
    // The content mixes an empty line, a CRLF line whose \r is kept, a 5000-byte line longer than
    // the small read sizes, and a final line without a newline that must still come out.
    const auto path = dir.write("f.jsonl", "a\n\nbc\r\n" + long_line + "\nlast without newline");
    const std::vector<std::string> expected{"a", "", "bc\r", long_line, "last without newline"};
    // Read sizes from 1 byte to 1 MiB put line breaks at every position relative to the read
    // edges, or fit the whole file into one read.
    for (const std::size_t read_size : {1, 2, 3, 7, 64, 4096, 1 << 20}) {
        LineReader reader(read_size);
        EXPECT_EQ(read_lines(reader, path), expected) << read_size;
    }
}

TEST(LineReader, RangesSplitTheFileAtLineStarts) {
    const testing::TempDir dir;
    std::string text;
    std::vector<std::string> all;
    // Line i has i % 37 copies of one letter, so lengths cycle from 0 to 36 and the longest line
    // with its newline takes 37 bytes.
    for (int i = 0; i < 200; ++i) {
        all.push_back(
            std::string(static_cast<std::size_t>(i % 37), 'a' + static_cast<char>(i % 26)));
        text += all.back() + "\n";
    }
    const auto path = dir.write("f.jsonl", text);
    // Steps of 36, 37 and 38 put range edges just before, at and after line starts, while 1 and
    // 500 give ranges inside a line or across many lines. The joined result can only equal all
    // lines if each line is read by the range in which it starts.
    for (const std::uint64_t step : {1, 5, 36, 37, 38, 500}) {
        LineReader reader(16);
        std::vector<std::string> joined;
        for (std::uint64_t begin = 0; begin < text.size(); begin += step) {
            // The last range passes nullopt, so it reads on to the end of the file.
            const bool last = begin + step >= text.size();
            for (auto& line : read_lines(reader, path, begin,
                                         last ? std::nullopt : std::optional(begin + step))) {
                joined.push_back(line);
            }
        }
        EXPECT_EQ(joined, all) << "ranges of " << step;
    }
}

TEST(LineReader, StopsWhenAskedAndShrinksAfterALongLine) {
    const testing::TempDir dir;
    const auto path = dir.write("f.jsonl", std::string(100'000, 'y') + "\nsecond\nthird\n");
    // The second argument acts as a capacity limit: after the 100,000-byte line the buffer exceeds
    // 50,000, so before the next read it goes back to the starting 1024.
    LineReader reader(1024, 50'000);
    std::vector<std::string> seen;
    reader.read(path, 0, std::nullopt, [&](std::string_view line) {
        seen.emplace_back(line.substr(0, 6));
        // Returning false after the second line stops the read, so the third line is never
        // delivered.
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"yyyyyy", "second"}));
    // The whole long line was delivered at once, so the buffer had to grow to at least its length.
    EXPECT_GE(reader.capacity(), 100'000u);
    const auto small = dir.write("g.jsonl", "z\n");
    EXPECT_EQ(read_lines(reader, small), std::vector<std::string>{"z"});
    EXPECT_EQ(reader.capacity(), 1024u);

    // Below the limit the grown buffer is kept for the next range.
    LineReader keeping(1024);
    read_lines(keeping, path);
    read_lines(keeping, small);
    // Without a limit argument the grown capacity survives the read of the small file.
    EXPECT_GE(keeping.capacity(), 100'000u);
}

TEST(LineReader, LinesAfterALongLineReadIntactOnceItsPagesAreGivenBack) {
    const testing::TempDir dir;
    std::string text;
    std::vector<std::string> all;
    for (int i = 0; i < 60; ++i) {
        // Long lines of up to 300 KB between short ones, each with its own bytes.
        const std::size_t size = i % 7 == 3 ? 50'000 * static_cast<std::size_t>(i % 6 + 1)
                                            : static_cast<std::size_t>(i * 13 % 200);
        // Appending the index makes every line distinct, so stale or shifted buffer contents would
        // show in the comparison.
        all.push_back(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i));
        text += all.back() + "\n";
    }
    const auto path = dir.write("f.jsonl", text);
    for (const std::size_t read_size : {4096, 10'000, 65'536}) {
        LineReader reader(read_size, std::size_t{64} << 20, 0, 4096);
        EXPECT_EQ(read_lines(reader, path), all) << read_size;
        // A read that starts mid-file still has to end with the file's last line intact.
        EXPECT_EQ(read_lines(reader, path, text.size() / 2).back(), all.back()) << read_size;
    }
}

TEST(LineReader, MissingFilesAndDirectoriesThrow) {
    const testing::TempDir dir;
    LineReader reader;
    // Both a missing path and a directory are expected to throw, not to yield zero lines.
    EXPECT_THROW(read_lines(reader, dir.path() / "missing.jsonl"), std::system_error);
    EXPECT_THROW(read_lines(reader, dir.path()), std::system_error);
}

// Lines longer than the limit come out as "<overlong>", in their place.
std::vector<std::string> read_with_limit(LineReader& reader, const std::filesystem::path& path,
                                         std::uint64_t begin = 0,
                                         std::optional<std::uint64_t> end = std::nullopt) {
    std::vector<std::string> out;
    // The second callback fires once for each line over the limit, so the test sees where each
    // skipped line stood.
    reader.read(
        path, begin, end,
        [&](std::string_view line) {
            out.emplace_back(line);
            return true;
        },
        [&] {
            out.emplace_back("<overlong>");
            return true;
        });
    return out;
}

TEST(LineReader, LinesLongerThanTheLimitAreSkippedInPlace) {
    const testing::TempDir dir;
    const std::string limit_line(10, 'l');  // exactly the limit: kept
    // The lines are: a 6-byte short line, 25 x's, exactly 10 l's, 11 y's, "after", and 100,000 z's
    // with no final newline.
    const std::string text = "short\n" + std::string(25, 'x') + "\n" + limit_line + "\n" +
                             std::string(11, 'y') + "\nafter\n" + std::string(100'000, 'z');
    const auto path = dir.write("f.jsonl", text);
    const std::vector<std::string> all{"short",      "<overlong>", limit_line,
                                       "<overlong>", "after",      "<overlong>"};
    for (const std::size_t read_size : {1, 3, 7, 64, 4096}) {
        // The fifth argument, 10, is the length limit here: 10 bytes are kept, while 11 bytes or
        // more go to the overlong handler.
        LineReader reader(read_size, 4096, 0, 4096, 10);
        EXPECT_EQ(read_with_limit(reader, path), all) << read_size;
        // A range that starts inside an overlong line leaves it to the range before; one that
        // ends before an overlong line does not report it.
        EXPECT_EQ(read_with_limit(reader, path, 10, 40), (std::vector<std::string>{limit_line}))
            << read_size;
        // "short\n" takes bytes 0 to 5 and the 25 x's take 6 to 30. The range from 10 to 40 above
        // therefore begins inside the x line and yields only the limit line, which starts at 32
        // and is the last line starting before 40. The range from 0 to 7 contains the x line's
        // start at 6, so that range reports it as overlong.
        EXPECT_EQ(read_with_limit(reader, path, 0, 7),
                  (std::vector<std::string>{"short", "<overlong>"}))
            << read_size;
        // Without a handler the lines are simply left out.
        std::vector<std::string> kept;
        // A read with a single callback, and no overlong handler, should silently leave out every
        // over-limit line.
        reader.read(path, 0, std::nullopt, [&](std::string_view line) {
            kept.emplace_back(line);
            return true;
        });
        EXPECT_EQ(kept, (std::vector<std::string>{"short", limit_line, "after"})) << read_size;
        // The endless last line never had to fit into the buffer.
        EXPECT_LT(reader.capacity(), 20'000u) << read_size;
    }
}

#if !defined(_WIN32)
// A FIFO blocks an ordinary open until a writer comes, and a device never ends: neither
// may be read as a log.
TEST(LineReader, OnlyRegularFilesAreRead) {
    const testing::TempDir dir;
    const auto fifo = dir.path() / "x.jsonl";
    // The FIFO needs no writer to exist; the test stops here if it cannot be made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero.jsonl";
    // The link carries a log's name but leads to a device that never ends.
    std::filesystem::create_symlink("/dev/zero", zero);
    LineReader reader;
    for (const auto& path : {fifo, zero}) {
        try {
            read_lines(reader, path);
            // Reaching this line means the read returned without throwing, which counts as a
            // failure.
            ADD_FAILURE() << path;
        } catch (const std::system_error& error) {
            // The error message must name the cause as "not a regular file".
            EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos)
                << error.what();
        }
    }
}
#endif

}  // namespace
}  // namespace tallyhawk::data
